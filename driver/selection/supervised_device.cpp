/*
 * Presents one lasting Device to the program while the real device behind it may be lost and
 * replaced. Calls are forwarded to inner_, and the settings it accepts are remembered. A detached
 * thread looks at the device once per tick; when it stays gone, the thread lets it go, asks the
 * resolver for a candidate, opens that, replays the settings and puts it in place. mutex_ guards
 * the state shared by the callers and this thread, but calls into a device are made without it, so
 * that a blocked read cannot hold up a close.
 */
#include "supervised_device.h"

#include <pthread.h>

#include <cstdio>
#include <utility>

namespace d2xx {

namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void say(const std::string& line) { std::fprintf(stderr, "dmx2kvn: %s\n", line.c_str()); }

// The initialisation goes by position, so the sums must stay in the order of LineCounters'
// members.
LineCounters operator+(const LineCounters& a, const LineCounters& b)
{
    return LineCounters{a.breaks + b.breaks, a.framingErrors + b.framingErrors, a.overruns + b.overruns,
                        a.framesDropped + b.framesDropped, a.framesReplaced + b.framesReplaced};
}

// The supervision threads of closed handles still running: one runs on
// until it has finished what it was doing. Waited for when the process
// ends, so that none outlives what it uses.
class Running {
public:
    ~Running() { waitUntilNone(std::chrono::seconds(5)); }
    void started()
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void ended()
    {
        std::lock_guard lock(mutex_);
        --count_;
        // Notified while locked: a waiter, such as the destructor, needs the mutex to return, so
        // none_ cannot be destroyed during this call.
        none_.notify_all();
    }
    bool waitUntilNone(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return none_.wait_for(lock, timeout, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable none_;
    int count_ = 0;
};

Running& running()
{
    // Built at first use; its destructor runs at process exit, where it waits for the remaining
    // threads, though for no more than five seconds.
    static Running r;
    return r;
}

}  // namespace

bool waitForSupervisors(std::chrono::milliseconds timeout) { return running().waitUntilNone(timeout); }

bool hasUsbIdentity(const InterfaceInfo& info) { return !info.busPath.empty() || !info.serial.empty(); }

std::string nameInterface(const InterfaceInfo& info)
{
    std::string name = "\"" + info.description + "\"";
    if (!info.busPath.empty())
        name += " (path " + info.busPath + ")";
    else if (!info.node.empty())
        name += " (" + info.node + ")";
    return name;
}

SupervisedDevice::SupervisedDevice(std::unique_ptr<Device> first, InterfaceInfo info, std::string selectionName,
                                   Resolver resolve, Timing timing, OpenOptions openOptions)
    : selectionName_(std::move(selectionName)),
      resolve_(std::move(resolve)),
      timing_(timing),
      openOptions_(std::move(openOptions)),
      inner_(std::move(first)),
      info_(std::move(info))
{
}

std::shared_ptr<SupervisedDevice> SupervisedDevice::start(std::unique_ptr<Device> first, InterfaceInfo info,
                                                          std::string selectionName, Resolver resolve, Timing timing,
                                                          OpenOptions openOptions)
{
    std::shared_ptr<SupervisedDevice> device(new SupervisedDevice(
        std::move(first), std::move(info), std::move(selectionName), std::move(resolve), timing, std::move(openOptions)));
    // The thread holds the device until it ends, so a close never waits
    // for it; detached, it is counted from the close to its last step.
    std::thread([device]() mutable {
        device->supervise();
        device.reset();  // may be the last hold: the device goes before the count
        running().ended();
    }).detach();
    return device;
}

SupervisedDevice::~SupervisedDevice() = default;  // closed by then: the supervision ends only so

std::shared_ptr<Device> SupervisedDevice::current() const
{
    // The copied pointer keeps the device alive for the caller even if letGo or close empties
    // inner_ meanwhile. It is null while a replacement is awaited.
    std::lock_guard lock(mutex_);
    return inner_;
}

void SupervisedDevice::supervise()
{
    pthread_setname_np(pthread_self(), "dmx-supervisor");
    int goneTicks = 0;
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (wake_.wait_for(lock, timing_.tick, [this] { return closed_; })) return;
        // look takes mutex_ itself and may spend long opening a device, so the lock must be free.
        // The loop condition checks closed_ again afterwards.
        lock.unlock();
        look(goneTicks);
        lock.lock();
    }
}

void SupervisedDevice::look(int& goneTicks)
{
    InterfaceInfo info;
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        device = inner_;
        info = info_;
    }
    if (device) {
        if (!device->gone()) {
            goneTicks = 0;
            return;
        }
        if (!hasUsbIdentity(info)) {
            // The device stays in inner_, so each later tick comes back here; the flag keeps the
            // message to one until another device is taken.
            if (!std::exchange(noIdentitySaid_, true))
                say(nameInterface(info) +
                    " hung up; it has no USB identity, so it is not opened again (its name may now be another "
                    "program's): connect again to use it");
            return;
        }
        // The backend's fast path takes back the very same device; after
        // the grace, the selection decides.
        if (++goneTicks < timing_.ticksBeforeLookingAgain) return;
        letGo();
    }
    std::string why;
    const auto candidate = resolve_(why);
    if (!candidate) {
        const std::string line = "waiting for " + selectionName_ + " (" + firstLine(why) + ")";
        // Said only when the text changes, not at every tick. lastSaid_ needs no lock, as only the
        // supervision thread uses it.
        if (line != lastSaid_) say(line);
        lastSaid_ = line;
        return;
    }
    if (takeInPlace(*candidate)) goneTicks = 0;
}

