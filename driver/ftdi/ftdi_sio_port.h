// The kernel's serial port on an FTDI chip, and whether another program
// uses it.
//
// While the kernel's ftdi_sio drives a chip, its interface A (the USB
// interface <location>:1.0) has a child ttyUSBn, the serial port programs
// open as /dev/ttyUSBn. libftdi takes the chip by detaching ftdi_sio, which
// pulls the port from under whoever has it open. So before a chip is opened
// (or claimed, reset, or probed) the port is looked up in sysfs
// (<location>:1.0/ttyUSBn/tty/ttyUSBn/dev, else class/tty/ttyUSBn/dev: its
// device numbers) and the processes are looked through for one that has it
// open (device_holders.h). Such a chip is busy and left alone.
//
// How well this can be told: an open of the port by a process we may look
// at is seen whatever lock it takes or does not take. Not seen: processes
// of other users when we are not root, processes in other PID namespaces,
// and an open that comes between the look and libftdi's detach. Only
// interface A is looked at: that is the one libftdi detaches (the other
// ports of an FT2232 or FT4232 keep their driver).
//
// The sysfs and /proc roots are arguments so that tests can give fake trees.
// Qt-free; free functions with no shared state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace d2xx::ftdi {

struct SioPort {
    std::string name;  // "ttyUSB0"
    dev_t rdev = 0;
};

// The device numbers in a sysfs "dev" attribute ("188:0\n"); nullopt when
// the text is not MAJOR:MINOR.
std::optional<dev_t> parseDevNumbers(std::string_view text);

// The serial port the kernel made of interface A of the USB device at
// `location` ("1-1.2"); nullopt when it has none (ftdi_sio not bound).
std::optional<SioPort> sioPortOf(const std::string& location, const std::string& sysfsRoot = "/sys");

// False, with `whyNot` ("busy: process 1234 (minicom) has /dev/ttyUSB0
// open"), when another process has the chip's serial port open.
bool sioPortFree(const std::string& location, std::string& whyNot, const std::string& sysfsRoot = "/sys",
                 const std::string& procRoot = "/proc");

}  // namespace d2xx::ftdi
