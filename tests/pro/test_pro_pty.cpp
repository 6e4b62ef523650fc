// A Pro widget played through a pseudo-terminal: the widget's side is the
// master, the host reads the slave as it would read a serial device, both
// raw. The played widget answers the probe and, once asked to, streams its
// label-5 packets written in pieces of odd sizes; the frames come out of the
// receive queue exact.
//
// Threads: the played widget (master side) and the host's reader (slave
// side, the ProWidget's transport thread) each run on their own; the test's
// thread probes and reads frames. Only the test's thread asserts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver_steps.h"
#include "frame_queue.h"
#include "gtest_bytes.h"
#include "pro_streams.h"
#include "pro_widget.h"

using namespace d2xx;
using namespace d2xx::pro;
using protest::Bytes;
using protest::dmxPacket;
using protest::frame;
using protest::message;

namespace {

bool makeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits until `fd` is readable or `stop` is signalled; true for readable.
bool waitReadable(int fd, int stop)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return (fds[0].revents & POLLIN) != 0;
    }
}

// Writes `bytes` in pieces of 1, 7, 13, 61, 3, ... bytes, each its own
// write, so the host's reads split messages anywhere.
bool writeInOddPieces(int fd, std::span<const std::uint8_t> bytes)
{
    static constexpr std::size_t kPieces[] = {1, 7, 13, 61, 3, 127, 5};
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        const std::size_t n = std::min(bytes.size(), kPieces[i % std::size(kPieces)]);
        if (!writeAll(fd, bytes.first(n))) return false;
        bytes = bytes.subspan(n);
        std::this_thread::yield();
    }
    return true;
}

const Bytes kSerial{0x21, 0x43, 0x65, 0x87};  // 87654321
const Bytes kParameters{44, 1, 9, 1, 40};      // firmware 1.44

// The widget's side of the pty, on its own thread. It answers label 10 and
// label 3; after label 8 with 0 it sends its packets one at a time, each once
// the test has read the one before (`framesRead`), so none is passed over.
class PlayedWidget {
public:
    PlayedWidget(int master, int stop, std::vector<Bytes> packets, const std::atomic<std::size_t>& framesRead)
        : master_(master), stop_(stop), packets_(std::move(packets)), framesRead_(framesRead)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~PlayedWidget() { thread_.join(); }  // after the stop signal

    std::atomic<bool> heardProbe{false};
    std::atomic<bool> heardSendAlways{false};
    std::atomic<bool> failed{false};

private:
    void run()
    {
        MessageParser parser;
        // The widget was mid-packet when the host opened the port: the
        // host's first bytes are the end of a packet.
        const Bytes before = dmxPacket(frame(100, 9));
        if (!writeAll(master_, std::span(before).last(40))) return fail();
        std::uint8_t buffer[256];
        while (waitReadable(master_, stop_)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return fail();
            bool streamNow = false;
            bool ok = true;
            parser.feed(std::span(buffer, static_cast<std::size_t>(n)),
                        [&](std::uint8_t label, std::span<const std::uint8_t> data) {
                            if (label == GetWidgetSerialNumber) {
                                heardProbe = true;
                                ok = ok && writeInOddPieces(master_, message(label, kSerial));
                            } else if (label == GetWidgetParameters) {
                                ok = ok && writeInOddPieces(master_, message(label, kParameters));
                            } else if (label == ReceiveDmxOnChange && data.size() == 1 && data[0] == 0) {
                                heardSendAlways = true;
                                streamNow = true;
                            }
                        });
            if (!ok) return fail();
            if (streamNow) return stream();
        }
    }
    void stream()
    {
        for (std::size_t k = 0; k < packets_.size(); ++k) {
            if (!writeInOddPieces(master_, packets_[k])) return fail();
            const bool read = drivertest::waitUntil([&] { return framesRead_.load() > k || stopped(); },
                                                    std::chrono::seconds(20));
            if (!read || stopped()) return;
        }
    }
    bool stopped() const
    {
        pollfd fd{stop_, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }
    void fail() { failed = true; }

    const int master_;
    const int stop_;
    const std::vector<Bytes> packets_;
    const std::atomic<std::size_t>& framesRead_;
    std::thread thread_;
};

// The host's reader of the slave side: every read goes to the widget's
// receive(), as a serial backend's reading thread would do.
class HostReader {
public:
    HostReader(int slave, int stop, ProWidget& widget) : slave_(slave), stop_(stop), widget_(widget)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~HostReader() { thread_.join(); }  // after the stop signal

