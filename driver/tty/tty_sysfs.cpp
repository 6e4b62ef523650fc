#include "tty_sysfs.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace d2xx::tty {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxUsbDepth = 8;  // interface, port, ... up to the USB device

// The first line of a sysfs attribute, or empty.
std::string attribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// "ttyUSB10" -> ("ttyUSB", 10); names without a number sort by text.
bool naturalLess(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& s) {
        std::size_t digits = s.size();
        while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') --digits;
        const std::string number = s.substr(digits);
        return std::make_pair(s.substr(0, digits), number.empty() || number.size() > 9 ? -1L : std::stol(number));
    };
    return split(a) < split(b);
}

// The driver of a port's device. Since Linux 6.5 a UART's tty hangs off a
// "port" device under a "ctrl" device of the serial core's own bus
// (serial-base); the driver that tells what the port is sits above those.
std::string driverOf(fs::path device)
{
    constexpr int kMaxSerialCoreLevels = 3;
    for (int level = 0; level < kMaxSerialCoreLevels && device.has_relative_path(); ++level) {
        std::error_code ec;
        const std::string name = fs::read_symlink(device / "driver", ec).filename().string();
        if (ec) return {};
        if (name != "port" && name != "ctrl") return name;
        device = device.parent_path();
    }
    return {};
}

// The kernel's consoles (class/tty/console/active: "ttyS0 tty0"): they carry
// kernel messages and a login, never DMX.
std::vector<std::string> consoles(const fs::path& root)
{
    std::vector<std::string> names;
    std::ifstream in(root / "class" / "tty" / "console" / "active");
    for (std::string name; in >> name;) names.push_back(name);
    return names;
}

// The drivers of ports known to carry DMX: what Connect may take without
// being told which port.
bool carriesDmx(const std::string& driver) { return driver == "cp210x" || driver == "uart-pl011"; }

int group(const PortInfo& port)
{
    if (port.driver == "cdc_acm") return 0;
    if (carriesDmx(port.driver) || !driverReportsBreaks(port.driver)) return 1;
    return -1;
}

}  // namespace

bool driverReportsBreaks(const std::string& driver) { return driver != "ch341" && driver != "pl2303"; }

TtySysfs::TtySysfs(std::string root, std::string devDirectory) : root_(std::move(root)), dev_(std::move(devDirectory)) {}

PortInfo TtySysfs::describe(const std::string& classDirectory, const std::string& name) const
{
    PortInfo port;
    port.name = name;
    port.node = dev_ + "/" + name;
    std::error_code ec;
    const fs::path device = fs::path(classDirectory) / "device";
    fs::path dir = fs::canonical(device, ec);
    if (ec) return port;
    port.driver = driverOf(dir);
    // Up from the port's device to the USB device (the one with idVendor).
    for (int depth = 0; depth < kMaxUsbDepth && dir.has_relative_path(); ++depth, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        port.usbPath = dir.filename().string();
        port.usbSerial = attribute(dir / "serial");
        port.usbProduct = attribute(dir / "product");
        break;
    }
    return port;
}

std::optional<PortInfo> TtySysfs::port(const std::string& name) const
{
    const fs::path entry = fs::path(root_) / "class" / "tty" / name;
    std::error_code ec;
    if (name.empty() || name.find('/') != std::string::npos || !fs::exists(entry, ec)) return std::nullopt;
    return describe(entry.string(), name);
}

PortInfo TtySysfs::portOfDevice(dev_t rdev, const std::string& node) const
{
    const fs::path entry = fs::path(root_) / "dev" / "char" /
                           (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
    std::error_code ec;
    if (fs::exists(entry, ec)) {
        PortInfo port = describe(entry.string(), fs::canonical(entry, ec).filename().string());
        port.node = node;
        return port;
    }
    PortInfo port;
    port.name = fs::path(node).filename().string();
    port.node = node;
    return port;
}

bool TtySysfs::isTerminal(dev_t rdev) const
{
    constexpr unsigned kFirstPtySlaveMajor = 136;
    constexpr unsigned kLastPtySlaveMajor = 143;
    if (major(rdev) >= kFirstPtySlaveMajor && major(rdev) <= kLastPtySlaveMajor) return true;
    const fs::path entry = fs::path(root_) / "dev" / "char" /
                           (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
    std::error_code ec;
    const fs::path device = fs::canonical(entry, ec);
    return !ec && device.parent_path().filename() == "tty";  // .../tty/ttyS0, class/tty/ttyS0
}

std::vector<PortInfo> TtySysfs::listPorts() const
{
    std::vector<PortInfo> ports;
    const auto skip = consoles(root_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(root_) / "class" / "tty", ec)) {
        PortInfo port = describe(entry.path().string(), entry.path().filename().string());
        if (port.driver.empty() || group(port) < 0) continue;
        if (std::find(skip.begin(), skip.end(), port.name) != skip.end()) continue;
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        if (group(a) != group(b)) return group(a) < group(b);
        return naturalLess(a.name, b.name);
    });
    return ports;
}

}  // namespace d2xx::tty
