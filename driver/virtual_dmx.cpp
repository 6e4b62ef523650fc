/*
 * Simulates one DMX serial interface in memory, so that receiving code can run without hardware. A
 * backend lists the interface while it is plugged; opening it creates a fresh frame queue and a
 * device that reads from that queue. The device's calls pass through a shared gate that can refuse
 * them and, in stepped mode, logs them. Data enters the queue either from explicit send calls or,
 * in real-time mode, from a thread that produces pattern frames against the steady clock. Line
 * settings, plug state and the current queue are shared under mutex_, while lineMutex_ serves only
 * the thread's sleep and stop. The thread takes mutex_ itself, so it must never be joined with
 * that lock held.
 */
#include "virtual_dmx.h"

#include <algorithm>
#include <condition_variable>

#include "queue_device.h"

namespace d2xx {

namespace {

constexpr std::uint32_t kDmxBaud = 250000;

// Settings other than 250000 baud 8N2, such as the defaults after an open, make the line deliver
// framing errors instead of frames.
bool isDmxLine(const DCB& dcb)
{
    return dcb.BaudRate == kDmxBaud && dcb.ByteSize == 8 && dcb.Parity == NOPARITY &&
           dcb.StopBits == TWOSTOPBITS;
}

}  // namespace

// The open interface: the receive side answered from its queue (QueueDevice),
// every call recorded and made to fail as the test asks (admit).
class VirtualDmxInterface::OpenDevice : public QueueDevice {
public:
    // The device shares ownership of the interface, so the state it locks and records into
    // outlives it.
    OpenDevice(std::shared_ptr<VirtualDmxInterface> owner, std::shared_ptr<FrameQueue> queue)
        : QueueDevice(std::move(queue)), owner_(std::move(owner)) {}
    ~OpenDevice() override { close(); }

    bool getCommState(DCB& dcb) override
    {
        // record() locks mutex_ itself, so it has to return before the lock below is taken.
        if (!owner_->record(Call::GetCommState, 0)) return false;
        std::lock_guard lock(owner_->mutex_);
        dcb = owner_->dcb_;
        return true;
    }
    bool setCommState(const DCB& dcb) override
    {
        if (!owner_->record(Call::SetCommState, dcb.BaudRate)) return false;
        std::lock_guard lock(owner_->mutex_);
        owner_->dcb_ = dcb;
        return true;
    }
    bool escapeCommFunction(std::uint32_t function) override
    {
        // Only recorded or refused: no line state changes here, whatever the function code.
        return owner_->record(Call::EscapeCommFunction, function);
    }
    bool setCommTimeouts(const COMMTIMEOUTS& timeouts) override
    {
        // The interface's copy changes only once the base class has accepted the timeouts, so a
        // refused call leaves the old values visible.
        if (!QueueDevice::setCommTimeouts(timeouts)) return false;
        std::lock_guard lock(owner_->mutex_);
        owner_->timeouts_ = timeouts;
        return true;
    }
    Status getQueueStatus(std::uint32_t& count) override
    {
        if (QueueDevice::getQueueStatus(count) != OK) return IO_ERROR;
        // Read after the count was taken: the line raises finished_ before the break that makes a
        // frame readable, so this snapshot covers each real-time frame in the count.
        owner_->finishedAtTake_.store(owner_->finished_.load());
        std::lock_guard lock(owner_->mutex_);
        // A forced count replaces the real one even when a forced status makes the call fail.
        if (owner_->forcedCount_) count = *owner_->forcedCount_;
        return owner_->forcedStatus_.value_or(OK);
    }
    void close() override
    {
        // Only the first close acts, so an explicit close followed by the destructor records one
        // CloseHandle and releases the interface once.
        if (closed_.exchange(true)) return;
        owner_->record(Call::CloseHandle, 0);
        queue().close();
        owner_->closeDevice();
    }

private:
    bool admit(ReceiveCall call, std::uint32_t argument) override
    {
        return owner_->record(recorded(call), argument);
    }
    static Call recorded(ReceiveCall call)
    {
        switch (call) {
        case ReceiveCall::SetCommTimeouts: return Call::SetCommTimeouts;
        case ReceiveCall::SetCommMask: return Call::SetCommMask;
        case ReceiveCall::WaitCommEvent: return Call::WaitCommEvent;
        case ReceiveCall::ClearCommError: return Call::ClearCommError;
        case ReceiveCall::GetQueueStatus: return Call::GetQueueStatus;
        case ReceiveCall::ReadFile: return Call::ReadFile;
        case ReceiveCall::PurgeComm: return Call::PurgeComm;
        }
        return Call::PurgeComm;  // not reached: every call is named above
    }

