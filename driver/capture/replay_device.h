// The device of a replayed capture (replay_backend.h): a QueueDevice whose
// line is a thread playing the capture's events through a ReplayFeed.
//
// The thread starts when the receiver first waits for a line event, so
// nothing is played into a queue nobody has set up yet. Line settings and
// modem lines are taken and kept (there is no line to set). At the end of
// the capture, once the receiver has read the frames still in the queue (at
// the capture's timing: within a second), the device is gone (waits and
// reads fail, as for an unplugged dongle), or, with @loop, plays the
// capture again with the parser and queue as at the start.
//
// Thread safety: as Device (d2xx.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "capture_survey.h"
#include "queue_device.h"
#include "replay_backend.h"

namespace d2xx::capture {

class ReplayDevice : public QueueDevice {
public:
    ReplayDevice(ReplayRequest request, CapturedDevice device);
    ~ReplayDevice() override;

    bool getCommState(DCB& dcb) override;
    bool setCommState(const DCB& dcb) override;
    bool escapeCommFunction(std::uint32_t function) override;
    void close() override;
    bool gone() const override { return gone_.load() && !closed_.load(); }

private:
    bool usable() const override { return !closed_.load() && !gone_.load(); }
    bool admit(ReceiveCall call, std::uint32_t argument) override;
    void play();
    // Plays the capture once; false when it could not be read or the
    // device was closed meanwhile.
    bool playOnce(bool again);
    // Waits until `due` (steady clock) or close(); false on close.
    bool waitUntil(std::chrono::steady_clock::time_point due);
    void say(const std::string& what) const;

    const ReplayRequest request_;
    const CapturedDevice device_;
    std::mutex mutex_;
    std::condition_variable closing_;
    DCB dcb_{};  // under mutex_
    std::once_flag started_;
    std::thread player_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};
};

}  // namespace d2xx::capture
