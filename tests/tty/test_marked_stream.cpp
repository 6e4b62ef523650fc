// The PARMRK stream parser (driver/tty/marked_stream.h): a table of marked
// streams, each fed whole and split at every position, and the parser
// feeding a receive queue read the way the receiver reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_steps.h"
#include "frame_queue.h"
#include "gtest_bytes.h"
#include "marked_stream.h"

using namespace d2xx;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The events a stream gives, as text: bytes in hex runs, "B" a break, "E" a
// framing error. Adjacent byte runs are merged, so that the split of the
// reads does not show.
class Recorder : public tty::MarkedStreamSink {
public:
    void lineBytes(const std::uint8_t* data, std::size_t count) override
    {
        if (!inRun_) events_ += events_.empty() ? "" : " ";
        if (!inRun_) events_ += "[";
        char hex[4];
        for (std::size_t i = 0; i < count; ++i) {
            std::snprintf(hex, sizeof hex, "%s%02x", (inRun_ || i > 0) ? " " : "", static_cast<unsigned>(data[i]));
            events_ += hex;
            inRun_ = true;
        }
    }
    void lineBreak() override { event("B"); }
    void lineError(std::uint32_t ceBits) override { event(ceBits == CE_FRAME ? "E" : "E?"); }
    std::string events() const { return events_ + (inRun_ ? "]" : ""); }

private:
    void event(const char* what)
    {
        if (inRun_) events_ += "]";
        inRun_ = false;
        events_ += events_.empty() ? "" : " ";
        events_ += what;
    }
    std::string events_;
    bool inRun_ = false;
};

struct MarkedCase {
    const char* name;
    Bytes stream;
    const char* events;
};

std::ostream& operator<<(std::ostream& out, const MarkedCase& c) { return out << c.name; }

const MarkedCase kMarkedCases[] = {
    {"plain_bytes", {0x00, 0x01, 0xfe}, "[00 01 fe]"},
    {"break_then_frame", {0xff, 0x00, 0x00, 0x00, 0x10, 0x20}, "B [00 10 20]"},
    {"doubled_ff_is_one_data_byte", {0x01, 0xff, 0xff, 0x02}, "[01 ff 02]"},
    {"slots_of_ff_after_break", {0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}, "B [00 ff ff]"},
    {"error_byte_is_data_then_error", {0x05, 0xff, 0x00, 0x41, 0x06}, "[05 41] E [06]"},
    {"error_byte_ff", {0xff, 0x00, 0xff}, "[ff] E"},
    {"two_breaks_back_to_back", {0xff, 0x00, 0x00, 0xff, 0x00, 0x00}, "B B"},
    {"break_right_after_ff_data", {0xff, 0xff, 0xff, 0x00, 0x00}, "[ff] B"},
    // Unmarked 0xFF (bytes from before PARMRK was set): taken as data, the
    // next byte read afresh.
    {"lone_ff_before_plain_byte", {0xff, 0x41, 0x42}, "[ff 41 42]"},
    {"lone_ff_before_a_break", {0xff, 0x7f, 0xff, 0x00, 0x00, 0x01}, "[ff 7f] B [01]"},
    {"odd_run_of_ff", {0xff, 0xff, 0xff, 0x01}, "[ff ff 01]"},
    // A mark cut off at the end of the stream gives nothing yet.
    {"trailing_mark", {0x01, 0xff}, "[01]"},
    {"trailing_mark_nul", {0x01, 0xff, 0x00}, "[01]"},
    {"all_nul_is_data", {0x00, 0x00, 0x00}, "[00 00 00]"},
};

class MarkedStreamTable : public ::testing::TestWithParam<MarkedCase> {};

TEST_P(MarkedStreamTable, GivesTheSameEventsWholeAndSplitAnywhere)
{
    const MarkedCase& c = GetParam();
    {
        tty::MarkedStream parser;
        Recorder whole;
        parser.feed(c.stream, whole);
        EXPECT_EQ(whole.events(), c.events) << "fed whole";
    }
    // Every split into two reads, and one byte per read.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
        tty::MarkedStream parser;
        Recorder split;
        parser.feed(std::span<const std::uint8_t>(c.stream).first(cut), split);
        parser.feed(std::span<const std::uint8_t>(c.stream).subspan(cut), split);
        EXPECT_EQ(split.events(), c.events) << "split at " << cut;
    }
    tty::MarkedStream parser;
    Recorder bytewise;
    for (const std::uint8_t b : c.stream) parser.feed(std::span<const std::uint8_t>(&b, 1), bytewise);
    EXPECT_EQ(bytewise.events(), c.events) << "one byte per read";
}

INSTANTIATE_TEST_SUITE_P(Streams, MarkedStreamTable, ::testing::ValuesIn(kMarkedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MarkedStream, ResetForgetsAHalfMark)
{
    tty::MarkedStream parser;
    Recorder r;
    const Bytes first{0x01, 0xff, 0x00};
    const Bytes second{0x00, 0x02};
    parser.feed(first, r);
    parser.reset();
    parser.feed(second, r);
    EXPECT_EQ(r.events(), "[01 00 02]");  // no break made of two reads around a flush
}

// Marked frames into the receive queue, cut inside marks, with the
// receiver's pass after every read: the frames come out exact, a 0xFF slot
// single, and the frame with a byte marked as received with an error is
// dropped at its break, never read.
TEST(MarkedStream, FeedsTheQueueFrameForFrame)
{
    FrameQueue queue;
    queue.setEventMask(EV_ERR);
    queue.setReadTimeouts({FrameQueue::kReadIntervalReturnAtOnce, 0, 0, 0, 0});
    tty::MarkedStream parser;
    tty::FrameQueueSink sink(queue);

    const Bytes stream{0x33, 0x44,                          // mid-frame: dropped at the first break
                       0xff, 0x00, 0x00, 0x00, 0x10,        // frame 1
                       0xff, 0x00, 0x00, 0x00, 0xff, 0xff,  // frame 2: 00 ff
                       0xff, 0x00, 0x41, 0x02,              //   41 (framing error) 02
                       0xff, 0x00, 0x00, 0x00, 0xff, 0xff,  // frame 3: 00 ff
                       0x03,                                //   03
                       0xff, 0x00, 0x00};                   // the break that closes it
    std::vector<Bytes> read;
    std::size_t from = 0;
    for (const std::size_t cut : {3u, 12u, 14u, 18u, 22u, 25u, 27u}) {
        parser.feed(std::span<const std::uint8_t>(stream).subspan(from, cut - from), sink);
        from = cut;
        while (queue.eventPending()) {
            const auto pass = drivertest::readLikeReceiver(queue);
            if (!pass.bytes.empty()) read.push_back(pass.bytes);
        }
    }

    std::vector<std::string> frames;
    for (const Bytes& frame : read) frames.push_back(drivertest::hex(frame));
    EXPECT_EQ(frames, (std::vector<std::string>{"[2] 00 10", "[3] 00 ff 03"}));
    EXPECT_EQ(queue.counters().breaks, 4u);
    EXPECT_EQ(queue.counters().framingErrors, 1u);
    EXPECT_EQ(queue.framesDropped(), 1u);  // frame 2
}

}  // namespace