    std::atomic<bool> failed{false};

private:
    void run()
    {
        std::uint8_t buffer[512];
        while (waitReadable(slave_, stop_)) {
            const ssize_t n = ::read(slave_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                return;
            }
            widget_.receive(std::span(buffer, static_cast<std::size_t>(n)));
        }
    }

    const int slave_;
    const int stop_;
    ProWidget& widget_;
    std::thread thread_;
};

struct Pty {
    int master = -1;
    int slave = -1;
    int stop = -1;
    bool open()
    {
        stop = ::eventfd(0, EFD_CLOEXEC);
        return stop >= 0 && ::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0 && makeRaw(master) &&
               makeRaw(slave);
    }
    void signalStop() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop, &one, sizeof one);
    }
    ~Pty()
    {
        for (const int fd : {master, slave, stop})
            if (fd >= 0) ::close(fd);
    }
};

TEST(ProWidgetOverPty, ProbeThenExactFrames)
{
    const std::vector<Bytes> frames{frame(513, 1), frame(200, 2), frame(25, 3), frame(25, 4, 0xCC), Bytes{0x00}};
    std::vector<Bytes> packets;
    for (const Bytes& f : frames) packets.push_back(dmxPacket(f));

    Pty pty;
    ASSERT_TRUE(pty.open()) << "no pseudo-terminal: " << std::strerror(errno);
    FrameQueue queue;
    queue.setEventMask(EV_ERR);
    COMMTIMEOUTS atOnce{};
    atOnce.ReadIntervalTimeout = FrameQueue::kReadIntervalReturnAtOnce;
    queue.setReadTimeouts(atOnce);
    const int slave = pty.slave;
    ProWidget widget(queue, [slave](std::span<const std::uint8_t> bytes) { return writeAll(slave, bytes); });

    std::atomic<std::size_t> framesRead{0};
    std::vector<Bytes> read;
    std::optional<WidgetInfo> info;
    bool startSent = false;
    {
        PlayedWidget played(pty.master, pty.stop, packets, framesRead);
        HostReader reader(pty.slave, pty.stop, widget);
        // Generous: the wait bounds a stalled test, not the widget's speed.
        info = widget.probe(std::chrono::seconds(10));
        if (info) startSent = widget.startReceiving();
        for (std::size_t k = 0; startSent && k < frames.size(); ++k) {
            if (!drivertest::waitUntil([&] { return queue.eventPending(); }, std::chrono::seconds(20))) break;
            read.push_back(drivertest::readLikeReceiver(queue).bytes);
            framesRead = k + 1;
        }
        pty.signalStop();
        EXPECT_FALSE(played.failed.load());
        EXPECT_FALSE(reader.failed.load());
        EXPECT_TRUE(played.heardProbe.load());
        EXPECT_EQ(played.heardSendAlways.load(), startSent);
    }
    ASSERT_TRUE(info) << "no reply to the probe";
    EXPECT_EQ(info->describe(), "Pro widget, firmware 1.44, serial 87654321");
    ASSERT_TRUE(startSent);
    ASSERT_EQ(read.size(), frames.size()) << "frames missing";
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_PRED_FORMAT2(drivertest::sameBytes, read[k], frames[k]) << "frame " << k;
    EXPECT_EQ(queue.framesDropped(), 0u);
    EXPECT_EQ(widget.counters().messagesDropped, 0u) << "the tail of a packet before the first start is skipped";
}

}  // namespace
