// The worker thread class: created suspended, given a priority, started,
// asked to stop, and able to hand a piece of work to the UI thread and wait
// for it (Synchronize).
//
// Time-critical means SCHED_FIFO on Linux where the process may have it (at
// a moderate priority, below the kernel's interrupt threads); otherwise the
// thread runs at the normal policy without complaint. A real-time thread
// that spins without blocking is demoted to the normal policy after a bounded
// time (RLIMIT_RTTIME), so it cannot freeze a core.
//
// Lifetime: whoever starts a thread asks it to stop (Terminate) and joins it
// (WaitFor) before the object goes: the body runs the subclass's code, which
// is gone by the time this class's destructor runs. The destructor checks
// that: destroying a started thread that has not ended is a programming
// error, reported on stderr, and the program aborts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TThread {
public:
    enum class Priority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };
    using Clock = std::chrono::steady_clock;

    explicit TThread(bool createSuspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void setPriority(Priority priority);
    Priority priority() const { return priority_; }
    void Start();
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    // Waits until the thread has ended, at most `timeout`. On the UI thread
    // it keeps handling queued events meanwhile, so a worker waiting in
    // Synchronize cannot deadlock it. True when the thread has ended.
    bool WaitFor(std::chrono::milliseconds timeout);

    // Whether the thread obtained the real-time policy it asked for.
    bool realtime() const { return realtime_.load(std::memory_order_acquire); }

protected:
    virtual void Execute() = 0;

    // Runs `method` on the UI thread and waits until it has run. A stop
    // request ends the wait: the method then does not run (if it has not
    // begun yet). An exception thrown by the method is thrown here again.
    void Synchronize(const std::function<void()>& method);

    // Sleeps until an absolute deadline on the monotonic clock. Returns
    // early, with false, when a stop is requested.
    bool SleepUntil(Clock::time_point deadline);

private:
    void run();
    void applyPriority();

    std::thread thread_;
    Priority priority_ = Priority::Normal;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> realtime_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};