void SupervisedDevice::letGo()
{
    std::shared_ptr<Device> old;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock before the slow close, so new calls find no device instead of
        // one being closed.
        old = std::move(inner_);
    }
    if (!old) return;
    LineCounters counts;
    // The counts are read before the close and carried over, so the totals go on across a
    // replacement.
    if (old->lineCounters(counts)) {
        std::lock_guard lock(mutex_);
        carried_ = carried_ + counts;
    }
    old->close();
}

bool SupervisedDevice::applySettings(Device& device, const Settings& settings, std::string& why) const
{
    // The DCB goes first because setting it also sets the modem lines; the RTS and DTR escapes
    // made after it are then replayed on top. Settings the program never made are left as the
    // backend opened them.
    if (settings.dcb && !device.setCommState(*settings.dcb)) {
        why = "it refused the DMX line settings";
        return false;
    }
    if (settings.rts) device.escapeCommFunction(*settings.rts);
    if (settings.dtr) device.escapeCommFunction(*settings.dtr);
    if (settings.timeouts) device.setCommTimeouts(*settings.timeouts);
    if (settings.mask) device.setCommMask(*settings.mask);
    device.purgeComm(PURGE_TXABORT | PURGE_RXABORT);
    return true;
}

bool SupervisedDevice::takeInPlace(const Candidate& candidate)
{
    std::string why;
    std::unique_ptr<Device> device = candidate.backend->openInterface(candidate.info, openOptions_, why);
    Settings settings;
    std::shared_ptr<const FrameTap> tap;
    bool tapTakesFrames = false;
    {
        std::lock_guard lock(mutex_);
        settings = settings_;
        tap = tap_;
        tapTakesFrames = tapTakesFrames_;
    }
    // The tap before the purge that ends the settings: every whole frame of
    // the new interface reaches it.
    if (device && tap) device->setFrameTap(tap, tapTakesFrames);
    if (device && !applySettings(*device, settings, why)) {
        device->close();
        device.reset();
    }
    if (!device) {
        const std::string line = "cannot open " + nameInterface(candidate.info) + ": " + firstLine(why);
        if (line != lastSaid_) say(line);
        lastSaid_ = line;
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // close() may have run during the open, and a device put in place after it would never be
        // closed. In that case device stays non-null, which the check below uses. inner_ and info_
        // change together so that look reads a matching pair.
        if (!closed_) {
            inner_ = std::move(device);
            info_ = candidate.info;
        }
    }
    if (device) {  // closed meanwhile
        device->close();
        return false;
    }
    say("receiving from " + nameInterface(candidate.info));
    lastSaid_.clear();
    noIdentitySaid_ = false;
    return true;
}

