// The driver-layer steps the tests share, free of Qt and of any test
// framework: the DMX line settings, opening the virtual interface, and the
// receiver's way of reading a frame (wait for the line event, take the error
// word, ask the queue count, read one byte for the start code, then the
// rest). This is the ONE place tests and fuzzers read a frame the way the
// receiver does; a change to the receiver's read belongs here as well.
// Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "d2xx.h"
#include "selection.h"
#include "frame_queue.h"
#include "virtual_dmx.h"

namespace drivertest {

// "[n] 00 01 ff": a byte vector's length and bytes, for failure messages.
inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text = "[" + std::to_string(bytes.size()) + "]";
    char byte[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(b));
        text += byte;
    }
    return text;
}

// Polls `condition` every 10 ms until it holds or `timeout` has passed; tells
// whether it held. For the state another thread reaches in its own time.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The line settings a Connect writes: 250000 baud, 8 data bits, no parity,
// 2 stop bits.
inline d2xx::DCB dmxLineState()
{
    d2xx::DCB dcb;
    dcb.BaudRate = 250000;
    dcb.ByteSize = 8;
    dcb.Parity = d2xx::NOPARITY;
    dcb.StopBits = d2xx::TWOSTOPBITS;
    return dcb;
}

inline d2xx::Handle openByDescription(const char* description, const d2xx::Selection& selection = {})
{
    return d2xx::createFile(selection, description, d2xx::GENERIC_READ | d2xx::GENERIC_WRITE, 0, nullptr,
                            d2xx::OPEN_EXISTING, d2xx::FILE_ATTRIBUTE_NORMAL | d2xx::OPEN_BY_DESCRIPTION,
                            nullptr);
}

// The selection `selector` names; nullopt, with `error`, when it is refused.
inline std::optional<d2xx::Selection> select(const std::string& selector, std::string& error)
{
    return d2xx::Selection::parse(selector, error);
}

inline d2xx::Handle openVirtual() { return openByDescription(d2xx::VirtualDmxInterface::kDescription); }

// One frame as the receiver reads it after a line event: the error word,
// the queue count (513 when the query fails, gives 0 or more than 513), then
// one byte for the start code and the rest for the slots.
struct ReadFrame {
    bool waited = false;
    std::uint32_t errors = 0;
    std::uint32_t count = 0;    // what getQueueStatus reported
    std::vector<std::uint8_t> bytes;  // start code first, as many as were read
};

// The receive-side calls the receiver makes after its event wait, on a
// handle or straight on a backend's receive queue.
struct ReceiveCalls {
    std::function<std::uint32_t()> clearErrors;
    std::function<bool(std::uint32_t& count)> queueStatus;
    std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t toRead)> read;  // bytes read
};

// The receiver's steps after its event wait has returned.
inline ReadFrame readAfterEvent(const ReceiveCalls& calls)
{
    ReadFrame f;
    f.waited = true;
    f.errors = calls.clearErrors();
    if ((f.errors & (d2xx::CE_BREAK | d2xx::CE_FRAME)) == 0) return f;
    std::uint32_t n = 0;
    const bool counted = calls.queueStatus(n);
    f.count = n;
    if (!counted || n == 0 || n > 513) n = 513;
    std::vector<std::uint8_t> buffer(n);
    const std::uint32_t gotStart = calls.read(buffer.data(), 1);
    const std::uint32_t gotSlots = calls.read(buffer.data() + gotStart, n - 1);
    buffer.resize(gotStart + gotSlots);
    f.bytes = std::move(buffer);
    return f;
}

inline ReadFrame readAfterEvent(d2xx::Handle h)
{
    return readAfterEvent(ReceiveCalls{
        [h] {
            std::uint32_t errors = 0;
            d2xx::clearCommError(h, &errors, nullptr);
            return errors;
        },
        [h](std::uint32_t& count) { return d2xx::getQueueStatus(h, &count) == d2xx::OK; },
        [h](std::uint8_t* buffer, std::uint32_t toRead) {
            std::uint32_t got = 0;
            d2xx::readFile(h, buffer, toRead, &got, nullptr);
            return got;
        }});
}

