// libFuzzer target: a serial port's PARMRK stream through the marked-stream
// parser (driver/tty/marked_stream.h) into the receive queue.
//
// Input: byte 0 seeds how the rest is cut into reads; the rest is the
// stream as read from the port. Checked:
//  * the events do not depend on how the stream is cut into reads (whole,
//    and cut by the seed, mid-mark included);
//  * never more data bytes out than came in, one break per three bytes at
//    most;
//  * the events, written back as a marked stream (0xFF doubled, a break as
//    \377\0\0, an error byte as \377\0x), parse to the same events;
//  * the queue fed with them counts the same breaks and framing errors, and
//    a pass of the receiver never reads more than the queue's capacity;
//  * the frame it reads is the newest one the stream closes that holds no
//    error byte (nor outgrew the queue): a frame with a byte received with
//    an error is never read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "d2xx.h"
#include "frame_queue.h"
#include "marked_stream.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "marked_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(condition)                                     \
    do {                                                     \
        if (!(condition)) fail("check failed: " #condition); \
    } while (false)

struct Event {
    enum Kind : std::uint8_t { Data, Break, ErrorByte } kind;
    std::uint8_t value;
    bool operator==(const Event&) const = default;
};

// One event per byte; an error turns the byte before it into an error byte
// (the parser reports the error right after the byte it came with).
class Recorder : public d2xx::tty::MarkedStreamSink {
public:
    std::vector<Event> events;
    void lineBytes(const std::uint8_t* data, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i) events.push_back({Event::Data, data[i]});
    }
    void lineBreak() override { events.push_back({Event::Break, 0}); }
    void lineError(std::uint32_t ceBits) override
    {
        CHECK(ceBits == d2xx::CE_FRAME);
        CHECK(!events.empty() && events.back().kind == Event::Data);
        events.back().kind = Event::ErrorByte;
    }
};

std::vector<std::uint8_t> encode(const std::vector<Event>& events)
{
    std::vector<std::uint8_t> out;
    for (const Event& e : events) {
        switch (e.kind) {
        case Event::Data:
            out.push_back(e.value);
            if (e.value == 0xFF) out.push_back(0xFF);
            break;
        case Event::Break: out.insert(out.end(), {0xFF, 0x00, 0x00}); break;
        case Event::ErrorByte: out.insert(out.end(), {0xFF, 0x00, e.value}); break;
        }
    }
    return out;
}

std::vector<Event> parseWhole(std::span<const std::uint8_t> stream)
{
    d2xx::tty::MarkedStream parser;
    Recorder r;
    parser.feed(stream, r);
    return r.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    const std::vector<Event> whole = parseWhole(stream);

    d2xx::tty::MarkedStream parser;
    Recorder cut;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 7);
        parser.feed(stream.subspan(at, n), cut);
        at += n;
    }
    CHECK(cut.events == whole);

    std::size_t dataBytes = 0, breaks = 0, errorBytes = 0;
    for (const Event& e : whole) {
        dataBytes += e.kind != Event::Break ? 1 : 0;
        breaks += e.kind == Event::Break ? 1 : 0;
        errorBytes += e.kind == Event::ErrorByte ? 1 : 0;
        CHECK(e.kind != Event::ErrorByte || e.value != 0);
    }
    CHECK(dataBytes <= stream.size());
    CHECK(breaks * 3 <= stream.size());
    CHECK(parser.breaks() == breaks && parser.errorBytes() == errorBytes);

    CHECK(parseWhole(encode(whole)) == whole);

    constexpr std::size_t kCapacity = 1024;
    d2xx::FrameQueue queue(kCapacity);
    queue.setEventMask(d2xx::EV_ERR);
    queue.setReadTimeouts({d2xx::FrameQueue::kReadIntervalReturnAtOnce, 0, 0, 0, 0});
    d2xx::tty::FrameQueueSink sink(queue);
    d2xx::tty::MarkedStream intoQueue;
    intoQueue.feed(stream, sink);
    CHECK(queue.counters().breaks == breaks);
    CHECK(queue.counters().framingErrors == errorBytes);
    const std::uint32_t count = queue.queueStatus();
    CHECK(count <= kCapacity);
    std::vector<std::uint8_t> frame(kCapacity + 1);
    std::uint32_t read = 0;
    queue.read(frame.data(), static_cast<std::uint32_t>(frame.size()), read);
    CHECK(read == count);

    std::optional<std::vector<std::uint8_t>> newest;
    std::vector<std::uint8_t> open;
    bool inSync = false, badSlot = false;
    for (const Event& e : whole) {
        if (e.kind == Event::Break) {
            if (inSync && !open.empty() && !badSlot && open.size() <= kCapacity) newest = open;
            open.clear();
            inSync = true;
            badSlot = false;
        } else {
            open.push_back(e.value);
            badSlot = badSlot || e.kind == Event::ErrorByte;
        }
    }
    CHECK(read == (newest ? newest->size() : 0));
    CHECK(!newest || std::equal(newest->begin(), newest->end(), frame.begin()));
    return 0;
}
