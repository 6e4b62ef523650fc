// The USB DMX interface driver layer.
//
// One call per driver call the program makes, with the arguments and results
// the window and the receiver rely on. Behind it sit backends (the virtual DMX
// interface, FTDI chips through libftdi); the device list is theirs, in the
// order they were registered.
//
// Handles are safe: they are never reused, a call on a closed or unknown
// handle fails cleanly, and closing a handle wakes any thread blocked on it
// in waitCommEvent or readFile. How the receive queue and the line events
// behave is written down in frame_queue.h; every backend follows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace d2xx {

using Handle = std::uint32_t;
using Status = std::uint32_t;

inline constexpr Handle INVALID_HANDLE_VALUE = 0xFFFFFFFFu;
inline constexpr Status OK = 0;
inline constexpr Status INVALID_HANDLE = 1;
inline constexpr Status DEVICE_NOT_FOUND = 2;
inline constexpr Status IO_ERROR = 4;

// listDevices flags
inline constexpr std::uint32_t LIST_BY_INDEX = 0x40000000u;
inline constexpr std::uint32_t OPEN_BY_DESCRIPTION = 0x00000002u;
inline constexpr std::size_t DESCRIPTION_SIZE = 64;

// createFile arguments
inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// purgeComm masks
inline constexpr std::uint32_t PURGE_TXABORT = 0x01;
inline constexpr std::uint32_t PURGE_RXABORT = 0x02;
inline constexpr std::uint32_t PURGE_TXCLEAR = 0x04;
inline constexpr std::uint32_t PURGE_RXCLEAR = 0x08;

// escapeCommFunction functions
inline constexpr std::uint32_t SETXOFF = 1;
inline constexpr std::uint32_t SETXON = 2;
inline constexpr std::uint32_t SETRTS = 3;
inline constexpr std::uint32_t CLRRTS = 4;
inline constexpr std::uint32_t SETDTR = 5;
inline constexpr std::uint32_t CLRDTR = 6;

// Event mask bits
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_ERR = 0x0080;  // line-status errors

// Error word bits (clearCommError)
inline constexpr std::uint32_t CE_RXOVER = 0x0001;   // receive queue overflow
inline constexpr std::uint32_t CE_OVERRUN = 0x0002;  // characters lost
inline constexpr std::uint32_t CE_RXPARITY = 0x0004;
inline constexpr std::uint32_t CE_FRAME = 0x0008;
inline constexpr std::uint32_t CE_BREAK = 0x0010;

// Line-state record values
inline constexpr std::uint8_t NOPARITY = 0;
inline constexpr std::uint8_t ONESTOPBIT = 0;
inline constexpr std::uint8_t TWOSTOPBITS = 2;
inline constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;

// The line-state record, field for field as the serial line settings are
// read, changed and written back by a Connect.
struct DCB {
    std::uint32_t DCBlength = sizeof(DCB);
    std::uint32_t BaudRate = 9600;
    std::uint32_t fBinary = 1;
    std::uint32_t fParity = 0;
    std::uint32_t fOutxCtsFlow = 0;
    std::uint32_t fOutxDsrFlow = 0;
    std::uint32_t fDtrControl = 0;
    std::uint32_t fDsrSensitivity = 0;
    std::uint32_t fTXContinueOnXoff = 0;
    std::uint32_t fOutX = 0;
    std::uint32_t fInX = 0;
    std::uint32_t fErrorChar = 0;
    std::uint32_t fNull = 0;
    std::uint32_t fRtsControl = 0;
    std::uint32_t fAbortOnError = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 8;
    std::uint8_t Parity = NOPARITY;
    std::uint8_t StopBits = ONESTOPBIT;
    char XonChar = 0x11;
    char XoffChar = 0x13;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;

    bool operator==(const DCB&) const = default;
};

struct COMMTIMEOUTS {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;
    bool operator==(const COMMTIMEOUTS&) const = default;
};

struct COMSTAT {
    std::uint32_t flags = 0;
    std::uint32_t cbInQue = 0;
    std::uint32_t cbOutQue = 0;
};

// One interface any backend lists, for --list-devices. Listing opens nothing.
struct InterfaceInfo {
    std::string description;
    std::string serial;
    std::string busPath;
    std::string kind;
    bool canOpen = true;
    std::string whyNot;
    std::string node;  // a kernel serial port's device node ("/dev/ttyACM0"); empty otherwise
    std::string replay;  // a replayed capture: what follows "replay:" ("dongle.pcap#1.5@fast"); empty otherwise
};

