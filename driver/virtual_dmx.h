// The virtual DMX interface: a DMX512 line modelled in software behind the
// driver layer.
//
// Line timing: break 100 us, mark after break 12 us, then the start code and
// the slots at 44 us each (11 bits at 4 us). A frame of 512 slots takes
// 22.684 ms, so full frames arrive about 44 times a second; short frames are
// padded with mark time to the DMX512 minimum of 1204 us break to break.
//
// Pattern: frame k (counted from the moment the line started) has start code
// 0 and slot i (1..slots) = (i + k) mod 256.
//
// The line only carries frames when the interface is set to 250000 baud,
// 8 data bits, no parity and 2 stop bits. At any other setting the receiver
// gets garbage bytes and framing errors, never a break.
//
// Two modes: RealTime runs the line on its own thread while the interface is
// open; Stepped has no clock at all, and a test drives the line call by call
// (frames, breaks, errors) and injects failures into any driver call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "d2xx.h"
#include "frame_queue.h"

namespace d2xx {

class VirtualDmxInterface : public std::enable_shared_from_this<VirtualDmxInterface> {
public:
    static constexpr const char* kDescription = "DMX512 virtual interface";
    static constexpr auto kBreak = std::chrono::microseconds(100);
    static constexpr auto kMarkAfterBreak = std::chrono::microseconds(12);
    static constexpr auto kSlotTime = std::chrono::microseconds(44);
    static constexpr auto kMinBreakToBreak = std::chrono::microseconds(1204);

    enum class Mode { RealTime, Stepped };
    enum class Call {
        Open, GetCommState, SetCommState, PurgeComm, EscapeCommFunction, SetCommTimeouts,
        SetCommMask, WaitCommEvent, ClearCommError, GetQueueStatus, ReadFile, CloseHandle
    };
    struct CallRecord {
        Call call;
        std::uint32_t argument;  // mask, function or byte count; 0 where there is none
    };

    // `description`: as the device list gives it (another one tells two
    // virtual lines of one process apart).
    static std::shared_ptr<VirtualDmxInterface> create(Mode mode, int slots = 512,
                                                       std::string description = kDescription);
    ~VirtualDmxInterface();

    // A backend that lists this interface (while plugged in).
    std::shared_ptr<Backend> backend();

    int slots() const { return slots_; }
    static std::chrono::microseconds frameDuration(int slots);
    static std::uint8_t patternSlot(int slot, std::uint64_t frame)
    {
        return static_cast<std::uint8_t>((static_cast<std::uint64_t>(slot) + frame) & 0xFF);
    }
    // Which frame of the pattern `levels` (slots 1, 2, ...) are, counted
    // mod 256; none when they are not one frame's, or when there are none.
    static std::optional<std::uint8_t> patternFrame(std::span<const std::uint8_t> levels)
    {
        if (levels.empty()) return std::nullopt;
        const auto frame = static_cast<std::uint8_t>(levels[0] - 1);
        for (std::size_t i = 0; i < levels.size(); ++i)
            if (levels[i] != patternSlot(static_cast<int>(i + 1), frame)) return std::nullopt;
        return frame;
    }
    // Real time: when frame k's last slot has been received (its closing break begins).
    std::chrono::steady_clock::time_point frameEnd(std::uint64_t frame) const;
    // Real time: the number of the frame the line finished last (its slots
    // in the queue, its closing break in the queue or following at once),
    // counted as the pattern counts, full width (no wrap at 256); nullopt
    // before the first. No reader can hold a newer frame.
    std::optional<std::uint64_t> lastFrameFinished() const;
    // Real time: what lastFrameFinished() was when the reader last took the
    // ready frame in hand (getQueueStatus). The frame it took is that one,
    // or one of the next two (one finishing in that very moment, or, when
    // none was ready, the one its read waited for): enough to tell which
    // frame a frame number mod 256 is, however late it is shown.
    std::optional<std::uint64_t> frameFinishedAtLastTake() const;

    // --- Stepped mode: the line, one call at a time (no effect while closed).
    // sendFrame sends the start code and slots, then the break that ends the
    // frame; a leading break is sent first if the line has none yet.
    void sendFrame(std::uint8_t startCode, std::span<const std::uint8_t> slots);
    void sendPatternFrame(std::uint64_t frame);
    void sendBreak();
    void sendBytes(std::span<const std::uint8_t> bytes);
    void sendLineError(std::uint32_t errorBits);

    // --- Faults, in either mode.
    void failCall(Call call, bool fail = true);
    void forceQueueCount(std::optional<std::uint32_t> count);  // what getQueueStatus reports
    void forceQueueStatus(std::optional<Status> status);
    void unplug();  // open handles fail, the interface leaves the list
    void replug();

    // --- Observations.
    bool isOpen() const;
    DCB lineState() const;
    COMMTIMEOUTS timeouts() const;
    std::vector<CallRecord> calls() const;
    void clearCalls();
    std::size_t callCount(Call call, std::optional<std::uint32_t> argument = std::nullopt) const;
    bool lineCarriesDmx() const;
    std::uint64_t framesSent() const { return framesSent_.load(); }
    std::uint64_t framesDropped() const;

private:
    class OpenDevice;
    class ListingBackend;
    friend class OpenDevice;

    VirtualDmxInterface(Mode mode, int slots, std::string description);
    bool record(Call call, std::uint32_t argument);  // false when the call is made to fail
    std::unique_ptr<Device> open(std::string& why);
    void closeDevice();
    void startLine();
    void stopLine();
    void runLine();
    bool lineSleepUntil(std::chrono::steady_clock::time_point deadline);
    std::shared_ptr<FrameQueue> queue() const;

    const Mode mode_;
    const int slots_;
    const std::string description_;
    const std::chrono::steady_clock::time_point lineStart_;

    mutable std::mutex mutex_;
    std::shared_ptr<FrameQueue> queue_;
    bool open_ = false;
    bool plugged_ = true;
    DCB dcb_{};
    COMMTIMEOUTS timeouts_{};
    std::vector<CallRecord> calls_;
    std::map<Call, bool> failing_;
    std::optional<std::uint32_t> forcedCount_;
    std::optional<Status> forcedStatus_;

    std::thread line_;
    std::atomic<bool> lineRunning_{false};
    std::mutex lineMutex_;
    std::condition_variable lineWake_;
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<std::uint64_t> finished_{0};        // the last frame finished, plus 1; 0: none yet
    std::atomic<std::uint64_t> finishedAtTake_{0};  // finished_ when the reader last took a frame
    std::uint64_t droppedBefore_ = 0;
};

// The program's virtual DMX interface: registered as the first backend when
// it starts with --simulate[=SLOTS].
void registerSimulatedInterface(int slots);

}  // namespace d2xx
