// Re-plugging the dongle while connected: the time from the moment the
// emulated FT232R is plugged in again to the first datagram that carries a
// frame the line sent after it, with no click in between. The real window,
// receiver and sender over the FTDI backend (real libftdi and libusb), the
// chip emulated under umockdev; a listener of our own on port 3333 takes
// the kernel's arrival time of each datagram.
//
// Also the Connect itself: the click until it returns, on a plain FT232R
// (the wait for a Pro widget's answer included).
//
// Runs under umockdev-wrapper inside the private network namespace
// (./benchmark takes care of both). Prints one JSON object:
//   {"kind":"replug","replugs":N,"median_ms":..,"max_ms":..,"times_ms":[..],"connect_ms":..}
//
//   replug_bench [--replugs N]
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "form.h"
#include "d2xx.h"
#include "datagram_capture.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "private_network.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSlots = 512;

std::int64_t realtimeNanos()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::vector<std::uint8_t> slotsOf(const ReceivedDatagram& d)
{
    if (d.bytes.size() != 521) return {};
    return {d.bytes.begin() + 9, d.bytes.end()};
}

bool isLineFrame(const std::vector<std::uint8_t>& slots, std::uint64_t upTo)
{
    for (std::uint64_t k = 0; k <= upTo + 1; ++k) {
        const auto frame = ftdiemu::lineFrame(kSlots, k);
        if (std::equal(frame.begin() + 1, frame.end(), slots.begin(), slots.end())) return true;
    }
    return false;
}

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

// Datagrams until one carries a frame of the line other than `notThis`;
// its arrival time, or nullopt after `timeout`.
std::optional<std::int64_t> firstNewFrame(DatagramCapture& udp, ftdiemu::EmulatedFtdi& chip,
                                          const std::vector<std::uint8_t>& notThis, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto d = udp.receive(200ms, pump);
        if (!d) continue;
        const auto slots = slotsOf(*d);
        if (slots.empty() || slots == notThis) continue;
        if (isLineFrame(slots, chip.lineBreaks())) return d->arrivalNanos;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    int replugs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--replugs") == 0) replugs = std::max(1, std::atoi(argv[i + 1]));
    requirePrivateNetwork();
    QApplication app(argc, argv);
    if (!ftdiemu::underUmockdevWrapper()) {
        std::fprintf(stderr, "replug_bench: run under umockdev-wrapper\n");
        return 2;
    }
    ftdiemu::Testbed testbed;
    d2xx::unregisterAllBackends();
    d2xx::registerFtdiBackend();
    auto chip = testbed.addChip();
    ftdiemu::DmxLine line;
    line.slots = kSlots;
    line.chipBuffer = 65536;
    chip->startLine(line);

    DatagramCapture udp;
    auto form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->show();
    QTimer dismiss;  // a message box would mean the Connect failed: answer it, and it shows below
    QObject::connect(&dismiss, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
    });
    dismiss.start(10);
    const auto clicked = std::chrono::steady_clock::now();
    form->Button2->click();
    const double connectMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count();
    if (form->Button2->text() != QStringLiteral("Disconnect")) {
        std::fprintf(stderr, "replug_bench: Connect failed\n");
        return 1;
    }
    if (!firstNewFrame(udp, *chip, {}, 5s)) {
        std::fprintf(stderr, "replug_bench: no frames before the first unplug\n");
        return 1;
    }

    std::vector<double> times;
    for (int i = 0; i < replugs; ++i) {
        chip->unplug();
        // Away long enough for the receiver to back off fully.
        for (const auto until = std::chrono::steady_clock::now() + 700ms; std::chrono::steady_clock::now() < until;)
            pump();
        udp.drain();
        const auto frozen = udp.receive(500ms, pump);
        const auto frozenSlots = frozen ? slotsOf(*frozen) : std::vector<std::uint8_t>{};
        const auto plugged = realtimeNanos();
        chip->replug();
        const auto arrived = firstNewFrame(udp, *chip, frozenSlots, 10s);
        if (!arrived) {
            std::fprintf(stderr, "replug_bench: no new frame within 10 s of re-plug %d\n", i + 1);
            return 1;
        }
        times.push_back(static_cast<double>(*arrived - plugged) / 1e6);
        std::fprintf(stderr, "replug_bench: re-plug %d: %.1f ms\n", i + 1, times.back());
    }
    form->Button2->click();  // Disconnect
    chip->stopLine();

    auto sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::string list;
    for (double t : times) list += (list.empty() ? "" : ",") + std::to_string(t);
    std::printf("{\"kind\":\"replug\",\"replugs\":%d,\"median_ms\":%.3f,\"max_ms\":%.3f,\"times_ms\":[%s],"
                "\"connect_ms\":%.3f}\n",
                replugs, sorted[sorted.size() / 2], sorted.back(), list.c_str(), connectMs);
    std::fflush(stdout);
    form.reset();
    Form1 = nullptr;
    return 0;
}
