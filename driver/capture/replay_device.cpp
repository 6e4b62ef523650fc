#include "replay_device.h"

#include <pthread.h>

#include <cstdio>

#include "capture_reader.h"
#include "replay_feed.h"

namespace d2xx::capture {

namespace {

// How long the end of a capture played at its own timing waits for the
// receiver to read the frames still in the queue: far longer than a
// receiver takes to come back to its queue, short enough that a replay no
// one reads still ends.
constexpr auto kLastFramesReadWithin = std::chrono::seconds(1);

}  // namespace

ReplayDevice::ReplayDevice(ReplayRequest request, CapturedDevice device) : request_(std::move(request)), device_(device) {}

ReplayDevice::~ReplayDevice() { close(); }

bool ReplayDevice::getCommState(DCB& dcb)
{
    std::lock_guard lock(mutex_);
    dcb = dcb_;
    return usable();
}

bool ReplayDevice::setCommState(const DCB& dcb)
{
    std::lock_guard lock(mutex_);
    dcb_ = dcb;
    return usable();
}

bool ReplayDevice::escapeCommFunction(std::uint32_t /*function*/) { return usable(); }

bool ReplayDevice::admit(ReceiveCall call, std::uint32_t argument)
{
    if (call == ReceiveCall::WaitCommEvent && !closed_.load()) {
        std::call_once(started_, [this] {
            std::lock_guard lock(mutex_);
            if (!closed_.load()) player_ = std::thread([this] { play(); });
        });
    }
    return QueueDevice::admit(call, argument);
}

void ReplayDevice::close()
{
    {
        std::lock_guard lock(mutex_);
        if (closed_.exchange(true)) return;
    }
    closing_.notify_all();
    queue().close();  // wakes the receiver, and the player waiting for it
    std::thread player;
    {
        std::lock_guard lock(mutex_);
        player = std::move(player_);
    }
    if (player.joinable()) player.join();
}

void ReplayDevice::say(const std::string& what) const
{
    std::fprintf(stderr, "dmx2kvn: replay of %s: %s\n", request_.file.c_str(), what.c_str());
}

bool ReplayDevice::waitUntil(std::chrono::steady_clock::time_point due)
{
    std::unique_lock lock(mutex_);
    return !closing_.wait_until(lock, due, [this] { return closed_.load(); });
}

void ReplayDevice::play()
{
    pthread_setname_np(pthread_self(), "replay");
    for (bool again = false;; again = true) {
        const bool played = playOnce(again);
        // The frames the capture holds are read before it ends or starts
        // again: played as fast as the receiver reads, it reads the last
        // frame too; at the capture's timing, the last frame (whose closing
        // break or message may be the capture's last record) is waited for,
        // but not for ever when nobody reads.
        if (request_.fast)
            queue().waitUntilFramesRead();
        else
            queue().waitUntilFramesRead(kLastFramesReadWithin);
        if (!played || !request_.loop || closed_.load()) break;
    }
    if (closed_.load()) return;
    gone_.store(true);
    queue().setFailed(true);
    say("the capture has ended; the interface is gone");
}

bool ReplayDevice::playOnce(bool again)
{
    CaptureReader reader;
    std::string error;
    if (!reader.open(request_.file, error)) {
        say(error);
        return false;
    }
    std::function<void()> waitForReader;
    if (request_.fast) waitForReader = [this] { queue().waitUntilFramesRead(); };
    ReplayFeed feed(device_, queue(), waitForReader);
    if (again) feed.restart();
    UrbEvent event;
    std::optional<std::chrono::microseconds> first;
    const auto start = std::chrono::steady_clock::now();
    while (!closed_.load() && reader.next(event)) {
        if (event.device != device_.device) continue;
        if (!request_.fast) {
            if (!first) first = event.time;
            // A clock stepped back in the capture plays at once.
            const auto offset = std::max(event.time - *first, std::chrono::microseconds(0));
            if (!waitUntil(start + offset)) return false;
        }
        feed.event(event);
    }
    if (!again) {
        if (reader.skippedTotal() != 0) {
            std::string counts;
            for (const auto& [verdict, count] : reader.skipped())
                counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + verdictName(verdict);
            say("skipped " + std::to_string(reader.skippedTotal()) + " records (" + counts + ")");
        }
        if (!reader.truncated().empty()) say("the file ends in the middle of a record: " + reader.truncated());
    }
    return !closed_.load();
}

}  // namespace d2xx::capture