    bool gone() const override
    {
        // A device that was closed on purpose does not count as gone, even if the interface is
        // unplugged.
        std::lock_guard lock(owner_->mutex_);
        return !owner_->plugged_ && !closed_.load();
    }

    std::shared_ptr<VirtualDmxInterface> owner_;
    std::atomic<bool> closed_{false};
};

class VirtualDmxInterface::ListingBackend : public Backend {
public:
    explicit ListingBackend(std::shared_ptr<VirtualDmxInterface> owner) : owner_(std::move(owner)) {}
    std::vector<std::string> descriptions() override
    {
        std::lock_guard lock(owner_->mutex_);
        if (!owner_->plugged_) return {};
        return {owner_->description_};
    }
    std::unique_ptr<Device> open(const std::string& description, std::string& why) override
    {
        // A description that is not ours leaves `why` untouched, unlike an open that is refused.
        if (description != owner_->description_) return nullptr;
        return owner_->open(why);
    }
    std::vector<InterfaceInfo> interfaces() override
    {
        std::vector<InterfaceInfo> list;
        for (auto& description : descriptions()) {
            InterfaceInfo info;
            info.description = std::move(description);
            info.kind = "virtual";
            list.push_back(std::move(info));
        }
        return list;
    }

private:
    std::shared_ptr<VirtualDmxInterface> owner_;
};

std::shared_ptr<VirtualDmxInterface> VirtualDmxInterface::create(Mode mode, int slots, std::string description)
{
    // The object has to be owned by a shared_ptr from the start, because backend() and open() call
    // shared_from_this().
    return std::shared_ptr<VirtualDmxInterface>(new VirtualDmxInterface(mode, slots, std::move(description)));
}

// lineStart_ is the origin of all frame times. It is set once here and not at each open, so frame
// numbers go on rising across a close and reopen.
VirtualDmxInterface::VirtualDmxInterface(Mode mode, int slots, std::string description)
    : mode_(mode),
      slots_(std::clamp(slots, 1, 512)),
      description_(std::move(description)),
      lineStart_(std::chrono::steady_clock::now())
{
    calls_.reserve(64);
}

VirtualDmxInterface::~VirtualDmxInterface() { stopLine(); }

std::shared_ptr<Backend> VirtualDmxInterface::backend()
{
    return std::make_shared<ListingBackend>(shared_from_this());
}

std::chrono::microseconds VirtualDmxInterface::frameDuration(int slots)
{
    // The extra slot is the start code: 512 slots take 513 slot times. Short frames are stretched
    // to the minimum break-to-break time.
    const auto onLine = kBreak + kMarkAfterBreak + kSlotTime * (slots + 1);
    return std::max<std::chrono::microseconds>(onLine, kMinBreakToBreak);
}

std::chrono::steady_clock::time_point VirtualDmxInterface::frameEnd(std::uint64_t frame) const
{
    // Frame 0 ends one period after lineStart_, so frame k ends after k + 1 periods.
    return lineStart_ + frameDuration(slots_) * static_cast<std::int64_t>(frame + 1);
}

namespace {

std::optional<std::uint64_t> frameNumber(std::uint64_t plusOne)
{
    // The counters hold the frame number plus one, which leaves 0 to mean none yet: a stored 5 is
    // frame 4.
    if (plusOne == 0) return std::nullopt;
    return plusOne - 1;
}

}  // namespace

std::optional<std::uint64_t> VirtualDmxInterface::lastFrameFinished() const { return frameNumber(finished_.load()); }

std::optional<std::uint64_t> VirtualDmxInterface::frameFinishedAtLastTake() const
{
    return frameNumber(finishedAtTake_.load());
}

bool VirtualDmxInterface::record(Call call, std::uint32_t argument)
{
    std::lock_guard lock(mutex_);
    // Logged before the verdict, so refused calls appear too. Real-time mode logs nothing, which
    // keeps the list from growing during long runs.
    if (mode_ == Mode::Stepped) calls_.push_back({call, argument});
    // Open and close get past an unplugged interface: open() reports that case with its own
    // reason, and a device must still be able to close.
    if (call != Call::CloseHandle && call != Call::Open && !plugged_) return false;
    auto it = failing_.find(call);
    // A call fails only while its entry is true; one set back to false is admitted again.
    return it == failing_.end() || !it->second;
}

std::unique_ptr<Device> VirtualDmxInterface::open(std::string& why)
{
    if (!record(Call::Open, 0)) {
        why = "the virtual interface refused the open";
        return nullptr;
    }
    std::shared_ptr<FrameQueue> q;
    {
        std::lock_guard lock(mutex_);
        if (!plugged_) {
            why = "the virtual interface is unplugged";
            return nullptr;
        }
        if (open_) {
            why = "the virtual interface is busy (already open)";
            return nullptr;
        }
        // Claimed under the same lock as the checks above, so of two simultaneous opens only one
        // succeeds.
        open_ = true;
        dcb_ = DCB{};  // every open starts from the driver's defaults: 9600 8N1
        timeouts_ = COMMTIMEOUTS{};
        queue_ = std::make_shared<FrameQueue>();
        q = queue_;
    }
    // Started after mutex_ is released and queue_ is set: the thread fetches the queue under that
    // mutex and quits if there is none.
    if (mode_ == Mode::RealTime) startLine();
    return std::make_unique<OpenDevice>(shared_from_this(), q);
}

void VirtualDmxInterface::closeDevice()
{
    // Must come before the lock: the line thread takes mutex_ to check the settings, so joining it
    // with the mutex held could deadlock.
    if (mode_ == Mode::RealTime) stopLine();
    std::lock_guard lock(mutex_);
    // The queue's drop count goes away with it, so it is added to the running total first.
    if (queue_) droppedBefore_ += queue_->framesDropped();
    open_ = false;
    queue_.reset();
}

std::shared_ptr<FrameQueue> VirtualDmxInterface::queue() const
{
    std::lock_guard lock(mutex_);
    // The caller gets its own reference, so a close in another thread cannot destroy the queue
    // while it is in use.
    return queue_;
}

// --- Stepped line ----------------------------------------------------------

void VirtualDmxInterface::sendFrame(std::uint8_t startCode, std::span<const std::uint8_t> slots)
{
    auto q = queue();
    if (!q) return;
    // With wrong line settings the receiver sees a framing error, and the frame is not counted as
    // sent.
    if (!lineCarriesDmx()) {
        sendLineError(CE_FRAME);
        return;
    }
    // The closing break of one frame also opens the next, so a break is sent first only when the
    // queue is not already in frame sync.
    if (!q->inFrameSync()) q->receiveBreak();
    q->receiveBytes(&startCode, 1);
    q->receiveBytes(slots.data(), slots.size());
    q->receiveBreak();
    framesSent_.fetch_add(1);
}

void VirtualDmxInterface::sendPatternFrame(std::uint64_t frame)
{
    std::vector<std::uint8_t> slots(static_cast<std::size_t>(slots_));
    for (int i = 1; i <= slots_; ++i) slots[static_cast<std::size_t>(i - 1)] = patternSlot(i, frame);
    sendFrame(0, slots);
}

void VirtualDmxInterface::sendBreak()
{
    if (auto q = queue()) q->receiveBreak();
}

void VirtualDmxInterface::sendBytes(std::span<const std::uint8_t> bytes)
{
    if (auto q = queue()) q->receiveBytes(bytes.data(), bytes.size());
}

void VirtualDmxInterface::sendLineError(std::uint32_t errorBits)
{
    if (auto q = queue()) q->receiveLineError(errorBits);
}

// --- Real-time line ----------------------------------------------------------

// Sleeps to an absolute deadline on the monotonic clock (so the line keeps
// its rate whatever each wake-up costs); a close of the interface ends the
// sleep at once. False when the line is to stop.
bool VirtualDmxInterface::lineSleepUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(lineMutex_);
    // The predicate also catches a stop made before the wait began. A deadline already past
    // returns at once, so a late line catches up.
    lineWake_.wait_until(lock, deadline, [&] { return !lineRunning_.load(); });
    return lineRunning_.load();
}

