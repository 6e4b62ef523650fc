/*
 * Joins a widget's message stream to a FrameQueue and runs the question-and-answer exchange that
 * identifies the widget. Incoming bytes go through receive and the parser to onMessage, which
 * sends DMX packets to the queue and probe replies to onReply. probe sends its two requests from
 * another thread and sleeps until onReply, under the shared mutex, has stored an answer and woken
 * it. The counters are atomics, so they need no lock.
 */
#include "pro_widget.h"

#include <array>

namespace d2xx::pro {

namespace {

constexpr std::uint8_t kStatusQueueOverflow = 0x01;
constexpr std::uint8_t kStatusOverrun = 0x02;

// Both bits may be set at once: 0x03 gives CE_RXOVER | CE_OVERRUN. Other bits are ignored, so 0x04
// gives 0 and the packet does not count as one with loss.
std::uint32_t lineErrorsOf(std::uint8_t status)
{
    std::uint32_t errors = 0;
    if (status & kStatusQueueOverflow) errors |= CE_RXOVER;
    if (status & kStatusOverrun) errors |= CE_OVERRUN;
    return errors;
}

}  // namespace

// The queue is held by reference and must outlive the widget.
ProWidget::ProWidget(FrameQueue& queue, Writer writer) : queue_(queue), writer_(std::move(writer)) {}

void ProWidget::receive(std::span<const std::uint8_t> bytes)
{
    parser_.feed(bytes, [this](std::uint8_t label, std::span<const std::uint8_t> data) { onMessage(label, data); });
    // The parser's own count is a plain integer of the transport thread; this atomic copy is what
    // counters() can read from elsewhere.
    messagesDropped_.store(parser_.messagesDropped(), std::memory_order_relaxed);
}

void ProWidget::resetStream() { parser_.reset(); }

void ProWidget::linkLostBytes()
{
    parser_.reset();
    // Without frame sync the next packet's own break would clear the loss.
    if (!queue_.inFrameSync()) queue_.receiveBreak();
    queue_.receiveLineError(CE_OVERRUN);
}

void ProWidget::onMessage(std::uint8_t label, std::span<const std::uint8_t> data)
{
    switch (label) {
    case ReceivedDmxPacket:
        onDmxPacket(data);
        return;
    case GetWidgetSerialNumber:
        // A malformed reply is dropped without waking probe, which goes on waiting.
        if (const auto serial = decodeSerialNumber(data)) onReply(WidgetInfo{serial, std::nullopt});
        return;
    case GetWidgetParameters:
        if (const auto firmware = decodeFirmwareVersion(data)) onReply(WidgetInfo{std::nullopt, firmware});
        return;
    default:
        return;
    }
}

void ProWidget::onDmxPacket(std::span<const std::uint8_t> data)
{
    if (data.size() < kMinDmxPacketLength || data.size() > kMaxDmxPacketLength) {
        packetsIgnored_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    packetsReceived_.fetch_add(1, std::memory_order_relaxed);
    // The widget found the break before this packet; the queue only needs
    // one when it has none yet, else the frame would be taken as mid-frame.
    if (!queue_.inFrameSync()) queue_.receiveBreak();
    // The error is recorded after any opening break and before the bytes, so that it falls on this
    // packet's frame.
    if (const std::uint32_t errors = lineErrorsOf(data[0])) {
        packetsWithLoss_.fetch_add(1, std::memory_order_relaxed);
        queue_.receiveLineError(errors);
    }
    // Takes off the status byte: the longest packet, 514 bytes, leaves a start code and 512 slots.
    const auto frame = data.subspan(1);
    queue_.receiveBytes(frame.data(), frame.size());
    // Closing the frame now saves the receiver a frame of latency.
    queue_.receiveBreak();
}

void ProWidget::onReply(const WidgetInfo& reply)
{
    {
        std::lock_guard lock(replyMutex_);
        // Each reply carries one field, so the fields are merged singly; assigning the whole
        // struct would erase the other answer.
        if (reply.serialNumber) replies_.serialNumber = reply.serialNumber;
        if (reply.firmwareVersion) replies_.firmwareVersion = reply.firmwareVersion;
    }
    replied_.notify_all();
}

// Returns false when no writer was given as well as when the writer fails.
bool ProWidget::send(std::uint8_t label, std::span<const std::uint8_t> data)
{
    const auto message = encodeMessage(label, data);
    return writer_ && writer_(message);
}

std::optional<WidgetInfo> ProWidget::probe(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    {
        // Cleared before the requests go out, or an answer to an earlier probe would end the wait.
        // The lock is not held while sending, and a reply that arrives before the wait begins is
        // still seen, because wait_until tests its condition first.
        std::lock_guard lock(replyMutex_);
        replies_ = WidgetInfo{};
    }
    // Label 3 asks for no user configuration bytes.
    constexpr std::array<std::uint8_t, 2> noConfiguration{0, 0};
    if (!send(GetWidgetSerialNumber, {}) || !send(GetWidgetParameters, noConfiguration)) return std::nullopt;

    std::unique_lock lock(replyMutex_);
    auto any = [this] { return replies_.serialNumber || replies_.firmwareVersion; };
    auto both = [this] { return replies_.serialNumber && replies_.firmwareVersion; };
    if (!replied_.wait_until(lock, deadline, any)) return std::nullopt;
    // The second wait never passes the deadline. With 200 ms allowed, a first reply at 30 ms ends
    // it at 80 ms, and one at 180 ms ends it at 200 ms. Its result is not tested, since one answer
    // is enough.
    const auto second = std::min(deadline, std::chrono::steady_clock::now() + kSecondReplyWait);
    replied_.wait_until(lock, second, both);
    return replies_;
}

bool ProWidget::startReceiving()
{
    constexpr std::array<std::uint8_t, 1> sendAlways{0};
    return send(ReceiveDmxOnChange, sendAlways);
}

ProWidget::Counters ProWidget::counters() const
{
    // The loads are separate, so the values may come from slightly different moments while packets
    // arrive.
    Counters c;
    c.packetsReceived = packetsReceived_.load(std::memory_order_relaxed);
    c.packetsWithLoss = packetsWithLoss_.load(std::memory_order_relaxed);
    c.packetsIgnored = packetsIgnored_.load(std::memory_order_relaxed);
    c.messagesDropped = messagesDropped_.load(std::memory_order_relaxed);
    return c;
}

}  // namespace d2xx::pro
