#include "tthread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Qt's event queue orders a posted call after the posting, but with a lock
// ThreadSanitizer does not see (Qt is not built with it). These tell it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void announceHandOff(void* address) { __tsan_release(address); }
void receiveHandOff(void* address) { __tsan_acquire(address); }
#else
void announceHandOff(void*) {}
void receiveHandOff(void*) {}
#endif

// Moderate: above every normal thread, below the kernel's interrupt threads (50).
constexpr int kRealtimePriority = 20;
// CPU time a real-time thread may use without blocking before it is demoted.
constexpr rlim_t kRealtimeBudgetMicros = 200'000;
constexpr rlim_t kRealtimeHardLimitMicros = 2'000'000;

std::array<std::atomic<pid_t>, 16> realtimeThreads{};

// SIGXCPU arrives when a real-time thread ran past its budget without
// blocking: put every real-time thread back on the normal policy.
extern "C" void demoteRealtimeThreads(int)
{
    for (auto& slot : realtimeThreads) {
        const pid_t tid = slot.load(std::memory_order_relaxed);
        if (tid == 0) continue;
        sched_param normal{};
        syscall(SYS_sched_setscheduler, tid, SCHED_OTHER, &normal);
    }
}

void boundRealtimeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = demoteRealtimeThreads;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGXCPU, &action, nullptr);
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        limit.rlim_cur = kRealtimeBudgetMicros;
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kRealtimeHardLimitMicros)
            limit.rlim_max = kRealtimeHardLimitMicros;
        if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_RTTIME, &limit);
    });
}

std::atomic<pid_t>* claimRealtimeSlot(pid_t tid)
{
    for (auto& slot : realtimeThreads) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, tid)) return &slot;
    }
    return nullptr;
}

bool onUiThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// One hand-off to the UI thread. The worker may give up waiting (on a stop
// request) only while the call has not begun; once begun it runs to its end.
struct SyncCall {
    enum class State { Pending, Running, Done, Cancelled };
    std::mutex mutex;
    std::condition_variable done;
    State state = State::Pending;
    std::function<void()> method;
    std::exception_ptr error;
};

}  // namespace

TThread::TThread(bool createSuspended)
{
    // Threads are always created suspended and started explicitly.
    (void)createSuspended;
}

TThread::~TThread()
{
    if (!thread_.joinable()) return;
    if (!Finished()) {
        std::fprintf(stderr, "dmx2kvn: a worker thread was destroyed while it still ran; "
                             "its owner must stop and join it first\n");
        std::abort();
    }
    thread_.join();
}

void TThread::setPriority(Priority priority) { priority_ = priority; }

void TThread::Start()
{
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void TThread::Terminate()
{
    {
        std::lock_guard lock(mutex_);
        terminated_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

void TThread::applyPriority()
{
    if (priority_ != Priority::TimeCritical) return;
    boundRealtimeOnce();
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    auto* slot = claimRealtimeSlot(tid);
    if (!slot) return;
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        realtime_.store(true, std::memory_order_release);
    else
        slot->store(0);  // not permitted: stay at the normal policy
}

void TThread::run()
{
    applyPriority();
    try {
        Execute();
    } catch (...) {
        // An exception that escapes the body ends this thread only.
    }
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (auto& slot : realtimeThreads) {
        pid_t mine = tid;
        slot.compare_exchange_strong(mine, 0);
    }
    {
        std::lock_guard lock(mutex_);
        finished_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

bool TThread::WaitFor(std::chrono::milliseconds timeout)
{
    if (!started_.load()) return true;
    const auto deadline = Clock::now() + timeout;
    const bool pump = onUiThread();
    std::unique_lock lock(mutex_);
    while (!Finished()) {
        const auto slice = pump ? std::min(deadline, Clock::now() + std::chrono::milliseconds(5)) : deadline;
        wake_.wait_until(lock, slice, [&] { return Finished(); });
        if (Finished() || Clock::now() >= deadline) break;
        if (pump) {
            lock.unlock();
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            lock.lock();
        }
    }
    lock.unlock();
    if (!Finished()) return false;
    if (thread_.joinable()) thread_.join();
    return true;
}

bool TThread::SleepUntil(Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [&] { return Terminated(); });
    return !Terminated();
}

void TThread::Synchronize(const std::function<void()>& method)
{
    if (onUiThread()) {
        method();
        return;
    }
    auto* app = QCoreApplication::instance();
    if (!app || Terminated()) return;

    auto call = std::make_shared<SyncCall>();
    call->method = method;
    // Hold the call's lock while posting it: the UI thread takes the same
    // lock before running the method, which orders everything this thread
    // wrote before the hand-off ahead of the method.
    std::unique_lock lock(call->mutex);
    announceHandOff(call.get());
    QMetaObject::invokeMethod(app, [call] {
        receiveHandOff(call.get());
        {
            std::lock_guard lock(call->mutex);
            if (call->state != SyncCall::State::Pending) return;
            call->state = SyncCall::State::Running;
        }
        std::exception_ptr error;
        try {
            call->method();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            call->error = error;
            call->state = SyncCall::State::Done;
        }
        call->done.notify_all();
    }, Qt::QueuedConnection);

    // Wait for the UI thread, looking at the stop request every few
    // milliseconds (Terminate does not know about this call).
    while (call->state != SyncCall::State::Done) {
        if (call->state == SyncCall::State::Pending && Terminated()) {
            call->state = SyncCall::State::Cancelled;
            return;
        }
        call->done.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (call->error) std::rethrow_exception(call->error);
}
