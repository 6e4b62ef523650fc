// libFuzzer target: a whole capture file, as a user would send it, through
// libpcap, the pure step from records to URB events, the choice of the DMX
// interface in it, and the replay's parsers into the receive queue, read
// the way the receiver reads after every event.
//
// Checked: nothing crashes, loops or grows without bound; every event's
// data fits in its record; a chosen device is one the capture holds events
// of; every frame the receiver reads is at most a start code and 512 slots.
// Errors are one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "capture_survey.h"
#include "driver_steps.h"
#include "frame_queue.h"
#include "replay_feed.h"

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

bool oneLine(const std::string& text) { return text.find('\n') == std::string::npos; }

// The capture in `data` read from the start; false with `error`.
bool openCapture(const std::uint8_t* data, std::size_t size, d2xx::capture::CaptureReader& reader, std::string& error)
{
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) return false;
    return reader.open(file, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    using namespace d2xx::capture;
    std::string error;
    CaptureSurvey survey;
    std::set<BusAddress> seen;
    {
        CaptureReader reader;
        if (!openCapture(data, size, reader, error)) {
            check(oneLine(error));
            return 0;
        }
        UrbEvent event;
        while (reader.next(event)) {
            check(event.data.size() <= size);
            seen.insert(event.device);
            survey.add(event);
        }
    }
    const auto chosen = survey.choose(std::nullopt, error);
    if (!chosen) {
        check(oneLine(error));
        return 0;
    }
    check(seen.count(chosen->device) == 1);

    d2xx::FrameQueue queue;
    queue.setEventMask(d2xx::EV_ERR);
    d2xx::COMMTIMEOUTS atOnce;  // reads never wait: this thread is the line too
    atOnce.ReadIntervalTimeout = d2xx::FrameQueue::kReadIntervalReturnAtOnce;
    queue.setReadTimeouts(atOnce);
    ReplayFeed feed(*chosen, queue);
    CaptureReader reader;
    check(openCapture(data, size, reader, error));
    UrbEvent event;
    while (reader.next(event)) {
        feed.event(event);
        while (queue.eventPending()) {
            const auto frame = drivertest::readLikeReceiver(queue);
            check(frame.bytes.size() <= 513);
        }
    }
    return 0;
}
