/*
 * Tells whether another process has a chip's serial port open: sysfs turns the USB location into a
 * port name and device number, and the processes under procRoot are then searched for that number.
 * A chip with no port there counts as free. Nothing is cached, so each call looks afresh.
 */
#include "ftdi_sio_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "device_holders.h"

namespace d2xx::ftdi {

namespace {

// The first bytes of a sysfs attribute, or empty.
std::string readAttribute(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char bytes[64];
    // One read of at most 64 bytes; a failed read and an empty file both give an empty string.
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
}

std::optional<unsigned> decimal(std::string_view text)
{
    // Seven digits hold the largest minor, 1048575, and cannot overflow `value`.
    if (text.empty() || text.size() > 7) return std::nullopt;  // majors are 12 bits, minors 20
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::optional<dev_t> parseDevNumbers(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = decimal(text.substr(0, colon));
    const auto minor = decimal(text.substr(colon + 1));
    // "188:0" passes with 188 and 0; "188:" fails on its empty minor, and "4096:0" on the range of
    // majors.
    if (!major || !minor || *major > 0xFFF || *minor > 0xFFFFF) return std::nullopt;
    return makedev(*major, *minor);
}

std::optional<SioPort> sioPortOf(const std::string& location, const std::string& sysfsRoot)
{
    const std::string interface = sysfsRoot + "/bus/usb/devices/" + location + ":1.0";
    std::unique_ptr<DIR, DirCloser> entries(opendir(interface.c_str()));
    if (!entries) return std::nullopt;
    while (const dirent* entry = readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name.rfind("ttyUSB", 0) != 0 || name.find('/') != std::string::npos) continue;
        std::string dev = readAttribute(interface + "/" + name + "/tty/" + name + "/dev");
        if (dev.empty()) dev = readAttribute(sysfsRoot + "/class/tty/" + name + "/dev");
        // An entry whose numbers cannot be read is passed over and the search goes on.
        if (const auto rdev = parseDevNumbers(dev)) return SioPort{name, *rdev};
    }
    return std::nullopt;
}

bool sioPortFree(const std::string& location, std::string& whyNot, const std::string& sysfsRoot,
                 const std::string& procRoot)
{
    const auto port = sioPortOf(location, sysfsRoot);
    if (!port) return true;
    const auto holder = otherHolderOf(port->rdev, procRoot);
    // `whyNot` is written only when the answer is false.
    if (!holder) return true;
    whyNot = "busy: " + describeHolder(*holder) + " has /dev/" + port->name + " open";
    return false;
}

}  // namespace d2xx::ftdi
