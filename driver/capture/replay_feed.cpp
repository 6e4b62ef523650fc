/*
 * Filters the USB events of one device and routes their bytes by the kind of interface. Raw line
 * bytes go through the packet parser into the queue; Pro widget bytes go to the widget, which is
 * built on the same queue. The FTDI parsers report back through the LineSink methods of this
 * object. restart() clears parser, widget and queue together, so nothing half received carries
 * over into the next pass.
 */
#include "replay_feed.h"

#include <algorithm>

#include "pro_messages.h"

namespace d2xx::capture {

ReplayFeed::ReplayFeed(const CapturedDevice& device, FrameQueue& queue, std::function<void()> beforeFrame)
    : device_(device),
      queue_(queue),
      beforeFrame_(std::move(beforeFrame)),
      // A replay writes nothing: nobody is there to hear it.
      widget_(std::make_unique<pro::ProWidget>(queue, [](std::span<const std::uint8_t>) { return false; }))
{
}

ReplayFeed::~ReplayFeed() = default;

void ReplayFeed::restart()
{
    parser_.reset();
    widget_->resetStream();
    queue_.clear();
}

void ReplayFeed::event(const UrbEvent& event)
{
    if (event.device != device_.device) return;
    // Only the submission counts, so a purge that also shows up as a completion is applied once.
    if (event.transfer == TransferType::Control && event.type == EventType::Submit && event.setup &&
        device_.kind != DongleKind::CdcProWidget && purgesFtdiReceiveBuffer(*event.setup)) {
        parser_.reset();
        queue_.clear();
        return;
    }
    if (event.transfer != TransferType::Bulk || event.type != EventType::Complete ||
        event.endpoint != device_.inEndpoint || event.status != 0 || event.data.empty())
        return;
    switch (device_.kind) {
    case DongleKind::FtdiRawLine:
        parser_.transfer(event.data.data(), event.data.size(), device_.maxPacketSize, *this);
        break;
    case DongleKind::FtdiProWidget:
        // Each FTDI packet starts with two status bytes, so the packet size is needed to find
        // them: at 64, a 128-byte transfer holds 124 line bytes.
        ftdi::stripStatusBytes(event.data.data(), event.data.size(), device_.maxPacketSize, *this);
        break;
    case DongleKind::CdcProWidget:
        toWidget(event.data);
        break;
    }
}

void ReplayFeed::lineBytes(const std::uint8_t* data, std::size_t count)
{
    if (device_.kind == DongleKind::FtdiRawLine)
        queue_.receiveBytes(data, count);
    else
        toWidget({data, count});
}

void ReplayFeed::lineBreak()
{
    if (beforeFrame_) beforeFrame_();
    queue_.receiveBreak();
}

void ReplayFeed::lineError(std::uint32_t ceBits)
{
    queue_.receiveLineError(ceBits);
    // Bytes are missing after an overrun, so the message begun must not be completed with bytes of
    // a later one.
    if (device_.kind != DongleKind::FtdiRawLine && (ceBits & CE_OVERRUN)) widget_->resetStream();
}

// A message closes a frame only at its end byte: the bytes are handed over
// up to each 0xE7, so that at most one frame closes per piece.
void ReplayFeed::toWidget(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const auto end = std::find(bytes.begin(), bytes.end(), pro::kEndOfMessage);
        const std::size_t piece = end == bytes.end() ? bytes.size() : static_cast<std::size_t>(end - bytes.begin()) + 1;
        // 0x01 0xE7 0x02 goes over as two pieces, with one wait before the first. An 0xE7 inside a
        // message's data waits as well, though no frame closes there.
        if (end != bytes.end() && beforeFrame_) beforeFrame_();
        widget_->receive(bytes.first(piece));
        bytes = bytes.subspan(piece);
    }
}

}  // namespace d2xx::capture
