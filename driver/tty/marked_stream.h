// The byte stream of a kernel serial port read with PARMRK, turned into line
// events.
//
// With PARMRK set (and ISTRIP, IGNBRK, BRKINT, IGNPAR off) the tty layer
// marks what the UART reports in the bytes it hands us:
//
//   \377 \377      a data byte 0xFF (every 0xFF on the line is doubled)
//   \377 \0 \0     a break
//   \377 \0 x      a byte x (x != 0) received with a framing or parity error
//
// A break is passed on as a break; a marked byte is passed on as data, with
// CE_FRAME reported after it (the tty layer does not tell framing from
// parity errors), as the FTDI packet parser passes on a byte that came with
// FE but no break. It is no level anyone sent: the receive queue drops the
// frame that holds it (frame_queue.h, Bad slots) and counts the error.
//
// Resynchronising: a correct stream never has \377 followed by anything but
// \377 or \0. It happens only when bytes arrived before PARMRK was set (the
// port was opened mid-frame) or a driver hands up unmarked bytes. Then the
// \377 is taken as a plain data byte 0xFF and the byte after it is read
// afresh (it may itself begin a mark). Nothing is ever dropped silently: a
// wrong guess shifts at most the one frame it is in, and the next break puts
// the queue back in frame sync.
//
// Marks may be split across reads at any position: the parser keeps its
// state between feed() calls.
//
// MarkedStream is pure (no I/O, no clock, no locks).
// Thread safety: one object per reader thread; not safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace d2xx {

class FrameQueue;

namespace tty {

// Where parsed line events go.
class MarkedStreamSink {
public:
    virtual ~MarkedStreamSink() = default;
    virtual void lineBytes(const std::uint8_t* data, std::size_t count) = 0;
    virtual void lineBreak() = 0;
    virtual void lineError(std::uint32_t ceBits) = 0;  // CE_FRAME here
};

// A sink that feeds a FrameQueue (receiveBytes, receiveBreak,
// receiveLineError).
class FrameQueueSink : public MarkedStreamSink {
public:
    explicit FrameQueueSink(FrameQueue& queue) : queue_(queue) {}
    void lineBytes(const std::uint8_t* data, std::size_t count) override;
    void lineBreak() override;
    void lineError(std::uint32_t ceBits) override;

private:
    FrameQueue& queue_;
};

inline constexpr std::uint8_t kMark = 0xFF;

class MarkedStream {
public:
    // The bytes of one read, in order; events go to `sink` as they are
    // found (plain bytes in runs, not one call per byte).
    void feed(std::span<const std::uint8_t> bytes, MarkedStreamSink& sink);
    // Forgets a mark begun in an earlier read (after the receive buffer was
    // flushed).
    void reset() { state_ = State::Plain; }

    std::uint64_t breaks() const { return breaks_; }
    std::uint64_t errorBytes() const { return errorBytes_; }
    std::uint64_t resyncs() const { return resyncs_; }

private:
    enum class State { Plain, AfterMark, AfterMarkNul };
    State state_ = State::Plain;
    std::uint64_t breaks_ = 0;
    std::uint64_t errorBytes_ = 0;
    std::uint64_t resyncs_ = 0;  // \377 followed by neither \377 nor \0
};

}  // namespace tty
}  // namespace d2xx
