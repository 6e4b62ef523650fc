/*
 * Splits the bytes of each read into data, breaks and line errors with a three-state machine, and
 * hands them to a sink in line order; FrameQueueSink passes them straight on to the queue. The
 * state outlives a call, so chunks must be fed in the order they were read.
 */
#include "marked_stream.h"

#include "d2xx.h"
#include "frame_queue.h"

namespace d2xx::tty {

void FrameQueueSink::lineBytes(const std::uint8_t* data, std::size_t count) { queue_.receiveBytes(data, count); }
void FrameQueueSink::lineBreak() { queue_.receiveBreak(); }
void FrameQueueSink::lineError(std::uint32_t ceBits) { queue_.receiveLineError(ceBits); }

void MarkedStream::feed(std::span<const std::uint8_t> bytes, MarkedStreamSink& sink)
{
    static constexpr std::uint8_t kDataMark = kMark;
    std::size_t i = 0;
    while (i < bytes.size()) {
        switch (state_) {
        case State::Plain: {
            // A run of plain bytes up to the next mark goes out in one call.
            std::size_t end = i;
            while (end < bytes.size() && bytes[end] != kMark) ++end;
            if (end > i) sink.lineBytes(bytes.data() + i, end - i);
            if (end < bytes.size()) state_ = State::AfterMark;
            // Steps over the mark. With no mark found, this is one past the size, which still ends
            // the loop.
            i = end + 1;
            break;
        }
        case State::AfterMark: {
            const std::uint8_t b = bytes[i];
            if (b == kMark) {
                sink.lineBytes(&kDataMark, 1);
                state_ = State::Plain;
                ++i;
            } else if (b == 0x00) {
                state_ = State::AfterMarkNul;
                ++i;
            } else {
                // Unmarked 0xFF: take it as data, read this byte afresh.
                ++resyncs_;
                // The index stays put, so FF 41 gives FF here and then 41 in the next pass, as
                // plain data.
                sink.lineBytes(&kDataMark, 1);
                state_ = State::Plain;
            }
            break;
        }
        case State::AfterMarkNul: {
            // Whatever follows FF 00 is consumed here, even another FF: FF 00 FF is one bad byte
            // FF, not the start of a new mark.
            const std::uint8_t b = bytes[i++];
            state_ = State::Plain;
            if (b == 0x00) {
                ++breaks_;
                sink.lineBreak();
            } else {
                ++errorBytes_;
                sink.lineBytes(&b, 1);
                sink.lineError(CE_FRAME);
            }
            break;
        }
        }
    }
}

}  // namespace d2xx::tty
