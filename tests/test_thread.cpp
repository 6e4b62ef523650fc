// The worker thread class: suspended start, priorities, stop requests and
// the hand-off to the UI thread.
#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <stdexcept>

#include <sched.h>
#include <chrono>
#include <thread>

#include "tthread.h"

namespace {

class Worker : public TThread {
public:
    explicit Worker(std::function<void(Worker&)> body) : TThread(true), body_(std::move(body)) {}
    ~Worker() override
    {
        Terminate();
        WaitFor(std::chrono::seconds(10));
    }
    using TThread::SleepUntil;
    using TThread::Synchronize;

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(Worker&)> body_;
};

// Asks the kernel, not the thread library (which remembers what it was told).
int currentPolicy() { return sched_getscheduler(0); }

}  // namespace

class ThreadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsOnlyOnceStarted()
    {
        std::atomic<int> runs{0};
        Worker w([&](Worker&) { ++runs; });
        QThread::msleep(20);
        QCOMPARE(runs.load(), 0);
        w.Start();
        QVERIFY(w.WaitFor(std::chrono::seconds(5)));
        QCOMPARE(runs.load(), 1);
        QVERIFY(w.Finished());
    }

    void stopRequestEndsASleep()
    {
        std::atomic<bool> sleptToTheEnd{true};
        Worker w([&](Worker& self) { sleptToTheEnd = self.SleepUntil(TThread::Clock::now() + std::chrono::hours(1)); });
        w.Start();
        QThread::msleep(20);
        w.Terminate();
        QVERIFY(w.WaitFor(std::chrono::seconds(5)));
        QVERIFY(!sleptToTheEnd);
    }

    void exceptionEndsOnlyThatThread()
    {
        Worker w([](Worker&) { throw std::runtime_error("lost the line"); });
        w.Start();
        QVERIFY(w.WaitFor(std::chrono::seconds(5)));
    }

    void synchronizeRunsOnTheUiThreadAndWaits()
    {
        std::atomic<bool> onUi{false};
        std::atomic<bool> returnedAfter{false};
        QThread* ui = QThread::currentThread();
        Worker w([&](Worker& self) {
            bool ran = false;
            self.Synchronize([&] {
                onUi = QThread::currentThread() == ui;
                ran = true;
            });
            returnedAfter = ran;
        });
        w.Start();
        QTRY_VERIFY(w.Finished());
        QVERIFY(onUi);
        QVERIFY(returnedAfter);
    }

    void synchronizePassesBackAnException()
    {
        std::atomic<bool> caught{false};
        Worker w([&](Worker& self) {
            try {
                self.Synchronize([] { throw std::runtime_error("display failed"); });
            } catch (const std::runtime_error&) {
                caught = true;
            }
        });
        w.Start();
        QTRY_VERIFY(w.Finished());
        QVERIFY(caught);
    }

    // A UI thread that stops a worker waiting in the hand-off and then waits
    // for it must not deadlock, whichever comes first.
    void stoppingAWorkerWaitingInTheHandOffNeverHangs()
    {
        for (int round = 0; round < 20; ++round) {
            std::atomic<bool> waiting{false};
            Worker w([&](Worker& self) {
                while (!self.Terminated()) {
                    waiting = true;
                    self.Synchronize([] {});
                }
            });
            w.Start();
            while (!waiting) QThread::yieldCurrentThread();
            if (round % 2) QCoreApplication::processEvents();
            w.Terminate();
            QVERIFY(w.WaitFor(std::chrono::seconds(5)));
        }
    }

    void timeCriticalRunsRealTimeWherePermitted()
    {
        std::atomic<int> policy{-1};
        Worker w([&](Worker&) { policy = currentPolicy(); });
        w.setPriority(TThread::Priority::TimeCritical);
        w.Start();
        QVERIFY(w.WaitFor(std::chrono::seconds(5)));
        QCOMPARE(policy.load(), w.realtime() ? SCHED_FIFO : SCHED_OTHER);

        Worker normal([&](Worker&) { policy = currentPolicy(); });
        normal.Start();
        QVERIFY(normal.WaitFor(std::chrono::seconds(5)));
        QCOMPARE(policy.load(), SCHED_OTHER);
    }

    // A real-time thread that never blocks is put back on the normal policy
    // instead of owning a core for ever.
    void spinningRealTimeThreadIsDemoted()
    {
        std::atomic<bool> demoted{false};
        Worker w([&](Worker& self) {
            const auto giveUp = TThread::Clock::now() + std::chrono::seconds(5);
            while (!self.Terminated() && TThread::Clock::now() < giveUp) {
                if (currentPolicy() == SCHED_OTHER) {
                    demoted = true;
                    return;
                }
            }
        });
        w.setPriority(TThread::Priority::TimeCritical);
        w.Start();
        QVERIFY(w.WaitFor(std::chrono::seconds(10)));
        if (!w.realtime()) QSKIP("this process may not use real-time scheduling");
        QVERIFY(demoted);
    }

    // The owner must stop and join a thread before destroying it; a thread
    // object destroyed while its body still runs would run freed code, so
    // the destructor refuses loudly instead of joining a half-destroyed
    // object. Checked in a child process of this program (started afresh,
    // not forked: ThreadSanitizer allows no threads after a fork), which is
    // expected to abort.
    void destroyingARunningThreadAborts()
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESTROY_A_RUNNING_THREAD"), QStringLiteral("1"));
        // ThreadSanitizer rightly sees the very hazard the check is there
        // for (the object's vtable going while the thread runs); in the child
        // it may say so, but must not end it before the check does.
        environment.insert(QStringLiteral("TSAN_OPTIONS"), QStringLiteral("report_bugs=0"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY2(child.readAllStandardError().contains("destroyed while it still ran"), "no word of why");
    }
};

// Destroys a thread object while its thread runs, which must abort.
static int destroyARunningThread()
{
    class Spinner : public TThread {
    public:
        Spinner() : TThread(true) {}

    protected:
        void Execute() override
        {
            while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    {
        Spinner spinner;
        spinner.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;  // not reached
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("DESTROY_A_RUNNING_THREAD")) return destroyARunningThread();
    QCoreApplication app(argc, argv);
    ThreadTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_thread.moc"