// What the line of one open interface has brought since it was opened, for
// the status report: every count only grows.
struct LineCounters {
    std::uint64_t breaks = 0;
    std::uint64_t framingErrors = 0;  // framing errors without a break
    std::uint64_t overruns = 0;        // losses of bytes: line overrun, receive overflow
    std::uint64_t framesDropped = 0;   // frames never read for lost bytes or a bad slot
    std::uint64_t framesReplaced = 0;  // whole frames never read: a newer one came first
    bool operator==(const LineCounters&) const = default;
};

// --- Backends -------------------------------------------------------------

namespace capture {
class CaptureRecorder;
}
class Selection;

// What an open needs beyond the interface: the recorder of --record (FTDI
// chips hand it their transfers; none: nothing is recorded).
struct OpenOptions {
    std::shared_ptr<capture::CaptureRecorder> recorder;
};

// Called for every whole frame the line closes (start code and slots, the
// same bytes a reader would read), on the thread that closed it, after the
// receive queue's lock is released (frame_queue.h). It must not block.
using FrameTap = std::function<void(const std::uint8_t* frame, std::size_t length)>;

// One opened device. Every method may be called from any thread; close()
// may run while another thread is blocked in waitCommEvent or readFile and
// must wake it (that call then fails).
class Device {
public:
    virtual ~Device() = default;
    virtual bool getCommState(DCB& dcb) = 0;
    virtual bool setCommState(const DCB& dcb) = 0;
    virtual bool purgeComm(std::uint32_t mask) = 0;
    virtual bool escapeCommFunction(std::uint32_t function) = 0;
    virtual bool setCommTimeouts(const COMMTIMEOUTS& timeouts) = 0;
    virtual bool setCommMask(std::uint32_t mask) = 0;
    virtual bool waitCommEvent(std::uint32_t& event) = 0;
    virtual bool clearCommError(std::uint32_t& errors, COMSTAT* stat) = 0;
    virtual Status getQueueStatus(std::uint32_t& count) = 0;
    virtual bool readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read) = 0;
    virtual void close() = 0;
    // The line's counts; false when this device does not keep them.
    virtual bool lineCounters(LineCounters& /*counters*/) { return false; }
    // True while the interface is unplugged (or hung up) and not back yet;
    // a closed device is not gone.
    virtual bool gone() const { return false; }
    // From now on every whole frame also goes to `tap` (none: to no tap);
    // with `takesFrames`, to the tap alone (there is no reader). False when
    // this device closes no frames of its own.
    virtual bool setFrameTap(std::shared_ptr<const FrameTap> /*tap*/, bool /*takesFrames*/ = false) { return false; }
};

// A source of devices: lists what it has, in a stable order, and opens one
// by its description. open() returns null and fills `why` when it cannot.
//
// interfaces() lists the same devices with what tells them apart (serial
// number, bus path), opening none; openInterface() opens exactly the one
// interface `info` names (as interfaces() listed it) and touches no other.
// The defaults serve a backend whose descriptions are unique.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::vector<std::string> descriptions() = 0;
    virtual std::unique_ptr<Device> open(const std::string& description, std::string& why) = 0;
    virtual std::vector<InterfaceInfo> interfaces();
    virtual std::unique_ptr<Device> openInterface(const InterfaceInfo& info, std::string& why);
    // The same with `options`; the default leaves them aside.
    virtual std::unique_ptr<Device> openInterface(const InterfaceInfo& info, const OpenOptions& options,
                                                  std::string& why)
    {
        (void)options;
        return openInterface(info, why);
    }
    // Learns what `info` is by talking to it, and says so in its kind (a
    // widget that answers the Pro protocol gives its firmware version); opens
    // only that interface, briefly, and leaves it as it was. Only
    // --list-devices probes, and with an interface selected only that one:
    // the window and the receiver never talk to a device they were not told
    // to open. The default leaves `info` as listed.
    virtual void probe(InterfaceInfo& /*info*/) {}
    // The interface at the device node `canonicalPath` (a real path, links
    // resolved) when this backend can open one there, listed or not (a
    // pseudo-terminal, a port the listing leaves out); reads, opens nothing.
    // For the selector tty:PATH. The default has none.
    virtual std::optional<InterfaceInfo> interfaceAtPath(const std::string& /*canonicalPath*/)
    {
        return std::nullopt;
    }
    // The replay of a capture that `request` (what follows "replay:") names,
    // when this backend plays captures; nullopt with `error` when it cannot
    // be played (or, left empty, when this backend plays none). Reads the
    // capture, opens no device. For the selector replay:REQUEST.
    virtual std::optional<InterfaceInfo> replayInterface(const std::string& /*request*/, std::string& /*error*/)
    {
        return std::nullopt;
    }
    // Whether an interface of this backend may be taken without --device
    // (the first one listed). A backend of ports that other programs may be
    // using (kernel serial ports: an Arduino, a modem, a 3D printer) says no:
    // its ports are opened only when named with tty:PATH.
    virtual bool takenWithoutSelection() const { return true; }
};