// The same steps on a receive queue that no handle wraps (a backend's own
// queue under test).
inline ReadFrame readAfterEvent(d2xx::FrameQueue& queue)
{
    return readAfterEvent(ReceiveCalls{
        [&queue] { return queue.clearErrors(); },
        [&queue](std::uint32_t& count) {
            count = queue.queueStatus();
            return true;
        },
        [&queue](std::uint8_t* buffer, std::uint32_t toRead) {
            std::uint32_t got = 0;
            queue.read(buffer, toRead, got);
            return got;
        }});
}

inline ReadFrame readLikeReceiver(d2xx::Handle h)
{
    std::uint32_t event = 0;
    if (!d2xx::waitCommEvent(h, &event, nullptr)) return ReadFrame{};
    return readAfterEvent(h);
}

inline ReadFrame readLikeReceiver(d2xx::FrameQueue& queue)
{
    std::uint32_t event = 0;
    if (!queue.waitEvent(event)) return ReadFrame{};
    return readAfterEvent(queue);
}

inline std::vector<std::uint8_t> patternFrame(int slots, std::uint64_t k)
{
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(slots) + 1, 0);
    for (int i = 1; i <= slots; ++i)
        frame[static_cast<std::size_t>(i)] = d2xx::VirtualDmxInterface::patternSlot(i, k);
    return frame;
}

// A virtual interface registered as the only backend and opened the way a
// Connect and the receiver set it up: DMX line settings, the receiver's read
// time-outs, line-status events.
struct OpenInterface {
    std::shared_ptr<d2xx::VirtualDmxInterface> dmx;
    d2xx::Handle handle = d2xx::INVALID_HANDLE_VALUE;

    bool open(d2xx::VirtualDmxInterface::Mode mode, int slots, const d2xx::DCB& line = dmxLineState())
    {
        dmx = d2xx::VirtualDmxInterface::create(mode, slots);
        d2xx::registerBackend(dmx->backend());
        handle = openVirtual();
        const d2xx::COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
        return handle != d2xx::INVALID_HANDLE_VALUE && d2xx::setCommState(handle, &line) &&
               d2xx::setCommTimeouts(handle, &timeouts) && d2xx::setCommMask(handle, d2xx::EV_ERR);
    }
    void setReadTimeout(std::uint32_t milliseconds)
    {
        const d2xx::COMMTIMEOUTS timeouts{0, 0, milliseconds, 0, 200};
        d2xx::setCommTimeouts(handle, &timeouts);
    }
    ~OpenInterface()
    {
        d2xx::closeHandle(handle);
        d2xx::unregisterAllBackends();
    }
};

// A driver call that may block, run on its own thread. finished() tells
// whether it has returned; if it never does, the thread is left behind
// (detached) so that a failing test reports instead of hanging. The thread
// only records into atomics: the test checks them on its own thread.
class BlockingCall {
public:
    explicit BlockingCall(std::function<bool()> call) : state_(std::make_shared<State>())
    {
        thread_ = std::thread([state = state_, call = std::move(call)] {
            state->started.store(true);
            state->result.store(call());
            state->done.store(true);
        });
        while (!state_->started.load()) std::this_thread::yield();
    }
    ~BlockingCall()
    {
        if (state_->done.load())
            thread_.join();
        else
            thread_.detach();
    }
    bool finished() const { return state_->done.load(); }
    bool result() const { return state_->result.load(); }
    // True when the call returns within a generous bound.
    bool finishes() const
    {
        return waitUntil([this] { return finished(); }, std::chrono::seconds(10));
    }
    // True when the call is still blocked after a short grace time; a call
    // that should block but returns at once is caught here.
    bool staysBlocked() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !finished();
    }

private:
    struct State {
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace drivertest
