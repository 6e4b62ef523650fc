// An emulated FTDI FT232R for tests, under umockdev.
//
// The chip exists as a USB device in a umockdev testbed (sysfs attributes
// idVendor 0403, idProduct 6001, product, serial, descriptors; a device node
// /dev/bus/usb/BBB/DDD), and a UMockdevIoctlBase answers the usbdevfs ioctls
// that libusb makes on that node, so the real libftdi and libusb drive it:
//
//  * control transfers: string descriptors, and the FTDI vendor requests
//    (reset and purges, modem control DTR/RTS, flow control, baud divisor,
//    line properties, latency timer set and get, modem status), every one
//    recorded for assertions;
//  * claiming and releasing the interface, detaching and re-attaching the
//    kernel driver (recorded in an ioctl log), with "busy" when another
//    client holds the interface;
//  * bulk-IN URBs answered with 64-byte packets, each beginning with the
//    modem and line status bytes, by a chip thread at real timing (and a
//    status-only packet per latency period when there is nothing to send).
//
// libusb waits for POLLOUT on the device node before it reaps URBs; the
// emulated node is a FIFO that the chip keeps full (not writable) while no
// URB is ready to be reaped, so that libusb's event thread sleeps instead of
// spinning.
//
// The chip thread plays either scripted packets (each after a delay), or a
// DMX512 line (dmx_line.h) through the model of the chip's receive side and
// its packets (chip_packets.h), at the chip's own moments whether or not the
// host polls; when the host takes nothing for long enough (stallHost, or a
// starved test process) the receive buffer (DmxLine::chipBuffer) overflows
// and the next packet carries OE.
//
// This is the one header tests include. The emulation around that model is
// split by job, sharing the chip's insides (emulated_ftdi_state.h): the chip
// as the host sees it (emulated_chip.cpp), the bus, its hubs and sysfs text
// (emulated_bus.cpp), a chip on its port: plugging, the kernel driver and
// the serial port (emulated_plug.cpp), the faults below
// (emulated_faults.cpp), and the umockdev and usbdevfs plumbing
// (emulated_ftdi.cpp).
//
// unplug() fails every URB in flight with ENODEV and every later ioctl of the
// clients of that plug-in; replug() brings the chip back as a new device on
// the same port (next address). unplugAtNextWrite() pulls the chip out at an
// exact moment: as the host's next bulk-OUT write goes through, the reads in
// flight fail first, then the write completes; the chip's sysfs device stays
// until unplug() or replug().
//
// A chip may play a Pro widget (ChipIdentity::proWidget, chip_packets.h):
// then what the host writes on bulk OUT is heard by the widget while the
// chip's link is at the widget's 57600 baud 8N1 (at any other setting the
// widget hears garbage and answers nothing); its replies to label 10 and
// label 3 come back in bulk-IN packets about a millisecond later, and
// sendProFrames() streams label-5 messages. A plain chip takes what is
// written and drops it (only counting the bytes), as an FT232R with nothing
// on its TX pin does.
//
// holdWrites() keeps the host's writes in flight until the test lets them
// come back, as a slow host controller completes an unlinked URB late.
//
// failControlRequests() makes a chip that, from some request on, refuses
// control requests (STALL) or stops answering them: such control URBs stay
// in flight until the host discards them (libusb does at its timeout), as
// the kernel completes a URB it unlinks; bulk reads go on as before.
//
// Programs that use this must run under umockdev-wrapper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip_packets.h"
#include "dmx_line.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ftdiemu {

// FTDI vendor requests (bRequest).
inline constexpr std::uint8_t kSioReset = 0x00;
inline constexpr std::uint8_t kSioModemCtrl = 0x01;
inline constexpr std::uint8_t kSioFlowCtrl = 0x02;
inline constexpr std::uint8_t kSioSetBaudRate = 0x03;
inline constexpr std::uint8_t kSioSetData = 0x04;
inline constexpr std::uint8_t kSioPollModemStatus = 0x05;
inline constexpr std::uint8_t kSioSetLatencyTimer = 0x09;
inline constexpr std::uint8_t kSioGetLatencyTimer = 0x0A;

// How a chip fails control requests (EmulatedFtdi::failControlRequests).
enum class ControlFault {
    Refused,     // answered at once with a STALL handshake (EPIPE)
    Unanswered,  // never completed by the chip; only a discard ends them
};

struct ControlRequest {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

struct Packet {
    std::uint8_t lineStatus = kIdleLineStatus;
    std::vector<std::uint8_t> data;  // without the two status bytes
    std::chrono::microseconds delay{0};  // after the previous scripted packet
};

struct ChipIdentity {
    int bus = 1;
    std::vector<int> ports{1};
    int address = 0;  // assigned by the testbed (a new one at every plug-in)
    std::uint16_t productId = 0x6001;
    std::uint16_t bcdDevice = 0x0600;  // FT232R
    std::string manufacturer = "FTDI";
    std::string product = "FT232R USB UART";
    std::string serial = "A50285BI";
    // Behind the chip: a Pro widget, or (nullopt) the raw DMX line.
    std::optional<ProWidgetIdentity> proWidget;
};

// One DMX packet a Pro widget received, sent to the host as label 5.
struct ProFrame {
    std::uint8_t status = 0;             // bit 0: queue overflow, bit 1: overrun
    std::vector<std::uint8_t> bytes;     // start code and slots
    std::chrono::microseconds delay{0};  // after the previous scripted packet
};

class Testbed;

class EmulatedFtdi {
public:
    ~EmulatedFtdi();
    EmulatedFtdi(const EmulatedFtdi&) = delete;
    EmulatedFtdi& operator=(const EmulatedFtdi&) = delete;

