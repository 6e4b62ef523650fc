/*
 * Builds the list of FTDI chips from libusb descriptors and sysfs, and turns failures to open one
 * into readable text. enumerate() fills an FtdiDeviceInfo for each chip, and the checks and
 * messages work from that record. Its bus and ports form the sysfs name, used to find the product
 * string, the serial number and the bound driver; its bus and address form the device node, used
 * for permissions. The explain functions read the context's last error text, so call them before
 * another libftdi call on that context replaces it.
 */
#include "ftdi_listing.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "access_advice.h"
#include "ftdi_sio_port.h"

namespace d2xx {

// Bus 3 with ports {4, 2, 1} gives "3-4.2.1": a dash before the first port, dots before the rest.
// Without ports the result is the bus number alone.
std::string FtdiDeviceInfo::location() const
{
    std::string text = std::to_string(bus);
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return text;
}

namespace ftdi {

namespace {

constexpr int kFtdiVendor = 0x0403;

std::string hex4(int value)
{
    // The mask limits the value to four hex digits, so the text and its terminator take five of
    // the eight bytes.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

}  // namespace

FtdiContextPtr newFtdiContext()
{
    // libusb hands every context news of each USB device that comes or
    // goes, and keeps it until the context's events are handled: a thread
    // of its own takes it in, asleep until the machine's USB devices change.
    class HeldUsbContext {
    public:
        HeldUsbContext()
        {
            // A null context_ records that no thread was started, and the destructor then has
            // nothing to undo. The caller still gets its own context if ftdi_new() succeeds.
            if (libusb_init(&context_) != 0) {
                context_ = nullptr;
                return;
            }
            events_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "usb-monitor");
                while (!stopping_.load()) libusb_handle_events(context_);
            });
        }
        ~HeldUsbContext()
        {
            if (!context_) return;
            // The flag is set before the wake-up so that the woken thread sees it and leaves its
            // loop. The context may go only after the join, since the thread uses it until then.
            stopping_.store(true);
            libusb_interrupt_event_handler(context_);
            events_.join();
            libusb_exit(context_);
        }

    private:
        libusb_context* context_ = nullptr;
        std::atomic<bool> stopping_{false};
        std::thread events_;
    };
    // C++ constructs a function-local static once, and concurrent first callers wait for it, so
    // two threads cannot start two monitors.
    static HeldUsbContext held;
    return FtdiContextPtr(ftdi_new());
}

std::string usbfsPath(int bus, int address)
{
    char path[40];
    // Both numbers are padded to three digits: bus 1, address 12 gives "/dev/bus/usb/001/012".
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, address);
    return path;
}

