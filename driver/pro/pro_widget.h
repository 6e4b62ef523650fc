// The host side of one Pro widget, whatever carries its bytes (an FTDI
// chip's bulk pipes, a tty): turns the widget's messages into the line
// events of a FrameQueue, and asks the widget who it is.
//
// Each label-5 message (status byte, start code, up to 512 slots) becomes
// one frame in the queue, closed at once: a break (when the queue has no
// frame sync yet), the start code and slots, then a break, so the receiver
// reads the frame without waiting for the next one. A status bit set means
// the widget lost bytes: the frame is dropped and the error recorded (bit 0
// -> CE_RXOVER, bit 1 -> CE_OVERRUN). A label-5 message without a start code
// or with more than 512 slots is ignored and counted. A non-zero start code
// passes like 0 (the receiver shows such frames and never broadcasts them).
// Labels other than the probe replies and label 5 are ignored.
//
// Thread safety: receive() and resetStream() belong to one thread, the
// transport's. probe(), startReceiving() and counters() may be called from
// any other thread; probe() waits for the replies that receive() delivers
// (a mutex and a condition variable). The writer is called from the thread
// that calls probe() or startReceiving().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "frame_queue.h"
#include "pro_messages.h"

namespace d2xx::pro {

inline constexpr unsigned kLinkBaudRate = 57600;  // 8N1 on the USB serial chip's side
// A label-5 message: status byte, start code, up to 512 slots.
inline constexpr std::size_t kMinDmxPacketLength = 2;
inline constexpr std::size_t kMaxDmxPacketLength = 514;

class ProWidget {
public:
    using Writer = std::function<bool(std::span<const std::uint8_t>)>;  // sends bytes to the widget
    static constexpr std::chrono::milliseconds kProbeWait{200};
    // Once one reply to a probe is in, how long to wait for the other.
    static constexpr std::chrono::milliseconds kSecondReplyWait{50};

    struct Counters {
        std::uint64_t packetsReceived = 0;  // label-5 messages turned into frames (or dropped for their status)
        std::uint64_t packetsWithLoss = 0;  // of those, with a status bit set
        std::uint64_t packetsIgnored = 0;   // label 5 without a start code or with over 512 slots
        std::uint64_t messagesDropped = 0;  // broken messages the parser dropped
    };

    ProWidget(FrameQueue& queue, Writer writer);

    // Transport thread: the bytes the widget sent, as they came (any split).
    void receive(std::span<const std::uint8_t> bytes);
    // Transport thread: forgets a message begun (the link was reopened).
    void resetStream();
    // Transport thread: the link lost bytes (the port counted an overrun).
    // Forgets the message begun, which would otherwise take in the bytes
    // after the gap, drops the next frame, which may hold the gap too, and
    // records CE_OVERRUN.
    void linkLostBytes();

    // Sends label 10 and label 3, waits up to `wait` for a well-formed reply
    // to either. Any thread other than the one calling receive().
    std::optional<WidgetInfo> probe(std::chrono::milliseconds wait = kProbeWait);
    // Label 8 with 0: the widget sends every packet it receives (label 5).
    bool startReceiving();

    Counters counters() const;

private:
    void onMessage(std::uint8_t label, std::span<const std::uint8_t> data);
    void onDmxPacket(std::span<const std::uint8_t> data);
    void onReply(const WidgetInfo& reply);
    bool send(std::uint8_t label, std::span<const std::uint8_t> data);

    FrameQueue& queue_;
    const Writer writer_;
    MessageParser parser_;  // transport thread only

    mutable std::mutex replyMutex_;
    std::condition_variable replied_;
    WidgetInfo replies_;  // what came since the last probe began

    std::atomic<std::uint64_t> packetsReceived_{0};
    std::atomic<std::uint64_t> packetsWithLoss_{0};
    std::atomic<std::uint64_t> packetsIgnored_{0};
    std::atomic<std::uint64_t> messagesDropped_{0};
};

}  // namespace d2xx::pro