    const ChipIdentity& identity() const;
    std::string devnode() const;  // /dev/bus/usb/BBB/DDD of the current plug-in

    // --- What the host did.
    std::vector<ControlRequest> controlRequests() const;
    std::vector<ControlRequest> vendorRequests(std::uint8_t request) const;  // requestType 0x40 or 0xC0
    std::vector<std::string> ioctlLog() const;  // "DISCONNECT_CLAIM 0", "CLAIM 0", "RELEASE 0", "CONNECT 0", ...
    // Every ioctl any client made on this chip's device nodes, of every kind
    // (a chip that was never opened has none). Not cleared by clearLogs().
    std::uint64_t ioctlCount() const;
    void clearLogs();
    std::uint8_t latency() const;
    bool dtr() const;
    bool rts() const;
    std::uint16_t baudValue() const;
    std::uint16_t baudIndex() const;
    std::uint16_t lineProperties() const;
    std::uint16_t flowControl() const;  // wIndex high byte of the last flow-control request
    double baudRate() const;  // what the chip's divisor gives
    std::uint64_t bytesWritten() const;  // bulk-OUT bytes the host wrote, since plugged in
    // A Pro widget's view: every well-formed message it heard from the host.
    std::vector<WidgetMessage> widgetHeard() const;
    bool kernelDriverBound() const;
    bool claimed() const;
    int pendingReads() const;       // bulk-IN URBs waiting for data
    std::uint64_t packetsSent() const;
    // Polls `condition` until it holds or `timeout` passes.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

    // --- The line.
    void sendPackets(const std::vector<Packet>& packets);
    // A Pro widget sends these DMX packets as label-5 messages, each cut
    // into the chip's packets.
    void sendProFrames(const std::vector<ProFrame>& frames);
    bool scriptDone() const;  // every scripted packet has been taken by the host
    void startLine(const DmxLine& line);
    void stopLine();
    std::uint64_t lineBreaks() const;  // breaks put on the line so far
    void stallHost(std::chrono::milliseconds duration);
    std::uint64_t overruns() const;  // bytes lost in the receive buffer
    std::uint64_t breakPackets() const;  // line packets that ended with a break NUL
    std::uint64_t persistingNulPackets() const;  // packets after a break, BI still set, ending in 0x00

    // --- Plugging and access.
    void unplug();
    void replug();
    void unplugAtNextWrite();
    bool plugged() const;
    void holdClaimElsewhere(bool busy);  // another program has claimed the interface
    // ftdi_sio bound to interface A, with its serial port `ttyName` of the
    // device numbers `rdev` (a real node's, such as a pseudo-terminal's, so
    // that a process holding that node open is seen holding the port), as
    // sysfs shows it: <location>:1.0/driver, <location>:1.0/<ttyName>/tty/
    // <ttyName>/dev. The emulated chip itself is unchanged. Until
    // unbindSerialPort() or unplug().
    void bindSerialPort(const std::string& ttyName, dev_t rdev);
    void unbindSerialPort();
    void setNodeMode(mode_t mode);

    // --- Control requests that fail.
    // From the first control request for which `from` holds (that one
    // included), every control request meets `fault`. They are still
    // recorded in controlRequests(). An empty `from`: the chip answers
    // again. `from` runs on umockdev's thread with the chip locked: it must
    // not call the chip.
    void failControlRequests(ControlFault fault, std::function<bool(const ControlRequest&)> from);
    std::vector<ControlRequest> faultedControlRequests() const;  // the requests that met the fault
    int unansweredControlRequests() const;  // control URBs in flight, waiting for an answer or a discard

    // --- Writes that come back late.
    // While held, the host's bulk-OUT writes stay in flight, also when the
    // host unlinks them (its timeout), until completeHeldWrite() brings back
    // the oldest: written, or cancelled if it was unlinked. holdWrites(false)
    // brings them all back.
    void holdWrites(bool hold);
    bool completeHeldWrite();  // false when none is held
    int heldWrites() const;

    struct State;  // the chip's insides (emulated_ftdi_state.h)

private:
    friend class Testbed;
    explicit EmulatedFtdi(Testbed& testbed, ChipIdentity identity);
    std::unique_ptr<State> s_;
};

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    std::unique_ptr<EmulatedFtdi> addChip(ChipIdentity identity = {});
    UMockdevTestbed* raw() const { return testbed_; }
    int allocateAddress(int bus);

    // The hubs between the root hub and a chip at `ports` (for 1-1.4: the
    // hub 1-1), so that libusb sees the whole port path. Counted: a hub
    // stays while a chip behind it exists, plugged in or not.
    void addHubsFor(int bus, const std::vector<int>& ports);
    void releaseHubsFor(int bus, const std::vector<int>& ports);

private:
    UMockdevTestbed* testbed_ = nullptr;
    std::map<int, int> nextAddress_;
    std::map<std::string, int> hubs_;  // sysfs name, chips behind it
};

// Running under umockdev-wrapper (the preload library is loaded)?
bool underUmockdevWrapper();

}  // namespace ftdiemu