void VirtualDmxInterface::startLine()
{
    // Assigning to a std::thread that is still joinable would terminate the program, so an earlier
    // run is joined first.
    stopLine();
    // Set before the thread exists, or runLine() could find it false and end at once.
    lineRunning_.store(true);
    line_ = std::thread([this] { runLine(); });
}

void VirtualDmxInterface::stopLine()
{
    {
        // Changing the flag under lineMutex_ keeps it from falling between the sleeper's check and
        // its wait, where the notification would be lost.
        std::lock_guard lock(lineMutex_);
        lineRunning_.store(false);
    }
    lineWake_.notify_all();
    // A thread cannot join itself, so a stop made from the line thread only clears the flag.
    if (line_.joinable() && line_.get_id() != std::this_thread::get_id()) line_.join();
}

// Each frame's bytes reach the queue when its closing break begins: the
// receiver only looks at a frame once its break has arrived, so delivering
// the bytes earlier would change nothing it can see, and one wake-up per
// frame keeps the simulation cheap.
void VirtualDmxInterface::runLine()
{
    const auto period = frameDuration(slots_);
    auto q = queue();
    if (!q) return;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(slots_) + 1);
    // The shifts below would turn a zero state into zero for ever, so the seed must not be 0.
    std::uint32_t garbage = 0x2545F491u;

    auto now = std::chrono::steady_clock::now();
    // Joins at the next frame boundary: opened 2.5 periods after lineStart_, k is 3 and the line
    // sleeps until frame 3 begins.
    std::uint64_t k = static_cast<std::uint64_t>((now - lineStart_) / period) + 1;
    if (!lineSleepUntil(lineStart_ + period * static_cast<std::int64_t>(k))) return;
    if (lineCarriesDmx()) q->receiveBreak();  // the break that opens frame k

    while (lineRunning_.load(std::memory_order_relaxed)) {
        if (!lineSleepUntil(frameEnd(k))) break;
        if (lineCarriesDmx()) {
            frame[0] = 0;
            for (int i = 1; i <= slots_; ++i) frame[static_cast<std::size_t>(i)] = patternSlot(i, k);
            q->receiveBytes(frame.data(), frame.size());
            // Counted before its break makes it readable: no reader can hold
            // a frame newer than lastFrameFinished().
            finished_.store(k + 1);
            q->receiveBreak();
            framesSent_.fetch_add(1, std::memory_order_relaxed);
        } else {
            // Bytes received under wrong settings are imitated by a pseudo-random sequence that is
            // the same for each run of the line.
            for (auto& b : frame) {
                garbage ^= garbage << 13;
                garbage ^= garbage >> 17;
                garbage ^= garbage << 5;
                b = static_cast<std::uint8_t>(garbage);
            }
            q->receiveBytes(frame.data(), frame.size());
            q->receiveLineError(CE_FRAME);
        }
        // Frame numbers follow time, so k advances past garbage too, while finished_ stays at the
        // last good frame.
        ++k;
    }
}

