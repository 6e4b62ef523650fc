/*
 * Turns each start code 0 frame into one array of 512 levels and hands it to the KVN sender, then
 * to each level output, under the same lock stop() takes. Frames of other start codes touch only
 * the counters and the last-frame record. Between frames a timer drives service(), using due() to
 * learn the earliest time a sender asks for.
 */
#include "frame_fan_out.h"

#include <algorithm>

#include "artpoll_listener.h"
#include "level_output.h"

namespace {
constexpr std::uint8_t kLevelsStartCode = 0x00;
}

FrameFanOut::FrameFanOut(std::shared_ptr<KvnFrameSender> kvn, StandardOutputs outputs)
    : kvn_(std::move(kvn)), outputs_(std::move(outputs)), levelOutputs_(outputs_.levelOutputs())
{
}

void FrameFanOut::frame(const std::uint8_t* data, std::size_t length)
{
    if (length == 0) return;
    const auto now = Clock::now();
    lastFrameAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // Length and start code share one atomic so that a reader never pairs values of two frames:
    // 513 bytes with start code 0 pack to 513 << 8 = 131328.
    lastFrame_.store(static_cast<std::uint32_t>(length) << 8 | data[0], std::memory_order_relaxed);
    if (data[0] == kLevelsStartCode) {
        const std::size_t slots = std::min(length - 1, levels_.size());
        levelsCopy.store(data + 1, slots);
        std::lock_guard lock(lineMutex_);
        // After stop() a frame still updates levelsCopy and the counters, but reaches no output.
        if (!stopped_) {
            std::copy_n(data + 1, slots, levels_.begin());
            if (kvn_) kvn_->frame(levels_, now);
            for (const auto& output : levelOutputs_) output->sendFrame(levels_, now);
        }
        levelFrames_.fetch_add(1, std::memory_order_relaxed);
    } else {
        otherStartCodes_.fetch_add(1, std::memory_order_relaxed);
    }
    framesTapped_.fetch_add(1, std::memory_order_relaxed);
}

void FrameFanOut::service(Clock::time_point now)
{
    if (kvn_) kvn_->service(now);
    for (const auto& output : levelOutputs_) output->service(now);
    // due() leaves the listener out, so pending polls wait for whatever pass comes next.
    if (outputs_.artpoll) outputs_.artpoll->drain(now);
}

std::optional<FrameFanOut::Clock::time_point> FrameFanOut::due() const
{
    std::optional<Clock::time_point> soonest;
    const auto consider = [&](std::optional<Clock::time_point> t) {
        if (t && (!soonest || *t < *soonest)) soonest = t;
    };
    if (kvn_) consider(kvn_->due());
    for (const auto& output : levelOutputs_) consider(output->due());
    return soonest;
}

void FrameFanOut::stop()
{
    std::lock_guard lock(lineMutex_);
    stopped_ = true;
    if (kvn_) kvn_->disarm();
    for (const auto& output : levelOutputs_) output->stop();
}

bool FrameFanOut::receivingDmx() const
{
    const auto last = lastFrameAt_.load(std::memory_order_relaxed);
    return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) < kReceivingWindow;
}