std::string readSysfsLine(const std::string& location, const char* attribute)
{
    std::ifstream in("/sys/bus/usb/devices/" + location + "/" + attribute);
    std::string line;
    // An unreadable attribute and a blank one both end up as "", which is what makes enumerate()
    // use its substitute description.
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::vector<ListedDevice> enumerate(ftdi_context* f, DeviceListPtr& list, std::string* error)
{
    ftdi_device_list* raw = nullptr;
    const int n = ftdi_usb_find_all(f, &raw, 0, 0);  // 0, 0: FTDI's own PIDs 6001/6010/6011/6014/6015
    // Ownership passes to the caller before the result is checked, so the list is freed on every
    // path. Whatever `list` held before is freed here too, which ends the validity of device
    // pointers from an earlier call with it.
    list.reset(raw);
    std::vector<ListedDevice> found;
    // An empty result with `error` untouched means that no chip is present.
    if (n < 0) {
        if (error) *error = std::string("cannot list USB devices: ") + ftdi_get_error_string(f);
        return found;
    }
    for (ftdi_device_list* entry = raw; entry; entry = entry->next) {
        ListedDevice item;
        item.device = entry->dev;
        libusb_device_descriptor descriptor{};
        // A device that cannot be described is left out; the others are still listed.
        if (libusb_get_device_descriptor(entry->dev, &descriptor) != 0) continue;
        if (descriptor.idVendor != kFtdiVendor) continue;
        item.info.vendor = descriptor.idVendor;
        item.info.product = descriptor.idProduct;
        item.info.bus = libusb_get_bus_number(entry->dev);
        item.info.address = libusb_get_device_address(entry->dev);
        std::uint8_t ports[8] = {};
        // On failure the depth is negative, the loop does not run and the port path stays empty.
        const int depth = libusb_get_port_numbers(entry->dev, ports, sizeof ports);
        for (int i = 0; i < depth; ++i) item.info.ports.push_back(ports[i]);
        // location() is computed from bus and ports, so these reads must follow both.
        item.info.description = readSysfsLine(item.info.location(), "product");
        item.info.serial = readSysfsLine(item.info.location(), "serial");
        if (item.info.description.empty())
            item.info.description = "FTDI " + hex4(item.info.vendor) + ":" + hex4(item.info.product) + " at " +
                                    item.info.location();
        found.push_back(std::move(item));
    }
    // Port paths compare number by number: {1} comes before {1, 2}, and {2} before {10}, which
    // sorting by text would reverse.
    std::stable_sort(found.begin(), found.end(), [](const ListedDevice& a, const ListedDevice& b) {
        if (a.info.bus != b.info.bus) return a.info.bus < b.info.bus;
        if (a.info.ports != b.info.ports) return a.info.ports < b.info.ports;
        return a.info.address < b.info.address;
    });
    return found;
}

bool checkOpenable(const FtdiDeviceInfo& info, std::string& whyNot, const std::string& sysfsRoot,
                   const std::string& procRoot)
{
    const std::string node = usbfsPath(info.bus, info.address);
    if (access(node.c_str(), R_OK | W_OK) != 0) {
        // errno is read straight after access(), before another call can change it. Only EACCES
        // gets the permission advice; a node that has vanished, for instance, is reported with the
        // system's own words.
        whyNot = errno == EACCES ? permissionAdvice(accessFacts(node, true)) : node + ": " + std::strerror(errno);
        return false;
    }
    char target[256] = {};
    const std::string driverLink = sysfsRoot + "/bus/usb/devices/" + info.location() + ":1.0/driver";
    // readlink() does not terminate its text, so the length comes from n. No link means no driver
    // is bound to the interface, and the check moves on to the serial port.
    const ssize_t n = readlink(driverLink.c_str(), target, sizeof target - 1);
    if (n > 0) {
        const std::string driver(target, static_cast<std::size_t>(n));
        // The size test keeps size() - 6 from wrapping round on a short target.
        if (driver.size() >= 6 && driver.compare(driver.size() - 6, 6, "/usbfs") == 0) {
            whyNot = "busy: another program has it open";
            return false;
        }
    }
    return sioPortFree(info.location(), whyNot, sysfsRoot, procRoot);
}

std::string explainOpenFailure(ftdi_context* f, int result, libusb_device* device, const FtdiDeviceInfo& info)
{
    const std::string where = "\"" + info.description + "\" (" + usbfsPath(info.bus, info.address) + ")";
    const std::string detail = std::string(" [libftdi: ") + ftdi_get_error_string(f) + "]";
    int usbError = 0;
    // -4 says only that the open failed. Opening the device once more yields libusb's own code,
    // which tells a missing permission from an unplugged or busy device; if this open succeeds,
    // the handle is closed at once and usbError stays 0.
    if (result == -4) {
        libusb_device_handle* handle = nullptr;
        usbError = libusb_open(device, &handle);
        if (usbError == 0) libusb_close(handle);
    }
    if (usbError == LIBUSB_ERROR_ACCESS || result == -8 ||
        (result == -4 && access(usbfsPath(info.bus, info.address).c_str(), R_OK | W_OK) != 0 && errno == EACCES))
        return where + ": " + permissionAdvice(accessFacts(usbfsPath(info.bus, info.address), true)) + detail;
    if (usbError == LIBUSB_ERROR_NO_DEVICE) return where + " was unplugged" + detail;
    if (usbError == LIBUSB_ERROR_BUSY || result == -5 || result == -3)
        return where + " is busy: another program (or this one) has it open" + detail;
    if (result == -4)
        return "cannot open " + where + ": " + libusb_error_name(usbError) + detail;
    if (result == -6 || result == -7) return where + " does not answer" + detail;
    return "cannot open " + where + detail;
}

std::string explainLatencyFailure(ftdi_context* f, const FtdiDeviceInfo& info, unsigned char latencyMs)
{
    return "cannot set the latency timer of \"" + info.description + "\" (" + usbfsPath(info.bus, info.address) +
           ") to " + std::to_string(latencyMs) +
           " ms (received bytes would wait in the chip for its default latency) [libftdi: " + ftdi_get_error_string(f) + "]";
}

// Uses a short-lived handle of its own, as libftdi has already closed its one. The device list
// that owns `device` must still be alive. This is best effort: a failure is not reported, and the
// chip then stays without its kernel driver.
void bindKernelDriverAgain(libusb_device* device)
{
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return;
    libusb_attach_kernel_driver(handle, 0);
    libusb_close(handle);
}

}  // namespace ftdi
}  // namespace d2xx
