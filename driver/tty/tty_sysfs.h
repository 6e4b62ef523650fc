// What sysfs says about the kernel's serial ports: which ports there are,
// the driver behind each, and the USB device it sits on. Reads only; opens
// no port. The root ("/sys") is a constructor argument so that tests can
// build a fake tree in a temporary directory.
//
// The ports listed (listPorts) are those whose driver is known to carry
// DMX, so that Connect, which takes the first interface listed, never takes
// a laptop's UART or some other device's serial port. In this order:
//  1. CDC-ACM ports (driver cdc_acm): most Pro widgets that are not FTDI
//     chips show up so;
//  2. ports on cp210x and on the PL011 (uart-pl011, a Raspberry Pi's UART),
//     and the adapters that cannot detect breaks (ch341, pl2303), listed so
//     that the user is told why they cannot be used.
// Within a group, by name with numbers in numeric order (ttyUSB2 before
// ttyUSB10). The driver is that of the port's device (class/tty/NAME/device/
// driver; since Linux 6.5 a UART's tty device is the serial core's "port"
// under a "ctrl": the driver looked at is the first one above those).
// Virtual consoles and pseudo-terminals have none. Left out, yet reachable
// by path (tty:/dev/ttyS0) like any serial device:
//  * ports on every other driver: ftdi_sio (the FTDI backend lists those
//    chips already), a PC's or laptop's UARTs (serial, serial8250,
//    dw-apb-uart, ...), USB serial drivers not known to report breaks;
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
