// The settings of a kernel serial port: the DMX line with break marks, or
// the plain link to a Pro widget; and the port's overrun count.
//
// Speeds go through termios2 (TCGETS2/TCSETS2 with BOTHER), so that 250000
// baud is set exactly rather than rounded to a standard rate. The DMX line:
// 8 data bits, two stop bits, no parity, no flow control, raw (no ICANON,
// ECHO, ISIG, OPOST, ICRNL), the receiver on and modem lines ignored; breaks
// and error bytes marked in the stream (PARMRK, with IGNBRK, BRKINT, ISTRIP,
// IGNPAR off: see marked_stream.h). INPCK is on so that parity and framing
// errors are marked, except on ftdi_sio: that driver flags every byte of a
// USB packet that carried FE, which would turn the zero slots after a break
// into false breaks. On ftdi_sio the chip's latency timer is also set to
// 1 ms (sysfs latency_timer, else ASYNC_LOW_LATENCY), so that the bytes
// around a break reach us at once.
//
// The Pro link: 57600 8N1, raw, no marks (a 0xFF in a message would come
// doubled), breaks ignored.
//
// Overruns never appear in the stream: OverrunWatch reads the port's
// counters (TIOCGICOUNT) where the driver keeps them.
//
// Taking a port: lockPort makes it ours alone (flock and TIOCEXCL), so that
// neither we nor another program read a port the other is using; saveLine
// and restoreLine put back the settings the port had, so that a port we
// probed or let go of is left as we found it.
//
// Thread safety: free functions on a file descriptor; the caller serialises
// calls on one port.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "d2xx.h"

namespace d2xx::tty {

inline constexpr unsigned kDmxBaudRate = 250000;

// The settings that matter here, as the port reports them (TCGETS2).
struct LineSettings {
    unsigned inputSpeed = 0;
    unsigned outputSpeed = 0;
    bool exactSpeed = false;  // BOTHER: the speeds above are the exact rates
    unsigned dataBits = 8;
    bool twoStopBits = false;
    bool parity = false;
    bool oddParity = false;
    bool receiverOn = false;   // CREAD
    bool ignoreModem = false;  // CLOCAL
    bool hardwareFlow = false; // CRTSCTS
    bool markErrors = false;   // PARMRK
    bool checkParity = false;  // INPCK
    bool ignoreBreak = false;  // IGNBRK
    bool breakInterrupts = false;  // BRKINT
    bool stripBit8 = false;    // ISTRIP
    bool ignoreErrors = false; // IGNPAR
    bool softwareFlow = false; // IXON or IXOFF
    bool mapsCr = false;       // ICRNL
    bool canonical = false;    // ICANON
    bool echoes = false;       // ECHO
    bool signals = false;      // ISIG
    bool postProcesses = false;  // OPOST

    bool operator==(const LineSettings&) const = default;
};

std::optional<LineSettings> readLineSettings(int fd);

// Sets the DMX line (or any other line the receiver asks for) with break
// marks. `dcb` gives the speed, data bits, stop bits and parity; flow
// control, 1.5 stop bits and mark or space parity are refused, as is a
// speed the port does not take within 3 %. False with `why`.
bool setMarkedLine(int fd, const DCB& dcb, bool markParity, std::string& why);

// The DCB of the DMX line: 250000 baud, 8 data bits, two stop bits, no parity.
DCB dmxLine();

// The link to a Pro widget: raw 57600 8N1.
bool setProLink(int fd, std::string& why);

// Sets the latency timer of the ftdi_sio port `ttyName` to 1 ms through
// `<sysfsRoot>/class/tty/<ttyName>/device/latency_timer`, or else asks for
// ASYNC_LOW_LATENCY. False when neither worked.
bool setLowLatency(int fd, const std::string& sysfsRoot, const std::string& ttyName);

// Drops what the port has received and not yet handed up (TCIFLUSH), or
// what it has not yet sent (TCOFLUSH).
bool flushInput(int fd);
bool flushOutput(int fd);

// RTS or DTR on or off (SETRTS, CLRRTS, SETDTR, CLRDTR). A port without
// modem lines (a pseudo-terminal) accepts and ignores them. False for an
// unknown function or when the port refuses.
bool setModemLine(int fd, std::uint32_t function);

// The bytes a port has lost so far (overrun plus buf_overrun of
// TIOCGICOUNT); nullopt when its driver keeps no such counters.
std::optional<std::uint64_t> kernelOverrunCount(int fd);

// Where an OverrunWatch reads the count: kernelOverrunCount but in tests.
using OverrunCounter = std::function<std::optional<std::uint64_t>(int fd)>;

// Tells when the port's overrun counters grew. A port whose driver keeps no
// counters (a pseudo-terminal, some USB drivers) is asked once.
class OverrunWatch {
public:
    // Reads the counters now, as the base line.
    explicit OverrunWatch(int fd, OverrunCounter counter = kernelOverrunCount);
    // True when bytes were lost since the last check.
    bool lostBytesSince(int fd);
    bool supported() const { return supported_; }

private:
    OverrunCounter counter_;
    bool supported_ = true;
    std::uint64_t last_ = 0;
};

// Takes the port for this open file alone: an exclusive flock (which another
// program's, or our own, open of the same port would also ask for) and
// TIOCEXCL (no further open(2) but by root). False, with errno
// EWOULDBLOCK, when someone holds the lock; the port is then untouched.
bool lockPort(int fd);
// Lifts TIOCEXCL before the port is closed (the flock goes with the file).
void unlockPort(int fd);
// Whether the port is in exclusive mode (TIOCGEXCL): someone took it with
// TIOCEXCL, which root's open(2) passes through. Nullopt when the port
// does not say.
std::optional<bool> exclusiveMode(int fd);

// The port's line settings (the whole termios2) as they were.
struct SavedLine {
    alignas(8) std::array<std::uint8_t, 64> raw{};
};
std::optional<SavedLine> saveLine(int fd);
bool restoreLine(int fd, const SavedLine& saved);

}  // namespace d2xx::tty
