// The lighting-network outputs seen from the network, inside the private
// namespace (on lo): headless mode's run over a stepped virtual line sends
// every start code 0 frame as sACN and ArtDmx, never another start code's
// bytes, and ends the sACN stream when it stops; the ArtPoll listener
// answers one poll with one reply and only counts hostile datagrams; the
// sACN stream also ends when the DMX interface is gone for good. Frames
// closed faster than the receiver reads them all leave, each once and in
// order, on every output (the frame tap).
#include <QtTest>

#include <net/if.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numeric>
#include <atomic>
#include <thread>
#include <vector>

#include "artnet_packet.h"
#include "artpoll_listener.h"
#include "datagram_capture.h"
#include "headless_fixture.h"
#include "window_fixture.h"
#include "private_network.h"
#include "sacn_packet.h"
#include "sacn_output.h"
#include "standard_outputs.h"

using d2xx::VirtualDmxInterface;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr auto kWait = std::chrono::milliseconds(3000);
const sacn::Cid kCid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

unsigned loopbackIndex() { return ::if_nametoindex("lo"); }

// The levels and the fields around them, read from a packet as a receiver
// reads it (offsets from the protocols' layouts).
struct SacnSeen {
    int universe, sequence;
    bool terminated;
    Bytes cid, levels;
};
SacnSeen sacnSeen(const Bytes& p)
{
    return {p[113] << 8 | p[114], p[111], (p[112] & 0x40) != 0, Bytes(p.begin() + 22, p.begin() + 38),
            Bytes(p.begin() + 126, p.end())};
}
bool isArtDmx(const Bytes& p) { return p.size() == 530 && p[8] == 0x00 && p[9] == 0x50; }

Bytes levelsOf(const Bytes& slots, Bytes before)
{
    std::copy(slots.begin(), slots.end(), before.begin());
    return before;
}

// Every datagram until none came for `quiet`.
std::vector<Bytes> allUntilQuiet(DatagramCapture& capture, std::chrono::milliseconds quiet)
{
    std::vector<Bytes> all;
    while (auto d = capture.receive(quiet, [] { QCoreApplication::processEvents(); })) all.push_back(d->bytes);
    return all;
}

// Consecutive packets of the same levels as one.
std::vector<Bytes> distinct(const std::vector<Bytes>& levels)
{
    std::vector<Bytes> out;
    for (const Bytes& l : levels)
        if (out.empty() || out.back() != l) out.push_back(l);
    return out;
}

// Frame k of the fan-out test: 24 slots, the first two numbering it.
Bytes numbered(int k)
{
    Bytes slots(24);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint8_t>(k * 3 + i);
    slots[0] = static_cast<std::uint8_t>(k);
    slots[1] = static_cast<std::uint8_t>(k >> 8);
    return slots;
}
int numberOf(const std::uint8_t* slots) { return slots[0] | slots[1] << 8; }

// The frame numbers a stream of packets carries, a repeat of the frame
// before counted once, and whether any packet carried none of the frames.
struct Carried {
    std::vector<int> frames;
    int foreign = 0;
};
Carried carried(const std::vector<const std::uint8_t*>& levels)
{
    Carried c;
    for (const std::uint8_t* l : levels) {
        const int k = numberOf(l);
        if (k == 0) continue;  // before the first frame
        if (Bytes(l, l + 24) != numbered(k) || std::any_of(l + 24, l + 512, [](std::uint8_t b) { return b != 0; })) {
            ++c.foreign;
            continue;
        }
        if (c.frames.empty() || c.frames.back() != k) c.frames.push_back(k);
    }
    return c;
}

