// Round trip: the emulated FT232R recorded with --record's recorder while
// the receiver reads it (a raw DMX line with noise and an overrun, then a
// Pro widget with DMX and RDM packets), the recording replayed at @fast:
// the replay gives every frame the live receiver read, in the same order,
// none mixed or shifted, and the same breaks, errors and drops. tshark opens
// each recording without error and decodes its FTDI status bytes.
//
// With DMX2KVN_WRITE_CAPTURES=DIR the recordings are also copied to DIR
// (how tests/captures/ was seeded).
//
// Runs under umockdev-wrapper (see tests/ftdi.cmake).
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "capture_files.h"
#include "capture_recorder.h"
#include "ftdi_test_support.h"
#include "replay_backend.h"
#include "scratch.h"
#include "tshark_check.h"

using namespace std::chrono_literals;
using namespace ftditest;
using capturetest::Bytes;

namespace {

constexpr int kSlots = 100;

// Whether `part` is `whole` with frames left out: every frame of `part`
// in `whole`, in the same order.
bool inOrderWithin(const std::vector<Bytes>& part, const std::vector<Bytes>& whole)
{
    std::size_t at = 0;
    for (const Bytes& frame : part) {
        while (at < whole.size() && whole[at] != frame) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

struct Live {
    std::vector<Bytes> frames;
    d2xx::LineCounters counters;
};

// Reads like the receiver for `duration` (calling `meanwhile` once, half
// way), then lets the line go quiet and takes the counters.
Live readLive(d2xx::Handle h, std::chrono::milliseconds duration, const std::function<void()>& meanwhile,
              const std::function<void()>& stop)
{
    Live live;
    HandleWatchdog watchdog(h, duration + 10000ms);
    const auto start = std::chrono::steady_clock::now();
    bool halfWay = false;
    while (std::chrono::steady_clock::now() - start < duration) {
        if (!halfWay && std::chrono::steady_clock::now() - start > duration / 2) {
            halfWay = true;
            meanwhile();
        }
        const ReadFrame f = readLikeTheReceiver(h);
        if (!f.waited) break;
        if (!f.bytes.empty()) live.frames.push_back(f.bytes);
    }
    stop();
    // The chip's buffer emptied (a loaded host is behind): the counters
    // stay still for a while.
    d2xx::LineCounters last{};
    d2xx::getLineCounters(h, &live.counters);
    for (int still = 0; still < 5; live.counters = last) {
        std::this_thread::sleep_for(100ms);
        d2xx::getLineCounters(h, &last);
        still = last == live.counters ? still + 1 : 0;
    }
    return live;
}

void keepCapture(const std::string& path, const char* name)
{
    if (const char* dir = std::getenv("DMX2KVN_WRITE_CAPTURES"))
        std::filesystem::copy_file(path, std::filesystem::path(dir) / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

class TestCaptureRoundTrip : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;
    scratch::Folder folder_{"h-cap-round-trip"};

    // Records the chip while `run` reads it live, opened through the
    // selection it is given (as --record gives it); the recording's path.
    std::string record(const char* name, const std::function<void(const d2xx::Selection&)>& run)
    {
        const std::string path = (folder_.path() / name).string();
        std::string error;
        const auto recorder = d2xx::capture::CaptureRecorder::create(path, d2xx::capture::kDefaultRecordLimit, error);
        if (!recorder) qFatal("%s", error.c_str());
        d2xx::Selection recorded;
        recorded.setOpenOptions(d2xx::OpenOptions{recorder});
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
        run(recorded);
        recorder->finish();
        keepCapture(path, name);
        return path;
    }

    capturetest::Replayed replayed(const std::string& path)
    {
        d2xx::unregisterAllBackends();
        d2xx::capture::registerReplayBackend();
        return capturetest::replay(path + "@fast");
    }

    static void compare(const Live& live, const capturetest::Replayed& r)
    {
        QVERIFY2(r.opened, r.error.c_str());
        QVERIFY(!live.frames.empty());
        QVERIFY2(inOrderWithin(live.frames, r.frames),
                 qPrintable(QString("live %1 frames, replayed %2").arg(live.frames.size()).arg(r.frames.size())));
        QCOMPARE(r.counters.breaks, live.counters.breaks);
        QCOMPARE(r.counters.framingErrors, live.counters.framingErrors);
        QCOMPARE(r.counters.overruns, live.counters.overruns);
        QCOMPARE(r.counters.framesDropped, live.counters.framesDropped);
    }

    void checkWithTshark(const std::string& path, std::uint8_t statusBit)
    {
        const auto reading = capturetest::readWithTshark(path, (folder_.path() / "tshark").string());
        QVERIFY2(reading.ran, "tshark did not run");
        QVERIFY2(reading.exitCode == 0 && reading.errors.empty(), reading.errors.c_str());
        QCOMPARE(reading.malformed, std::size_t{0});
        QVERIFY(!reading.lineStatuses.empty());
        QVERIFY(std::any_of(reading.lineStatuses.begin(), reading.lineStatuses.end(),
                            [&](unsigned s) { return (s & statusBit) == statusBit; }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(ftdiemu::underUmockdevWrapper(), "run this test under umockdev-wrapper");
        testbed_ = std::make_unique<ftdiemu::Testbed>();
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    // The line runs before the Connect, so the purge after the probe falls
    // in the middle of the line's bytes, perhaps right after a break whose
    // BI persists: the replay must read the bytes after it as live did.
    void rawLine()
    {
        Live live;
        const std::string path = record("raw-line.pcap", [&](const d2xx::Selection& selection) {
            auto chip = testbed_->addChip();
            ftdiemu::DmxLine line;
            line.slots = kSlots;
            line.chipBuffer = 4096;
            line.noiseInFrameEvery = 7;
            line.noiseAfterFrameEvery = 11;
            chip->startLine(line);
            const d2xx::Handle h = connectLikeTheWindow(selection);
            const ClosedAtEnd closer{h};
            QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
            setUpLikeTheReceiver(h);
            live = readLive(h, 2000ms, [&] { chip->stallHost(400ms); }, [&] { chip->stopLine(); });
            QVERIFY(live.counters.overruns > 0);
            QVERIFY(live.counters.framesDropped > 0);
        });
        const auto r = replayed(path);
        compare(live, r);
        // The frames the receiver passed over while reading (a newer one
        // came first) are frames the line sent, whole. (Before its first
        // read the receiver was not reading yet: the frames there begin
        // right after the purge that ends the probe, where a start code at
        // the end of a packet with BI still set is taken for a break, as
        // live; ftdi_packets.h.)
        FrameMatcher matcher(kSlots);
        const auto first = std::find(r.frames.begin(), r.frames.end(), live.frames.front());
        for (auto frame = first; frame != r.frames.end(); ++frame)
            if (std::find(live.frames.begin(), live.frames.end(), *frame) == live.frames.end())
                QVERIFY2(matcher.match(*frame, 1u << 20), drivertest::hex(*frame).c_str());
        checkWithTshark(path, 0x10);  // a break
    }

    // A Pro widget: DMX and RDM packets, and one the widget lost bytes of.
    void proWidget()
    {
        Live live;
        const std::string path = record("pro-widget.pcap", [&](const d2xx::Selection& selection) {
            ftdiemu::ChipIdentity id;
            id.product = "DMX USB PRO";
            id.serial = "EN123456";
            id.proWidget = ftdiemu::ProWidgetIdentity{};
            auto chip = testbed_->addChip(id);
            const d2xx::Handle h = connectLikeTheWindow(selection);
            const ClosedAtEnd closer{h};
            QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
            setUpLikeTheReceiver(h);
            std::vector<ftdiemu::ProFrame> frames;
            for (int n = 0; n < 80; ++n) {
                Bytes bytes(n % 5 == 4 ? 26 : 1 + kSlots);
                bytes[0] = n % 5 == 4 ? 0xCC : 0x00;  // RDM now and then
                for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n * 3 + i);
                frames.push_back({static_cast<std::uint8_t>(n == 17 ? 0x02 : 0x00), bytes, 25ms});
            }
            chip->sendProFrames(frames);
            // Read while the widget sends (2 s); then its last packets come in.
            live = readLive(h, 1500ms, [] {}, [&] { chip->waitFor([&] { return chip->scriptDone(); }, 5000ms); });
            QVERIFY(chip->scriptDone());
            QVERIFY(live.counters.framesDropped > 0);
        });
        compare(live, replayed(path));
        checkWithTshark(path, 0x60);
    }
};

QTEST_GUILESS_MAIN(TestCaptureRoundTrip)
#include "test_capture_round_trip.moc"
