// The device behind every open handle: the interface the selection named
// when it was opened, watched over for as long as the handle is open.
//
// When that interface goes away, its backend may take back the very same
// device at once (the same chip at the same bus path, the same port): the
// fast path, inside the backend. When it has not within a grace of
// `ticksBeforeLookingAgain` ticks, this device closes it and looks the
// selection up again every tick (the resolver: interface_selector.h and
// d2xx.cpp's one lookup, the same as at Connect), until an interface
// matches. That one is opened with the full Connect steps: the backend's
// open (latency timer, probe for a Pro widget), then the line state, modem
// lines, time-outs and event mask last set through this handle, and a purge.
// The receiver and sender carry on: a wait or a read that was blocked on the
// old interface fails (as while it was gone), and the next one is on the
// new interface. So `path:1-1.4` takes a spare plugged into that socket,
// `serial:X` follows its dongle into another socket, a tty: path takes back
// only what it stood for (Selection::resolveAfterLoss: the adapter, or the
// socket of a by-path link), and no other interface is ever touched.
//
// A port with no USB identity (a pseudo-terminal, a built-in UART) that hung
// up is never opened again by this handle: another program's terminal may
// have its name by now. It stays gone until the user connects again.
//
// Each transition is said once on stderr: "waiting for path:1-1.4 (...)",
// "receiving from ...", and for a port with no USB identity that it will
// not be opened again. (The backend says "unplugged" and "back" for its own
// fast path.)
//
// The line counters carry on across interfaces: the counts of the ones let
// go of are added to the new one's, so that they only grow.
//
// Closing never waits for the supervision: close() returns at once (the
// window's Disconnect runs it on the UI thread) even while the supervision
// is opening a replacement, which can take a probe's time or more. The
// supervision then ends by itself: a device it opens after the close is
// closed at once and never used, and its thread holds this device alive
// until it has ended (waitForSupervisors waits for every one of them).
//
// Thread safety: every Device call may come from any thread, close() too
// (it wakes a blocked wait); the supervision runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "d2xx.h"

namespace d2xx {

// An interface the selection names, with the backend that lists it.
struct Candidate {
    std::shared_ptr<Backend> backend;
    InterfaceInfo info;
};

// Looks the selection up now: the one interface it names, or nullopt with
// `why`.
using Resolver = std::function<std::optional<Candidate>(std::string& why)>;

// Whether the interface has something that stays with it across a re-plug
// (a USB bus path or serial number).
bool hasUsbIdentity(const InterfaceInfo& info);

// "\"description\" (path 1-1.4)", for messages.
std::string nameInterface(const InterfaceInfo& info);

class SupervisedDevice : public Device, public std::enable_shared_from_this<SupervisedDevice> {
public:
    struct Timing {
        std::chrono::milliseconds tick{1000};
        int ticksBeforeLookingAgain = 2;  // the backend's fast path has this long
    };

    // Made only through start(): the supervision's thread holds the device.
    static std::shared_ptr<SupervisedDevice> start(std::unique_ptr<Device> first, InterfaceInfo info,
                                                   std::string selectionName, Resolver resolve, Timing timing,
                                                   OpenOptions openOptions = {});
    ~SupervisedDevice() override;
    SupervisedDevice(const SupervisedDevice&) = delete;
    SupervisedDevice& operator=(const SupervisedDevice&) = delete;

    bool getCommState(DCB& dcb) override;
    bool setCommState(const DCB& dcb) override;
    bool purgeComm(std::uint32_t mask) override;
    bool escapeCommFunction(std::uint32_t function) override;
    bool setCommTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool setCommMask(std::uint32_t mask) override;
    bool waitCommEvent(std::uint32_t& event) override;
    bool clearCommError(std::uint32_t& errors, COMSTAT* stat) override;
    Status getQueueStatus(std::uint32_t& count) override;
    bool readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read) override;
    void close() override;
    bool lineCounters(LineCounters& counters) override;
    bool gone() const override;
    // Kept, and set on every interface taken in place of this one.
    bool setFrameTap(std::shared_ptr<const FrameTap> tap, bool takesFrames = false) override;

private:
    SupervisedDevice(std::unique_ptr<Device> first, InterfaceInfo info, std::string selectionName, Resolver resolve,
                     Timing timing, OpenOptions openOptions);

    // What this handle set on its interface, set again on the next one.
    struct Settings {
        std::optional<DCB> dcb;
        std::optional<std::uint32_t> rts, dtr;
        std::optional<COMMTIMEOUTS> timeouts;
        std::optional<std::uint32_t> mask;
    };

    std::shared_ptr<Device> current() const;
    void supervise();
    // One look at the interface: nothing to do, or the next step of taking
    // another in its place.
    void look(int& goneTicks);
    void letGo();
    bool takeInPlace(const Candidate& candidate);
    bool applySettings(Device& device, const Settings& settings, std::string& why) const;

    const std::string selectionName_;
    const Resolver resolve_;
    const Timing timing_;
    const OpenOptions openOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<Device> inner_;  // null while waiting for an interface
    InterfaceInfo info_;             // the interface in use, or last used
    Settings settings_;
    LineCounters carried_;  // the counts of interfaces let go of
    std::shared_ptr<const FrameTap> tap_;
    bool tapTakesFrames_ = false;
    bool closed_ = false;
    std::condition_variable wake_;

    // Supervision thread only.
    std::string lastSaid_;
    bool noIdentitySaid_ = false;
};

// Waits until the supervision of every closed handle has ended (the ones of
// open handles run on), at most `timeout`; false when some had not. The
// process waits so before it exits.
bool waitForSupervisors(std::chrono::milliseconds timeout);

// The timing set by setSupervisionTiming (d2xx.h) for handles opened now.
SupervisedDevice::Timing currentSupervisionTiming();

}  // namespace d2xx