void registerBackend(std::shared_ptr<Backend> backend);
// Also forgets the supervision timing.
void unregisterAllBackends();
// The backends registered, in their order.
std::vector<std::shared_ptr<Backend>> registeredBackends();

// Every interface the backends list, in their order. Opens nothing.
std::vector<InterfaceInfo> listInterfaces();

// --- The driver calls ----------------------------------------------------

// Description of device `index` (flags LIST_BY_INDEX | OPEN_BY_DESCRIPTION)
// of the list `selection` sees (selection/selection.h) into `description`
// (DESCRIPTION_SIZE bytes, NUL-terminated; a longer description is cut, and
// an open by the cut one still opens it). On failure the buffer holds an
// empty string, so that an open by it fails. With an interface selected,
// the list holds that one only. Without `selection`: the default rule.
Status listDevices(const Selection& selection, std::uint32_t index, char* description, std::uint32_t flags);
Status listDevices(std::uint32_t index, char* description, std::uint32_t flags);

// Opens the interface `selection` (or the default rule) names now, when its
// description is `name`. The handle is supervised (supervised_device.h):
// when its interface goes away for good, the selection is looked up again
// every second and the interface it then names is opened in its place.
Handle createFile(const Selection& selection, const char* name, std::uint32_t access, std::uint32_t shareMode,
                  void* security, std::uint32_t creation, std::uint32_t flagsAndAttributes, void* templateFile);
Handle createFile(const char* name, std::uint32_t access, std::uint32_t shareMode,
                  void* security, std::uint32_t creation, std::uint32_t flagsAndAttributes,
                  void* templateFile);

bool getCommState(Handle h, DCB* dcb);
bool setCommState(Handle h, const DCB* dcb);
bool purgeComm(Handle h, std::uint32_t mask);
// Closes at once: a thread blocked on the handle wakes, and the handle's
// supervision (supervised_device.h) is never waited for.
bool closeHandle(Handle h);
bool escapeCommFunction(Handle h, std::uint32_t function);
bool setCommTimeouts(Handle h, const COMMTIMEOUTS* timeouts);
bool setCommMask(Handle h, std::uint32_t mask);
bool waitCommEvent(Handle h, std::uint32_t* event, void* overlapped);
bool clearCommError(Handle h, std::uint32_t* errors, COMSTAT* stat);
Status getQueueStatus(Handle h, std::uint32_t* count);
bool readFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, void* overlapped);
// The line's counts since the open (LineCounters); false on a closed or
// unknown handle, or a device that keeps none.
bool getLineCounters(Handle h, LineCounters* counters);

// Why the last failed createFile on this thread failed, for a diagnostic line.
std::string lastOpenError();
void setLastOpenError(std::string why);

// The handle of a supervised device just opened.
Handle addOpenHandle(std::shared_ptr<Device> device);

// Every whole frame of the interface behind `h` also goes to `tap` (see
// FrameTap), on this interface and on any taken in its place; none stops
// it. With `takesFrames` the tap is the handle's only reader: the frames go
// to it alone (no event, no ready frame, none counted as replaced). False
// for a closed or unknown handle.
bool setFrameTap(Handle h, std::shared_ptr<const FrameTap> tap, bool takesFrames = false);

// How often the handles opened from now on look at their interface, and how
// many looks the backend's fast path has before the selection is looked up
// again (supervised_device.h): 1 s and 2 but in tests.
void setSupervisionTiming(std::chrono::milliseconds tick, int ticksBeforeLookingAgain);

// True while the interface behind `h` is unplugged (or hung up) and no
// interface has been taken in its place yet; false for a closed or unknown
// handle.
bool interfaceGone(Handle h);

}  // namespace d2xx