// The bridge's timer for a listener alone: drains it every few
// milliseconds until it goes.
class Drained {
public:
    explicit Drained(ArtPollListener& listener)
        : thread_([this, &listener] {
              while (!stop_.load()) {
                  listener.drain();
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~Drained()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

class OutputsNetworkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void framesOfStartCodeZeroLeaveAsSacnAndArtDmx()
    {
        StandardOutputChoice choice;
        choice.sacnUniverse = 7;
        choice.artnetPortAddress = 0x123;
        choice.sourceName = "test source";
        choice.cid = kCid;
        choice.interfaceName = "lo";
        BridgeOptions options;
        options.outputs = choice;
        DatagramCapture sacnCapture(sacn::kPort);
        sacnCapture.joinGroup("239.255.0.7", loopbackIndex());
        DatagramCapture artnetCapture(artnet::kPort);

        {
            HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512), options);
            QVERIFY(f.connect());
            Bytes first(512), shortFrame(24, 0x77);
            for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 5 + 1);
            QVERIFY(f.settle([&] { f.line->sendFrame(0x00, first); }));
            QVERIFY(f.settle([&] { f.line->sendFrame(0xCC, Bytes(512, 0xEE)); }));  // text: never levels
            QVERIFY(f.settle([&] { f.line->sendFrame(0x00, shortFrame); }));
            const Bytes second = levelsOf(shortFrame, first);
            QTest::qWait(150);  // the keep-alive's quick repeats
            f.run.stop();

            std::vector<Bytes> sacnLevels, artnetLevels;
            std::vector<SacnSeen> sacnPackets;
            for (const Bytes& p : allUntilQuiet(sacnCapture, std::chrono::milliseconds(300))) {
                QCOMPARE(p.size(), sacn::kPacketSize);
                sacnPackets.push_back(sacnSeen(p));
                sacnLevels.push_back(sacnPackets.back().levels);
            }
            for (const Bytes& p : allUntilQuiet(artnetCapture, std::chrono::milliseconds(300)))
                if (isArtDmx(p)) {
                    QCOMPARE(int(p[14]), 0x23);
                    QCOMPARE(int(p[15]), 0x01);
                    artnetLevels.push_back(Bytes(p.begin() + 18, p.end()));
                }
            QCOMPARE(distinct(sacnLevels), (std::vector<Bytes>{first, second}));
            QCOMPARE(distinct(artnetLevels), (std::vector<Bytes>{first, second}));
            // One sequence for the stream, the last three packets end it.
            QVERIFY(sacnPackets.size() >= 5);
            for (std::size_t i = 0; i < sacnPackets.size(); ++i) {
                QCOMPARE(sacnPackets[i].universe, 7);
                QCOMPARE(sacnPackets[i].cid, Bytes(kCid.begin(), kCid.end()));
                QCOMPARE(sacnPackets[i].sequence, (sacnPackets[0].sequence + int(i)) & 0xFF);
                QCOMPARE(sacnPackets[i].terminated, i + 3 >= sacnPackets.size());
            }
        }
    }

    // Frames closed as fast as the test can make them, with packets of
    // another start code between: every start code 0 frame leaves exactly
    // once, in order, as sACN and as ArtDmx (and, in send-on-frame mode, as
    // the KVN datagram), with their sequence numbers stepping; then the
    // silent line gets the last levels again. On the 20 ms cycle the
    // receiver reads beside the tap and passes over frames that a newer one
    // replaced; in send-on-frame mode headless mode has no receiver, the tap
    // reads alone and no frame is replaced.
    void everyFrameLeavesOnceInOrderOnEveryOutput_data()
    {
        QTest::addColumn<bool>("sendOnFrame");
        QTest::newRow("the window on the 20 ms cycle: the receiver beside the tap, waiting for the UI thread") << false;
        QTest::newRow("headless mode with send-on-frame: the tap alone") << true;
    }
    void everyFrameLeavesOnceInOrderOnEveryOutput()
    {
        QFETCH(bool, sendOnFrame);
        BridgeOptions options;
        options.sendOnFrame = sendOnFrame;
        options.universe = "9";
        options.outputs.sacnUniverse = 7;
        options.outputs.artnetPortAddress = 0x123;
        options.outputs.sourceName = "fan-out";
        options.outputs.cid = kCid;
        options.outputs.interfaceName = "lo";
        BackgroundCapture kvn;
        BackgroundCapture sacnCapture(sacn::kPort, [](DatagramCapture& c) { c.joinGroup("239.255.0.7", loopbackIndex()); });
        BackgroundCapture artnetCapture(artnet::kPort);

        constexpr int kFrames = 2000;
        auto line = VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 24);
        std::optional<HeadlessFixture> headless;
        std::optional<WindowFixture> window;
        if (sendOnFrame) {
            headless.emplace(line, options);
            QVERIFY(headless->connect());
        } else {
            window.emplace(line, options);
            window->connectWithUniverse("9");
        }
        Bridge& bridge = headless ? headless->run.bridge() : window->form->bridge();
        QVERIFY(QTest::qWaitFor([&] { return !kvn.received().empty(); }, 10000));  // the sender is sending
        for (int k = 1; k <= kFrames; ++k) {
            line->sendFrame(0x00, numbered(k));
            if (k % 7 == 0) line->sendFrame(0xCC, Bytes(24, 0xEE));  // RDM: never levels
            if (k % 10 == 0) QTest::qWait(1);  // the listeners keep up
        }
        const auto hasLast = [](const BackgroundCapture& c, std::size_t offset) {
            const auto all = c.received();
            return std::any_of(all.begin(), all.end(), [&](const ReceivedDatagram& d) {
                return d.bytes.size() >= offset + 24 && numberOf(d.bytes.data() + offset) == kFrames;
            });
        };
        QVERIFY(QTest::qWaitFor([&] { return hasLast(kvn, 9) && hasLast(sacnCapture, 126) && hasLast(artnetCapture, 18); },
                                10000));
        QTest::qWait(200);  // the silent line's repeats
        d2xx::LineCounters counts;
        QVERIFY(d2xx::getLineCounters(bridge.handle(), &counts));
        if (sendOnFrame) {
            QVERIFY(!bridge.receiver());
            QCOMPARE(counts.framesReplaced, std::uint64_t{0});
            QCOMPARE(bridge.frames().read, std::uint64_t{kFrames + kFrames / 7});
        } else {
            QVERIFY2(counts.framesReplaced > 0, "the receiver read every frame: the test closed none between its reads");
        }