void SupervisedDevice::close()
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Counted under the same lock, before closed_ is set: the thread ends only after seeing
        // closed_, so its ended() follows this call and the count cannot fall below zero.
        running().started();  // ended by the supervision's last step
        closed_ = true;
        device = std::move(inner_);
    }
    wake_.notify_all();
    if (device) device->close();  // wakes a receiver blocked in a wait or a read
    // The supervision is not waited for: it ends by itself.
}

bool SupervisedDevice::setFrameTap(std::shared_ptr<const FrameTap> tap, bool takesFrames)
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Remembered even while no device is in place, unlike the line settings; takeInPlace hands
        // it to the next one.
        tap_ = tap;
        tapTakesFrames_ = takesFrames;
        device = inner_;
    }
    if (device) device->setFrameTap(std::move(tap), takesFrames);
    return true;
}

bool SupervisedDevice::gone() const
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        device = inner_;
    }
    // A device that was let go counts as gone until its replacement is in place.
    return !device || device->gone();
}

bool SupervisedDevice::getCommState(DCB& dcb)
{
    const auto d = current();
    return d && d->getCommState(dcb);
}

bool SupervisedDevice::setCommState(const DCB& dcb)
{
    const auto d = current();
    // Nothing is recorded unless a device accepted it, so a replacement is given only settings
    // that worked before.
    if (!d || !d->setCommState(dcb)) return false;
    std::lock_guard lock(mutex_);
    settings_.dcb = dcb;
    // The record sets the modem lines: escapes before it no longer count.
    settings_.rts.reset();
    settings_.dtr.reset();
    return true;
}

bool SupervisedDevice::purgeComm(std::uint32_t mask)
{
    const auto d = current();
    return d && d->purgeComm(mask);
}

bool SupervisedDevice::escapeCommFunction(std::uint32_t function)
{
    const auto d = current();
    if (!d || !d->escapeCommFunction(function)) return false;
    std::lock_guard lock(mutex_);
    // The last call of each pair wins: SETRTS followed by CLRRTS leaves CLRRTS to replay. Other
    // functions are passed on but not remembered.
    if (function == SETRTS || function == CLRRTS) settings_.rts = function;
    if (function == SETDTR || function == CLRDTR) settings_.dtr = function;
    return true;
}

bool SupervisedDevice::setCommTimeouts(const COMMTIMEOUTS& timeouts)
{
    const auto d = current();
    if (!d || !d->setCommTimeouts(timeouts)) return false;
    std::lock_guard lock(mutex_);
    settings_.timeouts = timeouts;
    return true;
}

bool SupervisedDevice::setCommMask(std::uint32_t mask)
{
    const auto d = current();
    if (!d || !d->setCommMask(mask)) return false;
    std::lock_guard lock(mutex_);
    settings_.mask = mask;
    return true;
}

bool SupervisedDevice::waitCommEvent(std::uint32_t& event)
{
    // The wait may block, with d holding the device and mutex_ free; close() can therefore get in
    // and wake it by closing the device.
    const auto d = current();
    return d && d->waitCommEvent(event);
}

bool SupervisedDevice::clearCommError(std::uint32_t& errors, COMSTAT* stat)
{
    const auto d = current();
    return d && d->clearCommError(errors, stat);
}

Status SupervisedDevice::getQueueStatus(std::uint32_t& count)
{
    const auto d = current();
    return d ? d->getQueueStatus(count) : IO_ERROR;
}

bool SupervisedDevice::readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read)
{
    const auto d = current();
    return d && d->readFile(buffer, toRead, read);
}

bool SupervisedDevice::lineCounters(LineCounters& counters)
{
    const auto d = current();
    LineCounters now;
    if (d && !d->lineCounters(now)) return false;
    std::lock_guard lock(mutex_);
    // If the lost device counted 3 breaks and the present one 2, the caller sees 5. With no device
    // in place the call still succeeds and gives what was carried over.
    counters = carried_ + now;
    return true;
}

}  // namespace d2xx