// --- Faults and observations -------------------------------------------------

void VirtualDmxInterface::failCall(Call call, bool fail)
{
    std::lock_guard lock(mutex_);
    failing_[call] = fail;
}

void VirtualDmxInterface::forceQueueCount(std::optional<std::uint32_t> count)
{
    std::lock_guard lock(mutex_);
    forcedCount_ = count;
}

void VirtualDmxInterface::forceQueueStatus(std::optional<Status> status)
{
    std::lock_guard lock(mutex_);
    forcedStatus_ = status;
}

void VirtualDmxInterface::unplug()
{
    std::shared_ptr<FrameQueue> q;
    {
        std::lock_guard lock(mutex_);
        plugged_ = false;
        q = queue_;
    }
    // The queue is failed after mutex_ is released. open_ stays set, so the device still has to be
    // closed.
    if (q) q->setFailed(true);
}

void VirtualDmxInterface::replug()
{
    std::lock_guard lock(mutex_);
    // A queue failed by unplug() is not revived; after a close, the next open gets a new one.
    plugged_ = true;
}

bool VirtualDmxInterface::isOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

DCB VirtualDmxInterface::lineState() const
{
    std::lock_guard lock(mutex_);
    return dcb_;
}

COMMTIMEOUTS VirtualDmxInterface::timeouts() const
{
    std::lock_guard lock(mutex_);
    return timeouts_;
}

std::vector<VirtualDmxInterface::CallRecord> VirtualDmxInterface::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

void VirtualDmxInterface::clearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::size_t VirtualDmxInterface::callCount(Call call, std::optional<std::uint32_t> argument) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& r) {
        // Without an argument, each record of the call counts. In real-time mode the result is 0,
        // as nothing is logged.
        return r.call == call && (!argument || r.argument == *argument);
    }));
}

bool VirtualDmxInterface::lineCarriesDmx() const
{
    std::lock_guard lock(mutex_);
    return isDmxLine(dcb_);
}

std::uint64_t VirtualDmxInterface::framesDropped() const
{
    std::lock_guard lock(mutex_);
    // Earlier opens plus the current one: 3 dropped before and 2 now give 5.
    return droppedBefore_ + (queue_ ? queue_->framesDropped() : 0);
}

void registerSimulatedInterface(int slots)
{
    static std::shared_ptr<VirtualDmxInterface> simulated;
    // A second call replaces this reference; the former interface lives on for as long as its
    // backend or an open device holds it.
    simulated = VirtualDmxInterface::create(VirtualDmxInterface::Mode::RealTime, slots);
    registerBackend(simulated->backend());
}

}  // namespace d2xx
