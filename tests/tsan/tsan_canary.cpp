// Two deliberate data races in our own code, reached from Qt: ThreadSanitizer
// must report both with the project's suppression file, or that file hides
// races it should not (tests/tsan.cmake checks the report).
//
//  * a QThread's run() writes a plain int that the main thread reads;
//  * a call queued to the main thread (as Synchronize hands over ShowFrame)
//    writes a plain int that the posting thread reads.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Unsynchronised on purpose.
int writtenByQThread = 0;
int writtenByQueuedCall = 0;

class CanaryThread : public QThread {
protected:
    void run() override
    {
        for (int i = 1; i <= 1000; ++i) writtenByQThread = i;
    }
};

int readWhileAQThreadWrites()
{
    CanaryThread thread;
    thread.start();
    int sum = 0;
    while (!thread.isFinished()) sum += writtenByQThread;
    thread.wait();
    return sum + writtenByQThread;
}

int readWhileAQueuedCallWrites(QCoreApplication& app)
{
    std::atomic<bool> done{false};
    int seen = 0;
    std::thread poster([&] {
        QMetaObject::invokeMethod(&app, [] { writtenByQueuedCall = 42; }, Qt::QueuedConnection);
        while (seen != 42) {
            seen = writtenByQueuedCall;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    poster.join();
    return seen;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int fromThread = readWhileAQThreadWrites();
    const int fromQueuedCall = readWhileAQueuedCallWrites(app);
    return fromThread > 0 && fromQueuedCall == 42 ? 0 : 1;
}
