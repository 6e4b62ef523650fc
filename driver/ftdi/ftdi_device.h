// One FTDI chip opened as a DMX interface (ftdi_backend.h says how chips
// are listed, opened and probed): the chip's parts tied together (the line
// settings, ftdi_line.h; the raw reads, ftdi_transfers.h, feeding the queue,
// queue_device.h, or a Pro widget behind the chip), and the re-plug fast
// path for the very same dongle. Also the steps of opening a listed chip,
// shared by the backend's open, probe and the fast path.
//
// Thread safety: as Device (d2xx.h); control requests are serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "d2xx.h"
#include "frame_queue.h"
#include "ftdi_line.h"
#include "ftdi_listing.h"
#include "ftdi_transfers.h"
#include "pro_widget.h"
#include "queue_device.h"

namespace d2xx {

// Pro widgets are built on the FT232R (0403:6001); only such a chip is
// probed for one. Other FTDI chips are read raw without a word to them.
inline bool mayBeProWidget(const FtdiDeviceInfo& info) { return info.vendor == 0x0403 && info.product == 0x6001; }

// A libftdi context for one device, with control requests that give up
// after FtdiBackend::kControlTimeoutMs; null (with `why`) when libftdi
// cannot start.
ftdi::FtdiContextPtr newFtdiDeviceContext(std::string& why);
// Opens one listed device in `f` (detaching ftdi_sio, resetting the chip)
// and sets its latency timer; false with `why`, the device released, and a
// chip another program holds untouched.
bool openChip(ftdi_context* f, const ftdi::ListedDevice& item, std::string& why);

// Re-plugging, the fast path: when the chip goes away, a watch thread of the
// device releases it and then looks for the very same dongle every
// kReplugPoll (listing only, opening nothing else): the same serial number
// and description at the same bus path. Any other interface (a spare in the
// same socket, the dongle in another socket) is for the handle's supervisor
// to take (supervised_device.h), by the selection.
// When it is back, the thread opens it as open() does (ftdi_sio detached,
// reset, latency timer 1 ms), re-applies the line state last set through
// setCommState and RTS and DTR as last set through escapeCommFunction,
// restarts the reads and makes the queue usable again, without frame sync.
// Meanwhile the device's calls fail as while gone. close() ends the watch
// first, so a close while the dongle is away or being reopened waits for at
// most one open of it.
class FtdiDevice : public QueueDevice, private ftdi::LineSink {
public:
    static constexpr auto kReplugPoll = std::chrono::milliseconds(250);

    // `recorder`: where --record writes this chip's transfers (none: nowhere).
    FtdiDevice(ftdi::FtdiContextPtr context, FtdiDeviceInfo info,
               std::shared_ptr<capture::CaptureRecorder> recorder = nullptr);
    ~FtdiDevice() override;

    // Starts the reads: on a chip that may carry a Pro widget
    // (mayBeProWidget), after probing for one; when one answers and
    // `startWidget`, it is told to send every DMX packet. False (with `why`)
    // when they cannot be started.
    bool start(std::string& why, bool startWidget = true);
    // What the widget behind the chip said when probed; nullopt for a plain
    // dongle.
    std::optional<pro::WidgetInfo> widget() const { return widgetInfo_; }

    bool getCommState(DCB& dcb) override;
    bool setCommState(const DCB& dcb) override;
    bool escapeCommFunction(std::uint32_t function) override;
    void close() override;

private:
    // LineSink: parsed packets go into the queue; a Pro widget's bytes (the
    // status bytes stripped) to the widget, which feeds the queue.
    void lineBytes(const std::uint8_t* data, std::size_t count) override
    {
        if (widgetLink_.load())
            widget_->receive({data, count});
        else
            queue().receiveBytes(data, count);
    }
    void lineBreak() override { queue().receiveBreak(); }
    // After a purge of the chip (raw line only: a widget's link is never
    // purged under way), on the transfers' thread before the next transfer
    // is parsed: the bytes parsed since the purge was asked for are
    // dropped, as a replay of a recording drops them at the purge.
    // At the switch from the probe to the raw line too: from then on the
    // chip's bytes are the line's.
    void lineReset() override
    {
        probing_.store(false);
        widgetLink_.store(false);
        queue().clear();
    }
    void lineError(std::uint32_t ceBits) override
    {
        // Bytes lost on the link while it is probed are no loss on the line
        // read afterwards (nor in a recording, which starts after the
        // probe): the probe's reply, if any, is what they cut.
        if (!probing_.load()) queue().receiveLineError(ceBits);
        // Bytes lost on the widget's link: the message they were part of is
        // dropped, and the widget's parser looks for the next 0x7E. (This is
        // the transport thread, the one that feeds the widget.)
        if (widgetLink_.load() && (ceBits & CE_OVERRUN)) widget_->resetStream();
    }

    bool startTransfers(std::string& why);  // under mutex_
    // With --record: what the transfers record this chip as; nullopt
    // without a recording. Under mutex_.
    std::optional<ftdi::FtdiTransfers::Recording> recording();
    bool startWidgetLink(std::string& why);
    bool useRawLine(std::string& why);
    void markGone(const char* why);
    void wakeWatch();
    void watch();
    void releaseChip();
    bool reopen();
    const ftdi::ListedDevice* findSameDongle(const std::vector<ftdi::ListedDevice>& listed) const;
    // Neither closed nor gone. Code that uses ftdi_ checks it under mutex_ too.
    bool usable() const override { return !closed_.load() && !gone_.load(); }
    bool gone() const override { return gone_.load() && !closed_.load(); }
    bool purgeBuffers(std::uint32_t mask) override;
    bool usableLocked() const { return usable() && ftdi_ != nullptr; }

    std::mutex mutex_;  // libftdi calls and the line state
    ftdi::FtdiContextPtr ftdi_;
    const FtdiDeviceInfo info_;
    const std::shared_ptr<capture::CaptureRecorder> recorder_;
    DCB dcb_{};
    // The Pro widget behind the chip, if any: its bytes reach it while
    // widgetLink_ holds; the reads are started, and its stream reset, only
    // while they are stopped.
    std::unique_ptr<pro::ProWidget> widget_;
    std::atomic<bool> widgetLink_{false};
    std::atomic<bool> probing_{false};  // from the link's start to the widget's answer or the raw line
    std::optional<pro::WidgetInfo> widgetInfo_;  // set by start() only, before any other call
    bool proMode() const { return widgetInfo_.has_value(); }
    bool dcbSet_ = false;                  // under mutex_
    std::optional<std::uint32_t> rts_, dtr_;  // last escape functions, under mutex_
    ftdi::FtdiLine line_;  // under mutex_
    ftdi::FtdiTransfers transfers_;

    std::atomic<bool> gone_{false};
    std::atomic<bool> closed_{false};

    // Re-plugging (watch thread only, but for the wake-up).
    FtdiDeviceInfo identity_;  // the dongle as last opened
    bool reopenFailureReported_ = false;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    std::thread watch_;
};

// The device of an opened chip, its reads started; null with `why`.
std::unique_ptr<FtdiDevice> startDevice(ftdi::FtdiContextPtr f, const FtdiDeviceInfo& info, std::string& why,
                                        bool startWidget = true,
                                        std::shared_ptr<capture::CaptureRecorder> recorder = nullptr);

}  // namespace d2xx