        std::vector<const std::uint8_t*> kvnLevels, sacnLevels, artLevels;
        const auto kvnAll = kvn.received();
        for (const auto& d : kvnAll) {
            QCOMPARE(d.bytes.size(), std::size_t{521});
            QCOMPARE(int(d.bytes[4]), 9);
            kvnLevels.push_back(d.bytes.data() + 9);
        }
        const auto sacnAll = sacnCapture.received();
        for (std::size_t i = 0; i < sacnAll.size(); ++i) {
            QCOMPARE(sacnAll[i].bytes.size(), sacn::kPacketSize);
            if (i > 0) QCOMPARE(int(sacnAll[i].bytes[111]), (sacnAll[i - 1].bytes[111] + 1) & 0xFF);
            sacnLevels.push_back(sacnAll[i].bytes.data() + 126);
        }
        int artSequence = -1;
        for (const auto& d : artnetCapture.received()) {
            if (!isArtDmx(d.bytes)) continue;
            const int sequence = d.bytes[12];
            if (artSequence >= 0) QCOMPARE(sequence, artSequence == 255 ? 1 : artSequence + 1);
            artSequence = sequence;
        }
        const auto artAll = artnetCapture.received();
        for (const auto& d : artAll)
            if (isArtDmx(d.bytes)) artLevels.push_back(d.bytes.data() + 18);

