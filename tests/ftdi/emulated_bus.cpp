// The emulated USB bus: the Testbed and the addresses it hands out, the hubs
// between the root hub and a chip (counted, so that a hub stays while a chip
// behind it exists), where a chip sits (bus, port path, device node), and
// the sysfs text umockdev makes of a chip and of a hub, as libusb reads them.
// Plugging a chip into its port is emulated_plug.cpp's.
#include <cstdio>
#include <stdexcept>

#include "emulated_ftdi.h"
#include "emulated_ftdi_state.h"

namespace ftdiemu {

namespace {

std::string hexBytes(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

namespace detail {

std::string location(const ChipIdentity& id)
{
    std::string text = std::to_string(id.bus);
    for (std::size_t i = 0; i < id.ports.size(); ++i) text += (i == 0 ? "-" : ".") + std::to_string(id.ports[i]);
    return text;
}

std::string syspath(const ChipIdentity& id)
{
    return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(id.bus) + "/" + location(id);
}

std::string nodeName(int bus, int address)
{
    char text[32];
    std::snprintf(text, sizeof text, "bus/usb/%03d/%03d", bus, address);
    return text;
}

// The chip as libusb reads it from sysfs.
std::string deviceText(const ChipIdentity& id, int address)
{
    char vidpid[64];
    std::snprintf(vidpid, sizeof vidpid, "%x/%x/%x", 0x0403, id.productId, id.bcdDevice);
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x", id.productId);
    char bcd[16];
    std::snprintf(bcd, sizeof bcd, "%04x", id.bcdDevice);
    const int minor = (id.bus - 1) * 128 + (address - 1);
    char busnum[8], devnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", id.bus);
    std::snprintf(devnum, sizeof devnum, "%03d", address);
    std::string t;
    t += "P: " + syspath(id) + "\n";
    t += "N: " + nodeName(id.bus, address) + "\n";
    t += "E: DEVNAME=/dev/" + nodeName(id.bus, address) + "\n";
    t += "E: DEVTYPE=usb_device\n";
    t += "E: DRIVER=usb\n";
    t += std::string("E: PRODUCT=") + vidpid + "\n";
    t += "E: TYPE=0/0/0\n";
    t += std::string("E: BUSNUM=") + busnum + "\n";
    t += std::string("E: DEVNUM=") + devnum + "\n";
    t += "E: MAJOR=189\n";
    t += "E: MINOR=" + std::to_string(minor) + "\n";
    t += "E: SUBSYSTEM=usb\n";
    t += "E: ID_VENDOR_ID=0403\n";
    t += std::string("E: ID_MODEL_ID=") + ids + "\n";
    t += "A: idVendor=0403\n";
    t += std::string("A: idProduct=") + ids + "\n";
    t += std::string("A: bcdDevice=") + bcd + "\n";
    t += "A: busnum=" + std::to_string(id.bus) + "\n";
    t += "A: devnum=" + std::to_string(address) + "\n";
    t += "A: manufacturer=" + id.manufacturer + "\n";
    t += "A: product=" + id.product + "\n";
    t += "A: serial=" + id.serial + "\n";
    t += "A: bConfigurationValue=1\n";
    t += "A: bNumConfigurations=1\n";
    t += "A: bDeviceClass=00\n";
    t += "A: maxchild=0\n";
    t += "A: speed=12\n";
    t += "A: dev=189:" + std::to_string(minor) + "\n";
    t += "H: descriptors=" + hexBytes(detail::descriptors(id)) + "\n";
    return t;
}

}  // namespace detail

namespace {

// A USB 2.0 hub with one configuration, as libusb reads it from sysfs.
std::string hubText(int bus, const std::string& name, int address)
{
    const std::vector<std::uint8_t> d = {
        18, 1, 0x00, 0x02, 9, 0, 1, 64, 0xE3, 0x05, 0x08, 0x06, 0x60, 0x85, 0, 1, 0, 1,
        9, 2, 25, 0, 1, 1, 0, 0xE0, 50,
        9, 4, 0, 0, 1, 9, 0, 0, 0,
        7, 5, 0x81, 3, 1, 0, 12,
    };
    char busnum[8], devnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", bus);
    std::snprintf(devnum, sizeof devnum, "%03d", address);
    std::string t;
    t += "P: /devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + name + "\n";
    t += "E: DEVTYPE=usb_device\n";
    t += "E: DRIVER=usb\n";
    t += "E: SUBSYSTEM=usb\n";
    t += std::string("E: BUSNUM=") + busnum + "\n";
    t += std::string("E: DEVNUM=") + devnum + "\n";
    t += "A: idVendor=05e3\n";
    t += "A: idProduct=0608\n";
    t += "A: busnum=" + std::to_string(bus) + "\n";
    t += "A: devnum=" + std::to_string(address) + "\n";
    t += "A: bDeviceClass=09\n";
    t += "A: bConfigurationValue=1\n";
    t += "A: bNumConfigurations=1\n";
    t += "A: maxchild=4\n";
    t += "A: speed=480\n";
    t += "H: descriptors=" + hexBytes(d) + "\n";
    return t;
}

}  // namespace

// --- Testbed -----------------------------------------------------------------------

Testbed::Testbed() : testbed_(umockdev_testbed_new())
{
    if (!umockdev_in_mock_environment())
        throw std::runtime_error("not running under umockdev-wrapper: the umockdev preload library is missing");
}

Testbed::~Testbed()
{
    // Left alive on purpose: umockdev's worker thread and the libusb
    // contexts of the test program may still use the testbed until exit.
}

int Testbed::allocateAddress(int bus)
{
    // umockdev cannot attach a handler twice to one device node path, so
    // every plug-in gets a node of its own, as re-enumeration gives.
    int& next = nextAddress_[bus];
    if (next < 2) next = 2;
    if (next > 127) throw std::runtime_error("emulated USB bus full");
    return next++;
}

void Testbed::addHubsFor(int bus, const std::vector<int>& ports)
{
    std::string name = std::to_string(bus);
    for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
        name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
        if (hubs_[name]++ > 0) continue;
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, hubText(bus, name, allocateAddress(bus)).c_str(), &error)) {
            std::string message = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add the hub " + name + ": " + message);
        }
    }
}

void Testbed::releaseHubsFor(int bus, const std::vector<int>& ports)
{
    std::string name = std::to_string(bus);
    for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
        name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
        if (--hubs_[name] > 0) continue;
        hubs_.erase(name);
        umockdev_testbed_remove_device(
            testbed_, ("/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + name).c_str());
    }
}

std::unique_ptr<EmulatedFtdi> Testbed::addChip(ChipIdentity identity)
{
    addHubsFor(identity.bus, identity.ports);
    return std::unique_ptr<EmulatedFtdi>(new EmulatedFtdi(*this, std::move(identity)));
}


}  // namespace ftdiemu
