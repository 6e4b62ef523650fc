// What sysfs says about the kernel's serial ports: which ports there are,
// the driver behind each, and the USB device it sits on. Reads only; opens
// no port. The root ("/sys") is a constructor argument so that tests can
// build a fake tree in a temporary directory.
//
// The ports listed (listPorts), in this order:
//  1. CDC-ACM ports (driver cdc_acm): most Pro widgets that are not FTDI
//     chips show up so;
//  2. kernel serial ports named ttyUSB*, ttyAMA* or ttyS*, other drivers.
// Within a group, by name with numbers in numeric order (ttyUSB2 before
// ttyUSB10). A port is listed only when it has a device with a driver
// (class/tty/NAME/device/driver): virtual consoles and pseudo-terminals have
// none. Left out:
//  * ports on ftdi_sio: the FTDI backend lists those chips already (a port
//    is still reachable as tty:/dev/ttyUSBn);
//  * ttyS* ports on the serial8250 platform driver: the 8250 driver makes
//    placeholder ports (ttyS0..ttyS31) whether or not a UART is there; real
//    UARTs on a PC are bound to their bus's driver (serial on PNP, the PCI
//    serial drivers) instead. A real UART that only serial8250 knows is
//    still reachable as tty:/dev/ttySn. (Since Linux 6.5 the port's own
//    device is the serial core's "port" under a "ctrl": the driver looked at
//    is the first one above those.)
//  * the kernel's consoles (class/tty/console/active): a port that carries
//    kernel messages and a login is never a DMX line; it is not even opened
//    to be probed. tty:PATH still reaches it.
//
// Thread safety: const methods, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace d2xx::tty {

// The reason given for a port whose driver never reports breaks.
inline constexpr const char* kCannotDetectBreaks = "this adapter cannot detect DMX breaks";

struct PortInfo {
    std::string name;    // "ttyUSB0"
    std::string node;    // "/dev/ttyUSB0"
    std::string driver;  // "cp210x"; empty when sysfs does not say
    std::string usbPath;     // "1-1.4", the USB device's sysfs name; empty if not on USB
    std::string usbSerial;   // its serial number, if it has one
    std::string usbProduct;  // its product string, if it has one
};

// Whether a port on `driver` can frame DMX: false for the adapters whose
// drivers never report a break (ch341, pl2303).
bool driverReportsBreaks(const std::string& driver);

class TtySysfs {
public:
    explicit TtySysfs(std::string root = "/sys", std::string devDirectory = "/dev");

    std::vector<PortInfo> listPorts() const;
    // The port class/tty/<name> describes.
    std::optional<PortInfo> port(const std::string& name) const;
    // The port behind the character device `rdev` (dev/char/MAJOR:MINOR),
    // or, when sysfs has no such entry (a pseudo-terminal), a port named
    // after the node with no driver.
    PortInfo portOfDevice(dev_t rdev, const std::string& node) const;

    // Whether the character device `rdev` is a terminal: sysfs lists it in
    // the tty class, or it is a pseudo-terminal's slave side (majors 136 to
    // 143, which sysfs does not list). Reads sysfs only.
    bool isTerminal(dev_t rdev) const;

    const std::string& root() const { return root_; }

private:
    PortInfo describe(const std::string& classDirectory, const std::string& name) const;
    std::string root_;
    std::string dev_;
};

}  // namespace d2xx::tty
