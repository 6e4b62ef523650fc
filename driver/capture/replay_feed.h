// The events of one captured device, through the same parsers a live
// interface of its kind uses, into a FrameQueue:
//  * an FTDI chip read raw: each bulk-IN completion through the FTDI packet
//    parser (ftdi_packets.h), as the FTDI backend's transfers do;
//  * a Pro widget behind an FTDI chip: the status bytes stripped
//    (stripStatusBytes), the bytes to a ProWidget (pro_widget.h), an overrun
//    dropping the message it cut, as FtdiDevice does;
//  * a Pro widget on CDC-ACM: the bulk-IN bytes to a ProWidget.
// A purge of an FTDI chip's receive buffer in the capture (the vendor
// request SIO_RESET with the value libftdi's tciflush sends, or a reset of
// the whole port) does what it did live: the parser forgets its packet
// history (a break's BI persisting into the next packet) and the frame
// begun is dropped, so the bytes after it are read as they were live.
//
// `beforeFrame` is called before each event that may close a frame (a
// break, the end of a Pro message): a replay played as fast as the
// receiver reads waits there until the last frame was taken.
//
// Not thread-safe: one thread feeds it (the queue guards itself).
#pragma once

#include <functional>
#include <memory>

#include "capture_survey.h"
#include "frame_queue.h"
#include "ftdi_packets.h"
#include "pro_widget.h"
#include "usbmon_record.h"

namespace d2xx::capture {

class ReplayFeed : private ftdi::LineSink {
public:
    ReplayFeed(const CapturedDevice& device, FrameQueue& queue, std::function<void()> beforeFrame = {});
    ~ReplayFeed() override;

    void event(const UrbEvent& event);
    // As at the start of the capture (a replay played again).
    void restart();

private:
    void lineBytes(const std::uint8_t* data, std::size_t count) override;
    void lineBreak() override;
    void lineError(std::uint32_t ceBits) override;
    void toWidget(std::span<const std::uint8_t> bytes);

    const CapturedDevice device_;
    FrameQueue& queue_;
    const std::function<void()> beforeFrame_;
    ftdi::PacketParser parser_;
    std::unique_ptr<pro::ProWidget> widget_;
};

}  // namespace d2xx::capture
