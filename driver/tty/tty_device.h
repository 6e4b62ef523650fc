// One kernel serial port opened as a DMX interface (tty_backend.h says how
// ports are listed, opened and probed): the port taken and checked, probed
// for a Pro widget, set up as the widget's link or as the marked DMX line,
// read by a thread of its own into the queue (QueueDevice), and taken up
// again when the very same USB port comes back (the fast path; anything else
// is the handle's supervisor's, supervised_device.h).
//
// Thread safety: as Device (d2xx.h); the port's settings are serialised by a
// mutex, the reader thread owns the parsers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "marked_stream.h"
#include "port_claim.h"
#include "pro_widget.h"
#include "queue_device.h"
#include "tty_line.h"
#include "tty_sysfs.h"

namespace d2xx {

class TtyDevice : public QueueDevice {
public:
    TtyDevice(int fd, tty::UucpLock lock, tty::PortInfo port, const tty::TtySysfs& sysfs, std::string devDirectory,
              tty::ClaimPlaces places, tty::OverrunCounter overrunCounter);
    ~TtyDevice() override;

    // Probes for a Pro widget, sets the port up for what it found and starts
    // the reader. False with `why` when the port cannot be used.
    bool start(std::string& why);
    // Reads the marked stream from the port as it is (openMarkedStream).
    void startOnStream();
    const std::optional<pro::WidgetInfo>& widget() const { return widgetInfo_; }
    const tty::PortInfo& port() const { return port_; }

    bool getCommState(DCB& dcb) override;
    bool setCommState(const DCB& dcb) override;
    bool escapeCommFunction(std::uint32_t function) override;
    void close() override;

private:
    enum class Mode { Pro, MarkedLine };

    bool usable() const override { return !closed_.load() && !gone_.load(); }
    bool gone() const override { return gone_.load() && !closed_.load(); }
    bool purgeBuffers(std::uint32_t mask) override;
    bool writeToPort(std::span<const std::uint8_t> bytes);
    bool setUpMarkedLine(std::string& why);
    void startReader();
    void stopReader();
    void readLoop();
    // Reads what the port has; false when it went away.
    bool readPort();
    // Whether the port counted lost bytes since the last look: before a
    // chunk is passed on, and after it for bytes it has not handed up yet.
    bool lostBytes();
    // How the bytes of one read lost some: not at all, in a loss the port
    // counted during this read, or in one counted after the read before
    // (and reported then).
    enum class Loss { None, New, Carried };
    void deliver(std::span<const std::uint8_t> bytes, Loss loss);
    void markGone(const char* why);
    // Waits on the eventfd only, up to `timeout`; true when woken to stop.
    bool stopRequested(std::chrono::milliseconds timeout);
    bool reopen();
    // Whether `found` is the same adapter (USB serial number and port).
    bool isThePort(const tty::PortInfo& found) const;
    void closePort();

    std::mutex mutex_;  // fd_, lock_, savedLine_, dcb_, the port's settings
    int fd_;
    tty::UucpLock lock_;  // the port's lock file, held while fd_ is open
    const tty::ClaimPlaces places_;
    std::optional<tty::SavedLine> savedLine_;  // what the port was set to before us
    const int wake_;
    const tty::PortInfo port_;  // as first opened
    std::string name_;          // under mutex_: the port's tty name now (it may change at a re-plug)
    const tty::TtySysfs& sysfs_;
    const std::string byId_;
    pro::ProWidget widget_;
    tty::MarkedStream marks_;  // reader thread only
    tty::FrameQueueSink sink_;
    const tty::OverrunCounter overrunCounter_;
    std::optional<tty::OverrunWatch> overruns_;  // reader thread only
    bool lossCarried_ = false;                    // reader thread only
    std::optional<pro::WidgetInfo> widgetInfo_;
    Mode mode_ = Mode::MarkedLine;  // set before the reader starts
    bool streamOnly_ = false;       // openMarkedStream: no line settings
    DCB dcb_ = tty::dmxLine();      // under mutex_
    std::optional<std::uint32_t> rts_, dtr_;  // under mutex_

    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> stopReading_{false};
    std::atomic<bool> resetParser_{false};
    std::thread reader_;
};

// Opens the port at `node` (taken only when no one else holds it) and
// starts it (TtyDevice::start); null with `why`.
std::unique_ptr<TtyDevice> openDevice(const std::string& node, const tty::TtySysfs& sysfs,
                                      const std::string& devDirectory, const tty::ClaimPlaces& places,
                                      const tty::OverrunCounter& overrunCounter, std::string& why);

}  // namespace d2xx
