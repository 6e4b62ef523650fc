// The UI thread's cost of one frame: frames go one at a time through a
// stepped virtual interface, and under callgrind (--instr-atstart=no)
// instrumentation is on only from the frame on the line to the end of the
// repaint it caused. Prints one JSON object; ./benchmark adds the counts.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "form.h"
#include "pipeline_bench.h"
#include "string_grid.h"
#include "virtual_dmx.h"

namespace bench {
namespace {

using d2xx::VirtualDmxInterface;

// Runs on the UI thread behind everything the frame's hand-off queued,
// including the repaint request, which it carries out if still pending.
class RepaintDone : public QObject {
public:
    std::promise<void>* done = nullptr;
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::User) return QObject::event(e);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        done->set_value();
        return true;
    }
};

}  // namespace

int uiCost(int argc, char** argv)
{
    const bool changing = hasArg(argc, argv, "--changing");
    const int frames = std::max(1, std::stoi(argValue(argc, argv, "--frames", "50")));
    QApplication app(argc, argv);
    loadWindowFont();
    auto line = VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512);
    d2xx::registerBackend(line->backend());
    TForm1 form;
    Form1 = &form;
    form.show();
    RepaintDone marker;
    using Call = VirtualDmxInterface::Call;

    std::thread controller;
    QTimer::singleShot(0, &app, [&] {
        form.Button2->click();
        controller = std::thread([&] {
            while (line->callCount(Call::WaitCommEvent) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::size_t passes = 0;
            auto oneFrame = [&](std::uint64_t k, bool measured) {
                std::promise<void> done;
                marker.done = &done;
                if (measured) CALLGRIND_START_INSTRUMENTATION;
                line->sendPatternFrame(k);
                ++passes;
                while (line->callCount(Call::PurgeComm, d2xx::PURGE_TXABORT) < passes)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                QCoreApplication::postEvent(&marker, new QEvent(QEvent::User), Qt::LowEventPriority);
                done.get_future().wait();
                if (measured) CALLGRIND_STOP_INSTRUMENTATION;
            };
            for (std::uint64_t k = 0; k < 3; ++k) oneFrame(k, false);  // warm caches and the glyph cache
            // The grid holds back a repaint that comes within its display
            // period of the last one: let the warm-up's run before measuring,
            // so a measured frame never pays for a warm-up frame's cells.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * TStringGrid::kRepaintPeriodMs));
            {
                std::promise<void> settled;
                marker.done = &settled;
                QCoreApplication::postEvent(&marker, new QEvent(QEvent::User), Qt::LowEventPriority);
                settled.get_future().wait();
            }
            for (int i = 0; i < frames; ++i) oneFrame(changing ? 3 + static_cast<std::uint64_t>(i) : 2, true);
            QMetaObject::invokeMethod(&app, [&] {
                if (const QString shot = argValue(argc, argv, "--screenshot", "").c_str(); !shot.isEmpty())
                    form.grab().save(shot);
                form.Button2->click();
                app.quit();
            });
        });
    });
    app.exec();
    controller.join();
    form.close();
    std::printf("{\"kind\":\"ui-cost\",\"changing\":%s,\"frames\":%d,\"platform\":\"%s\",\"pid\":%d}\n",
                changing ? "true" : "false", frames, qgetenv("QT_QPA_PLATFORM").constData(), static_cast<int>(getpid()));
    return 0;
}

}  // namespace bench