        std::vector<int> all(kFrames);
        std::iota(all.begin(), all.end(), 1);
        std::vector<std::pair<const char*, std::vector<const std::uint8_t*>*>> streams{{"sACN", &sacnLevels},
                                                                                        {"Art-Net", &artLevels}};
        if (sendOnFrame) streams.push_back({"KVN", &kvnLevels});
        for (const auto& [name, levels] : streams) {
            const Carried c = carried(*levels);
            QVERIFY2(c.foreign == 0, name);
            QVERIFY2(c.frames == all, qPrintable(QString("%1 carried %2 frames, not 1..%3 in order")
                                                     .arg(name)
                                                     .arg(c.frames.size())
                                                     .arg(kFrames)));
            // The silent line after the last frame: its levels again.
            QVERIFY2(numberOf(levels->back()) == kFrames, name);
        }
        if (sendOnFrame)
            QVERIFY2(std::count_if(kvnLevels.begin(), kvnLevels.end(),
                                   [](const std::uint8_t* l) { return numberOf(l) == kFrames; }) > 2,
                     "the KVN datagram is not repeated on the silent line");
    }

    // Only whole polls of version 14 or later pass the kernel's filter and
    // reach the listener (the old version is counted there); the rest never
    // wake it. One poll gets one reply.
    void aPollGetsOneReplyAndHostileDatagramsAreDropped()
    {
        ArtPollListener listener(ArtPollAnswer{"dmx2kvn", "dmx2kvn on test (lo)", 0x3A5, "lo"}, [] { return true; });
        DatagramCapture poller(artnet::kPort, "127.0.0.1");  // the reply comes to the poller's address
        QVERIFY(listener.listen());
        const Drained timer(listener);

        const Bytes id{'A', 'r', 't', '-', 'N', 'e', 't', 0};
        const auto with = [&](Bytes tail) {
            Bytes p = id;
            p.insert(p.end(), tail.begin(), tail.end());
            return p;
        };
        std::vector<Bytes> hostile{
            Bytes{},
            with({0x00}),
            with({0x00, 0x20, 0x00}),                         // poll cut short
            with({0x00, 0x20, 0x00, 0x0d, 0x00, 0x00}),       // version 13
            Bytes{'A', 'R', 'T', '-', 'N', 'E', 'T', 0, 0x00, 0x20, 0x00, 0x0e, 0x00, 0x00},  // wrong ID
            with({0x20, 0x00, 0x00, 0x0e, 0x00, 0x00}),       // OpCode high byte first
            with({0x00, 0x50, 0x00, 0x0e, 1, 0, 0, 0, 0x00, 0x02}),  // ArtDmx, cut
            with({0x00, 0x20, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),  // placeholder for the oversize poll
            Bytes(65000, 0x41),
            with({0x00, 0x20, 0x00, 0x0e, 0x20, 0x10, 0x00, 0x10, 0x00, 0x00}),  // targeted at 0..0x10, not us
        };
        hostile[7].resize(artnet::kLongestPacket + 1);  // a whole poll, then too much
        for (const Bytes& b : hostile) poller.sendTo(b, "255.255.255.255", artnet::kPort);
        QVERIFY(!poller.receive(std::chrono::milliseconds(300)));
        QCOMPARE(listener.pollsAnswered(), std::uint64_t{0});
        // Only the poll of version 13 and the targeted poll reached it.
        QCOMPARE(listener.ignored(), std::uint64_t{2});

        poller.sendTo(with({0x00, 0x20, 0x00, 0x0e, 0x02, 0x10}), "255.255.255.255", artnet::kPort);
        const auto reply = poller.receive(kWait);
        QVERIFY(reply);
        QCOMPARE(reply->bytes.size(), artnet::kPollReplySize);
        QCOMPARE(Bytes(reply->bytes.begin(), reply->bytes.begin() + 18),
                 with({0x00, 0x21, 127, 0, 0, 1, 0x36, 0x19, 0, 1}));
        QCOMPARE(int(reply->bytes[18]), 0x03);   // net
        QCOMPARE(int(reply->bytes[19]), 0x0a);   // sub-net
        QCOMPARE(int(reply->bytes[186]), 0x05);  // universe of the input port
        QCOMPARE(reply->sourcePort, artnet::kPort);
        QVERIFY(!poller.receive(std::chrono::milliseconds(300)));  // one reply, no more
        QCOMPARE(listener.pollsAnswered(), std::uint64_t{1});
        QCOMPARE(listener.ignored(), std::uint64_t{2});
    }

    // A poll that came in by another link than the output interface is
    // not answered: the listener named after an interface that is not there
    // hears the poll on lo and stays silent, the one named lo answers.
    void aPollIsAnsweredOnlyOnTheOutputLink()
    {
        const Bytes poll{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0x00, 0x0e, 0x00, 0x00};
        for (const auto& [name, answers] : {std::pair{"lo", true}, std::pair{"absent0", false}}) {
            ArtPollListener listener(ArtPollAnswer{"dmx2kvn", "link test", 0x3A5, name}, [] { return true; });
            DatagramCapture poller(artnet::kPort, "127.0.0.1");
            QVERIFY(listener.listen());
            const Drained timer(listener);
            poller.sendTo(poll, "255.255.255.255", artnet::kPort);
            QVERIFY2(poller.receive(std::chrono::milliseconds(answers ? 3000 : 400)).has_value() == answers, name);
            QVERIFY(QTest::qWaitFor([&] { return listener.pollsAnswered() + listener.ignored() == 1; }, 3000));
            QCOMPARE(listener.pollsAnswered(), std::uint64_t(answers ? 1 : 0));
        }
    }

    // 2000 polls in a second, broadcast on the output link: a few replies a
    // second go out (the reply budget: a burst, then a few a second), and
    // the KVN datagram keeps its 50 a second meanwhile.
    void aFloodOfPollsGetsAFewRepliesAndTheKvnRateHolds()
    {
        BridgeOptions options;
        options.universe = "1";
        options.outputs.artnetPortAddress = 0x123;
        options.outputs.sourceName = "flooded";
        options.outputs.interfaceName = "lo";
        BackgroundCapture kvn;
        DatagramCapture poller(artnet::kPort, "127.0.0.1");
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512), options);
        QVERIFY(f.connect());
        QVERIFY(QTest::qWaitFor([&] { return !kvn.received().empty(); }, 10000));  // the sender is sending

        const Bytes poll{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0x00, 0x0e, 0x00, 0x00};
        const auto realNanos = [] {
            timespec t{};
            ::clock_gettime(CLOCK_REALTIME, &t);
            return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        };
        const std::int64_t floodFrom = realNanos();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 2000; ++i) {
            poller.sendTo(poll, "255.255.255.255", artnet::kPort);
            if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::int64_t floodTo = realNanos();
        std::vector<Bytes> replies;
        while (auto d = poller.receive(std::chrono::milliseconds(500))) replies.push_back(d->bytes);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (const Bytes& r : replies) QCOMPARE(r.size(), artnet::kPollReplySize);
        const int most = ArtPollListener::kReplyBurst + int(std::ceil(seconds * ArtPollListener::kRepliesPerSecond));
        qInfo("%zu replies to 2000 polls over %.2f s (at most %d)", replies.size(), seconds, most);
        QVERIFY2(int(replies.size()) >= ArtPollListener::kReplyBurst, "the flood was not answered at all");
        QVERIFY2(int(replies.size()) <= most, qPrintable(QString("%1 replies, more than %2").arg(replies.size()).arg(most)));

        // The KVN datagrams that arrived while the polls did.
        const auto all = kvn.received();
        const auto during = std::count_if(all.begin(), all.end(), [&](const ReceivedDatagram& d) {
            return d.arrivalNanos >= floodFrom && d.arrivalNanos <= floodTo;
        });
        const double floodSeconds = double(floodTo - floodFrom) / 1e9;
        const double rate = double(during) / floodSeconds;
        qInfo("%lld KVN datagrams in the %.2f s of the flood: %.1f a second", static_cast<long long>(during),
              floodSeconds, rate);
        // The rate itself is the benchmark's to measure (a loaded machine, a
        // sanitizer build, slow it down); here: the datagrams kept coming,
        // the polls never stalled the sender.
        QVERIFY2(rate >= 25.0, qPrintable(QString("the KVN rate fell to %1 a second").arg(rate)));
    }

    // Another Art-Net program on this host (OLA's plugin binds 0.0.0.0:6454
    // with SO_REUSEADDR) bound before the listener: every datagram sent to
    // this host's own address still reaches it, none is taken by the
    // listener; a broadcast poll reaches both, and the listener answers it.
    void unicastToThisHostStaysWithTheOtherProgramOnPort6454()
    {
        DatagramCapture other(artnet::kPort, "0.0.0.0");
        ArtPollListener listener(ArtPollAnswer{"dmx2kvn", "sharing", 0x3A5, "lo"}, [] { return true; });
        QVERIFY(listener.listen());
        const Drained timer(listener);
        DatagramCapture sender(0, "127.0.0.1");
        const Bytes poll{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0x00, 0x0e, 0x00, 0x00};
        constexpr int kFrames = 100;
        for (int k = 1; k <= kFrames; ++k) {
            artnet::Levels levels{};
            levels[0] = static_cast<std::uint8_t>(k);
            const artnet::DmxPacket p = artnet::dmxPacket(0x3A5, artnet::nextSequence(std::uint8_t(k % 255)), levels);
            sender.sendTo(Bytes(p.begin(), p.end()), "127.0.0.1", artnet::kPort);
            if (k % 10 == 0) sender.sendTo(poll, "127.0.0.1", artnet::kPort);  // unicast polls: not ours either
        }
        std::vector<int> frames;
        int unicastPolls = 0;
        while (auto d = other.receive(std::chrono::milliseconds(300))) {
            if (isArtDmx(d->bytes)) frames.push_back(d->bytes[18]);
            else if (d->bytes == poll) ++unicastPolls;
        }
        std::vector<int> all(kFrames);
        std::iota(all.begin(), all.end(), 1);
        QVERIFY2(frames == all, qPrintable(QString("the other program got %1 of %2 frames").arg(frames.size()).arg(kFrames)));
        QCOMPARE(unicastPolls, kFrames / 10);
        QCOMPARE(listener.pollsAnswered() + listener.ignored(), std::uint64_t{0});

        sender.sendTo(poll, "255.255.255.255", artnet::kPort);
        QVERIFY(QTest::qWaitFor([&] { return listener.pollsAnswered() == 1; }, 3000));
        bool sawPoll = false, sawReply = false;  // the reply goes to the poller's address, port 6454: the other's
        while (auto d = other.receive(std::chrono::milliseconds(300))) {
            sawPoll = sawPoll || d->bytes == poll;
            sawReply = sawReply || (d->bytes.size() == artnet::kPollReplySize && d->bytes[9] == 0x21);
        }
        QVERIFY(sawPoll);
        QVERIFY(sawReply);
    }

    // While the stream goes, a universe discovery packet at its first timer
    // pass and then every 10 s (a stepped clock), to 239.255.250.214:5568,
    // from the data packets' CID and name, listing the universe; none after
    // the stream ended.
    void universeDiscoveryEveryTenSecondsWhileStreaming()
    {
        using namespace std::chrono_literals;
        DatagramCapture capture(sacn::kPort);
        capture.joinGroup("239.255.250.214", loopbackIndex());
        SacnOutput output(SacnOutputSettings{9, 100, std::nullopt, "disc", kCid, "lo"}, {});
        const auto discovered = [&] {
            std::vector<Bytes> found;
            while (auto d = capture.receive(std::chrono::milliseconds(200)))
                if (d->bytes.size() == 122) found.push_back(d->bytes);
            return found;
        };
        const auto t0 = std::chrono::steady_clock::now();
        output.service(t0);
        QVERIFY(discovered().empty());  // nothing before the first frame
        LevelOutput::Levels frame{};
        output.sendFrame(frame, t0);
        const struct {
            std::chrono::milliseconds at;
            std::size_t packets;
        } steps[] = {{0ms, 1}, {100ms, 0}, {9900ms, 0}, {10000ms, 1}, {15000ms, 0}, {20000ms, 1}, {20100ms, 0}};
        for (const auto& step : steps) {
            output.sendFrame(frame, t0 + step.at);  // frames keep the stream going
            output.service(t0 + step.at);
            const auto found = discovered();
            QVERIFY2(found.size() == step.packets, qPrintable(QString("at %1 ms: %2 discovery packets")
                                                                  .arg(step.at.count()).arg(found.size())));
            for (const Bytes& p : found) {
                const auto expected = sacn::discoveryPacket(kCid, "disc", {9});
                QCOMPARE(p, Bytes(expected.begin(), expected.end()));
            }
        }
        output.stop();
        output.service(t0 + 40s);
        QVERIFY(discovered().empty());
        QCOMPARE(output.discoverySent(), std::uint64_t{3});
    }

    void theStreamEndsWhenTheDmxInterfaceIsGoneForGood()
    {
        DatagramCapture capture(sacn::kPort);
        capture.joinGroup("239.255.0.9", loopbackIndex());
        std::atomic<bool> gone{false};
        SacnOutput output(SacnOutputSettings{9, 100, std::nullopt, "n", kCid, "lo"}, [&] { return gone.load(); });
        const Bytes levels(512, 0x42);
        LevelOutput::Levels frame;
        std::copy(levels.begin(), levels.end(), frame.begin());
        output.sendFrame(frame, std::chrono::steady_clock::now());
        QVERIFY(capture.receive(kWait));
        gone.store(true);
        // The bridge's timer, every 100 ms at most.
        const auto serviced = [&](std::chrono::milliseconds wait) {
            output.service(std::chrono::steady_clock::now());
            return capture.receive(wait);
        };
        std::vector<SacnSeen> seen;
        const auto deadline = std::chrono::steady_clock::now() + LevelOutput::kGoneForGood * 2;
        while (std::chrono::steady_clock::now() < deadline &&
               std::count_if(seen.begin(), seen.end(), [](const SacnSeen& s) { return s.terminated; }) < 3)
            if (auto d = serviced(std::chrono::milliseconds(100))) seen.push_back(sacnSeen(d->bytes));
        QVERIFY(seen.size() >= 3);
        for (std::size_t i = seen.size() - 3; i < seen.size(); ++i) {
            QVERIFY(seen[i].terminated);
            QCOMPARE(seen[i].levels, levels);
        }
        // Ended: no keep-alive after it.
        const auto quietUntil = std::chrono::steady_clock::now() + KeepAlive::kPeriod + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < quietUntil) QVERIFY(!serviced(std::chrono::milliseconds(100)));
        output.stop();
        QVERIFY(!capture.receive(std::chrono::milliseconds(100)));  // nothing more at the stop either
    }
};

QTEST_MAIN(OutputsNetworkTest)
#include "test_outputs_network.moc"
