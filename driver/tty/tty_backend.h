// Kernel serial ports behind the driver layer: CDC-ACM ports (most Pro
// widgets that are not FTDI chips) and UARTs and USB serial adapters the
// kernel drives (ttyUSB*, ttyAMA*, ttyS*). Which ports are listed, and in
// what order: tty_sysfs.h. Any serial device can also be chosen by its path
// (the selector tty:PATH, through interfaceAtPath), a pseudo-terminal too.
//
// Opening a port (its path is outside text): open(2) with O_NONBLOCK (a
// FIFO or a port waiting for carrier never blocks us) and O_NOCTTY; it must
// be a character device and a terminal, and its driver must report breaks
// (ch341 and pl2303 never do: refused with kCannotDetectBreaks). It is then
// taken exclusively: a port another program (or another open of ours) holds
// (its UUCP lock file, exclusive mode, flock, or simply open in another
// process: port_claim.h) is refused as busy before anything is set on it or
// written to it, and while we hold a port we hold its lock file too (removed
// when the port is let go: close, the end of a probe, a hang-up). Its line
// settings are saved, and put back when it is closed, so that a port
// probed by --list-devices or let go of is left as it was. Then:
//  1. The port is set to the Pro link (57600 8N1, raw) and probed for a Pro
//     widget (driver/pro/pro_widget.h). One that answers is told to send
//     every DMX packet it receives, and its label-5 messages feed the queue.
//     The line settings and modem lines the receiver sets are accepted and
//     kept, but never touch the widget's link.
//  2. No answer: the port is the DMX line itself, set with break marks
//     (tty_line.h), its stream parsed by MarkedStream (marked_stream.h). The
//     line state the receiver sets is what the port is set to; what the port
//     cannot do is refused. RTS and DTR go to the modem lines (a port without
//     them, such as a pseudo-terminal, accepts and ignores them).
//
// Lost bytes: the port's overrun counters (tty::OverrunWatch) are read
// after each read(2), before its chunk is parsed, and again after it. The
// kernel counts a loss before the bytes after the gap reach us, so a count
// grown by the first look means the gap may lie anywhere in the chunk: on
// the marked line every segment the chunk touches is dropped; a Pro
// widget's message begun is forgotten and the next frame dropped. A count
// grown by the second look concerns bytes not read yet, and the next chunk
// is treated so too.
//
// A reader thread polls the port and an eventfd; close() signals the eventfd
// and the queue, which wakes a receiver blocked in a wait or a read (see
// Device in d2xx.h).
//
// Unplugging: a hang-up or a read error (EIO) makes the queue fail (waits
// and reads fail at once) and the reader stops reading the port. Re-plugging
// (USB ports only): while the handle stays open the reader looks every 250
// ms for the same port: the /dev/serial/by-id link it had, else its node; it
// must be the same USB serial number and bus path, which sysfs tells before
// the node is opened (an open raises DTR and RTS). A port with no USB
// identity (a pseudo-terminal, a built-in UART) is never opened again once
// it hung up: whatever gets its name next may be another program's. When it is back it is set up as
// before (the Pro link and "send always", or the line state last set) and
// the queue is usable again, without frame sync.
//
// The open port is TtyDevice (tty_device.h).
//
// Thread safety: the backend may be called from any thread. An open device
// may be called from several threads at once (the receiver's calls against
// the window's close); its port settings are serialised by a mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "d2xx.h"
#include "port_claim.h"
#include "tty_line.h"
#include "tty_sysfs.h"

namespace d2xx {

class TtyBackend : public Backend {
public:
    // `sysfsRoot`, `devDirectory`, `lockDirectory` (of the UUCP lock files)
    // and `procRoot` are "/sys", "/dev", "/var/lock" and "/proc" but in
    // tests; tests may also give the ports' overrun counts (else
    // TIOCGICOUNT).
    explicit TtyBackend(std::string sysfsRoot = "/sys", std::string devDirectory = "/dev",
                        tty::OverrunCounter overrunCounter = {}, std::string lockDirectory = "/var/lock",
                        std::string procRoot = "/proc");

    std::vector<std::string> descriptions() override;
    std::unique_ptr<Device> open(const std::string& description, std::string& why) override;
    // Kind "tty <driver>" ("tty cdc_acm (Pro widget?)" for CDC-ACM ports),
    // the node, and on USB the serial number and bus path.
    std::vector<InterfaceInfo> interfaces() override;
    std::unique_ptr<Device> openInterface(const InterfaceInfo& info, std::string& why) override;
    // Opens the port briefly and probes for a Pro widget: kind "Pro widget on
    // <driver>, firmware X.Y, serial N" or "tty <driver>, raw line with break
    // marks".
    void probe(InterfaceInfo& info) override;
    std::optional<InterfaceInfo> interfaceAtPath(const std::string& canonicalPath) override;
    // Serial ports are opened only when named with tty:PATH.
    bool takenWithoutSelection() const override { return false; }

private:
    InterfaceInfo describe(const tty::PortInfo& port) const;
    tty::TtySysfs sysfs_;
    std::string dev_;
    tty::ClaimPlaces places_;
    tty::OverrunCounter overrunCounter_;
};

// For tests: a device reading the marked stream (marked_stream.h) from
// `fd`, which it takes over (a pipe, so that a test can write breaks, which
// a pseudo-terminal cannot carry). No probe, no line settings: the line calls
// only keep what they are given. Null when `fd` is not open (or cannot be
// made non-blocking: then it is closed). Its lost bytes are counted by
// `overrunCounter` (a test's; else TIOCGICOUNT, which a pipe does not keep).
std::unique_ptr<Device> openMarkedStream(int fd, tty::OverrunCounter overrunCounter = {});

// Registers the kernel serial port backend with the driver layer.
void registerTtyBackend();

}  // namespace d2xx
