// Helpers for the tests that drive the FTDI backend through the driver layer
// against the emulated FT232R.
#pragma once

#include <QTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "form.h"
#include "d2xx.h"
#include "driver_test_support.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"

namespace ftditest {

using namespace std::chrono_literals;

using drivertest::openByDescription;
using drivertest::ReadFrame;

// What Button2Click's Connect does: list device 0, open it by description,
// set 250000 8N2 without flow control, purge (mask 3).
inline d2xx::Handle connectLikeTheWindow(const d2xx::Selection& selection = {})
{
    char description[d2xx::DESCRIPTION_SIZE] = {};
    d2xx::listDevices(selection, 0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION);
    const d2xx::Handle h = drivertest::openByDescription(description, selection);
    if (h == d2xx::INVALID_HANDLE_VALUE) return h;
    d2xx::DCB dcb{};
    if (d2xx::getCommState(h, &dcb)) {
        setDmxLineState(dcb);
        if (!d2xx::setCommState(h, &dcb)) {
            d2xx::closeHandle(h);
            return d2xx::INVALID_HANDLE_VALUE;
        }
    }
    d2xx::purgeComm(h, d2xx::PURGE_TXABORT | d2xx::PURGE_RXABORT);
    return h;
}

// A failed check leaves no device open behind it: its re-plug watch would
// take a later test's chip for its dongle ("busy" in every test after).
struct ClosedAtEnd {
    d2xx::Handle h;
    ~ClosedAtEnd() { d2xx::closeHandle(h); }
};

// For an open that must fail: true when it gave no handle; a handle it gave
// all the same is closed at once, for the same reason.
inline bool noHandle(d2xx::Handle h)
{
    if (h == d2xx::INVALID_HANDLE_VALUE) return true;
    d2xx::closeHandle(h);
    return false;
}

// What the receiver does before its loop.
inline void setUpLikeTheReceiver(d2xx::Handle h)
{
    d2xx::escapeCommFunction(h, d2xx::SETRTS);
    const d2xx::COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
    d2xx::setCommTimeouts(h, &timeouts);
    d2xx::setCommMask(h, d2xx::EV_ERR);
}

// One pass of the receiver: event wait, error word, the frame read on a
// break or framing error, and the purge that ends every pass.
inline ReadFrame readLikeTheReceiver(d2xx::Handle h)
{
    ReadFrame f = drivertest::readLikeReceiver(h);
    d2xx::purgeComm(h, d2xx::PURGE_TXABORT);
    return f;
}

// Matches frames read from a real-time line against the frames the line
// sent (ftdiemu::lineFrame), in order.
class FrameMatcher {
public:
    explicit FrameMatcher(int slots) : slots_(slots) {}
    // The index k of the sent frame equal to `bytes`, searched forward from
    // the last match; nullopt when no sent frame matches.
    std::optional<std::uint64_t> match(const std::vector<std::uint8_t>& bytes, std::uint64_t sentSoFar)
    {
        for (std::uint64_t k = next_; k <= sentSoFar + 1; ++k) {
            if (ftdiemu::lineFrame(slots_, k) == bytes) {
                next_ = k + 1;
                return k;
            }
        }
        return std::nullopt;
    }

private:
    int slots_;
    std::uint64_t next_ = 0;
};

// A driver call run on its own thread, to see whether (and when) it returns.
class Background {
public:
    template <typename F>
    explicit Background(F f) : state_(std::make_shared<State>())
    {
        auto state = state_;
        std::thread([state, f] {
            state->result.store(f());
            state->done.store(true);
        }).detach();
    }
    bool finished() const { return state_->done.load(); }
    bool result() const { return state_->result.load(); }
    bool waitFinished(std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return finished();
    }

private:
    struct State {
        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
    };
    std::shared_ptr<State> state_;
};

// Closes `h` if it is still in use `after` from now, so that a wait that
// never returns makes the test fail instead of hang.
class HandleWatchdog {
public:
    HandleWatchdog(d2xx::Handle h, std::chrono::milliseconds after)
        : state_(std::make_shared<State>())
    {
        auto state = state_;
        std::thread([state, h, after] {
            std::unique_lock lock(state->mutex);
            if (!state->done.wait_for(lock, after, [&] { return state->finished; })) {
                state->fired = true;
                d2xx::closeHandle(h);
            }
        }).detach();
    }
    ~HandleWatchdog()
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
        state_->done.notify_all();
    }
    bool fired() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->fired;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
};

// Root may open any file: for the permission test, this thread gives up
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH while it lives (capabilities are
// per thread on Linux). Nothing to do for other users.
class WithoutFileCapabilities {
public:
    WithoutFileCapabilities()
    {
        if (geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~WithoutFileCapabilities()
    {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileCapabilities(const WithoutFileCapabilities&) = delete;
    WithoutFileCapabilities& operator=(const WithoutFileCapabilities&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace ftditest
