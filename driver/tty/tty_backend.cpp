/*
 * Turns the ports found in sysfs into interface entries and opens them through openDevice.
 * Listing, lookup by description and lookup by path share describe(), so a port is named and
 * judged the same way in each. Opening and probing both obey the canOpen flag set there, and a
 * probe can clear it.
 */
#include "tty_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "tty_device.h"

namespace d2xx {

namespace {

std::string driverOrTty(const tty::PortInfo& port) { return port.driver.empty() ? "tty" : port.driver; }

// "Pro widget on cdc_acm, firmware 1.44, serial 12345678".
std::string proKind(const tty::PortInfo& port, const pro::WidgetInfo& widget)
{
    static constexpr std::string_view kPrefix = "Pro widget";
    std::string rest = widget.describe();
    // The prefix is cut so that the driver can go behind it: "Pro widget, firmware 1.44" becomes
    // "Pro widget on cdc_acm, firmware 1.44". A text without the prefix is appended whole.
    if (rest.rfind(kPrefix, 0) == 0) rest.erase(0, kPrefix.size());
    return std::string(kPrefix) + " on " + driverOrTty(port) + rest;
}

}  // namespace

TtyBackend::TtyBackend(std::string sysfsRoot, std::string devDirectory, tty::OverrunCounter overrunCounter,
                       std::string lockDirectory, std::string procRoot)
    : sysfs_(std::move(sysfsRoot), devDirectory),
      dev_(std::move(devDirectory)),
      places_{std::move(lockDirectory), std::move(procRoot)},
      overrunCounter_(std::move(overrunCounter))
{
}

InterfaceInfo TtyBackend::describe(const tty::PortInfo& port) const
{
    InterfaceInfo info;
    std::string name = port.node;
    // With dev_ "/dev", "/dev/ttyUSB0" becomes "ttyUSB0"; a node elsewhere keeps its full path.
    if (name.rfind(dev_ + "/", 0) == 0) name.erase(0, dev_.size() + 1);
    info.description = port.usbProduct.empty() ? name : port.usbProduct + " (" + name + ")";
    // Too long a text gives up the product and keeps the node name, which tells two equal adapters
    // apart. The result stays below DESCRIPTION_SIZE characters.
    if (info.description.size() >= DESCRIPTION_SIZE) info.description = name.substr(0, DESCRIPTION_SIZE - 1);
    info.serial = port.usbSerial;
    info.busPath = port.usbPath;
    info.node = port.node;
    info.kind = port.driver.empty() ? "tty" : "tty " + port.driver;
    if (port.driver == "cdc_acm") info.kind += " (Pro widget?)";
    // Such a port stays in the list with its reason, but openInterface and probe leave it alone.
    if (!tty::driverReportsBreaks(port.driver)) {
        info.canOpen = false;
        info.whyNot = tty::kCannotDetectBreaks;
    }
    return info;
}

std::vector<InterfaceInfo> TtyBackend::interfaces()
{
    std::vector<InterfaceInfo> list;
    for (const auto& port : sysfs_.listPorts()) list.push_back(describe(port));
    return list;
}

std::vector<std::string> TtyBackend::descriptions()
{
    std::vector<std::string> names;
    for (auto& info : interfaces()) names.push_back(std::move(info.description));
    return names;
}

std::unique_ptr<Device> TtyBackend::open(const std::string& description, std::string& why)
{
    // The ports are listed afresh on each call, and the first match is taken, even if it cannot be
    // opened.
    for (const auto& info : interfaces())
        if (info.description == description) return openInterface(info, why);
    why = "no serial port with description \"" + description + "\"";
    return nullptr;
}

std::unique_ptr<Device> TtyBackend::openInterface(const InterfaceInfo& info, std::string& why)
{
    if (!info.canOpen) {
        why = info.node + ": " + info.whyNot;
        return nullptr;
    }
    return openDevice(info.node, sysfs_, dev_, places_, overrunCounter_, why);
}

void TtyBackend::probe(InterfaceInfo& info)
{
    if (!info.canOpen) return;
    std::string why;
    const auto device = openDevice(info.node, sysfs_, dev_, places_, overrunCounter_, why);
    // A port that is busy or fails to open is marked with the reason, so openInterface refuses
    // this entry from then on.
    if (!device) {
        info.canOpen = false;
        info.whyNot = why;
        return;
    }
    const tty::PortInfo& port = device->port();
    if (device->widget())
        info.kind = proKind(port, *device->widget());
    else
        info.kind = (port.driver.empty() ? std::string("tty") : "tty " + port.driver) + ", raw line with break marks";
    device->close();
}

std::optional<InterfaceInfo> TtyBackend::interfaceAtPath(const std::string& canonicalPath)
{
    struct stat st{};
    // stat follows links, so the device number is that of the node itself. sysfs is asked whether
    // it is a terminal, which avoids opening the port to find out.
    if (::stat(canonicalPath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !sysfs_.isTerminal(st.st_rdev))
        return std::nullopt;
    return describe(sysfs_.portOfDevice(st.st_rdev, canonicalPath));
}

std::unique_ptr<Device> openMarkedStream(int fd, tty::OverrunCounter overrunCounter)
{
    if (fd < 0) return nullptr;
    // The descriptor is ours from here on, so a failure must close it.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Static, so that it stays valid for a device that lives on after this function returns.
    static const tty::TtySysfs noSysfs("/nonexistent");
    tty::PortInfo port;
    port.name = "stream";
    port.node = "stream";
    auto device = std::make_unique<TtyDevice>(fd, tty::UucpLock(), std::move(port), noSysfs, "/nonexistent",
                                              tty::ClaimPlaces(), std::move(overrunCounter));
    device->startOnStream();
    return device;
}

void registerTtyBackend() { registerBackend(std::make_shared<TtyBackend>()); }

}  // namespace d2xx
