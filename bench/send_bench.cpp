// Pacing of the broadcast sender, measured on the wire inside the private
// network namespace: KVNSendThread (absolute 20 ms deadlines) and, for
// comparison, a naive sender that sleeps 20 ms after each send, one after
// the other in the same run.
//
//   send_bench <label> [seconds per sender]
//
// Run it through bench/send-bench.sh, which also loads the cores.
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Dmx_send_thread.h"
#include "Main.h"
#include "datagram_capture.h"
#include "datagram_stats.h"
#include "private_network.h"
#include "udp_broadcast_socket.h"

namespace {

constexpr double kPeriodMs = 20.0;

// Kernel arrival times of the datagrams of one run, from the first datagram
// on for `seconds`, handling UI events meanwhile.
std::vector<std::int64_t> collectArrivals(DatagramCapture& capture, double seconds)
{
    std::vector<std::int64_t> arrivals;
    const auto spanNanos = static_cast<std::int64_t>(seconds * 1e9);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5);
    while (std::chrono::steady_clock::now() < giveUp) {
        const auto d = capture.receive(std::chrono::milliseconds(5));
        if (!d) {
            QCoreApplication::processEvents();
            continue;
        }
        if (!arrivals.empty() && d->arrivalNanos - arrivals.front() > spanNanos) break;
        arrivals.push_back(d->arrivalNanos);
    }
    return arrivals;
}

DatagramStats measureSendThread(DatagramCapture& capture, double seconds)
{
    KVNSendThread sender(true);
    sender.Start();
    const auto arrivals = collectArrivals(capture, seconds);
    sender.Terminate();
    sender.WaitFor(std::chrono::seconds(5));
    return datagramStats(arrivals, kPeriodMs);
}

// The obvious loop: send, then sleep a period. Every send's cost and every
// late wake adds up.
DatagramStats measureNaiveSender(DatagramCapture& capture, double seconds)
{
    std::atomic<bool> stop{false};
    std::thread naive([&] {
        std::vector<std::uint8_t> datagram(521, 0);
        UdpBroadcastSocket socket;
        while (!stop.load()) {
            socket.setProto("udp");
            socket.setAddr("255.255.255.255");
            socket.setPort("3333");
            if (socket.Connect()) socket.Send(datagram.data(), datagram.size());
            socket.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto arrivals = collectArrivals(capture, seconds);
    stop = true;
    naive.join();
    return datagramStats(arrivals, kPeriodMs);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string why = whyNotPrivateNetwork();
    if (!why.empty()) {
        std::fprintf(stderr, "send_bench: refusing to send on this network: %s\n", why.c_str());
        return 2;
    }
    const std::string label = argc > 1 ? argv[1] : "idle";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    TForm1 window;  // the sender reads the universe from it and uses its socket
    Form1 = &window;
    window.Edit2->setText(QStringLiteral("0"));

    DatagramCapture capture;
    printDatagramStats(label + " KVNSendThread", measureSendThread(capture, seconds));
    capture.drain();
    printDatagramStats(label + " naive sleep-after-send", measureNaiveSender(capture, seconds));
    Form1 = nullptr;
    return 0;
}
