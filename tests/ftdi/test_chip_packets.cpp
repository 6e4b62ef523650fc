// The emulated FT232R's receive side on its own, without umockdev: which
// bulk-IN packets (status bytes included) it forms from line characters and
// the latency timer. The umockdev tests rely on these packets being the
// chip's; here each rule is pinned with times chosen by hand.
#include <QTest>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "chip_packets.h"
#include "dmx_line.h"

using namespace std::chrono_literals;
using ftdiemu::ChipPackets;
using ftdiemu::Clock;
using ftdiemu::LineChar;
using Bytes = std::vector<std::uint8_t>;

Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(std::vector<Bytes>)

namespace {

constexpr std::uint8_t M = ftdiemu::kModemStatus, IDLE = ftdiemu::kIdleLineStatus;
constexpr std::uint8_t BREAK = IDLE | ftdiemu::kBI | ftdiemu::kFE;
constexpr std::uint8_t BI = IDLE | ftdiemu::kBI;
constexpr std::uint8_t OE = IDLE | ftdiemu::kOE;
constexpr std::uint8_t FE = IDLE | ftdiemu::kFE;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// A script of line events for the table: 'b' byte, 'n' byte received with a
// framing error, 'B' break NUL, 'P' break NUL with BI persisting, 't' the
// latency timer runs up to that moment.
struct Event {
    char kind;
    std::uint8_t byte = 0;
};

std::vector<Bytes> run(const std::vector<Event>& events, std::size_t chipBuffer)
{
    ChipPackets chip(chipBuffer);
    chip.setLatency(1);
    chip.setNextTick(t0 + 1h);  // the timer ticks only where the script says
    auto at = t0;
    for (const Event& e : events) {
        at += ftdiemu::kByteTime;
        if (e.kind == 't') {
            chip.setNextTick(at);
            chip.runTimer(at);
            chip.setNextTick(t0 + 1h);
            continue;
        }
        LineChar c;
        c.at = at;
        c.byte = e.byte;
        c.breakNul = e.kind == 'B' || e.kind == 'P';
        c.persist = e.kind == 'P';
        c.framingError = e.kind == 'n';
        chip.receive(c);
        chip.setNextTick(t0 + 1h);
    }
    std::vector<Bytes> packets;
    chip.setLastSentAt(at);  // polls now get only formed packets
    while (auto p = chip.takePacket(at)) packets.push_back(*p);
    return packets;
}

std::vector<Event> bytes(std::initializer_list<int> values)
{
    std::vector<Event> out;
    for (int v : values) out.push_back({'b', static_cast<std::uint8_t>(v)});
    return out;
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Event> noise(std::uint8_t value) { return {{'n', value}}; }

const std::vector<Event> kBreak{{'B'}}, kPersistingBreak{{'P'}}, kTick{{'t'}};

}  // namespace

Q_DECLARE_METATYPE(std::vector<Event>)

class TestChipPackets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void packets_data()
    {
        QTest::addColumn<std::vector<Event>>("events");
        QTest::addColumn<int>("chipBuffer");
        QTest::addColumn<std::vector<Bytes>>("packets");

        QTest::newRow("a break ends its packet with the NUL, BI and FE set")
            << (bytes({7, 8}) + kBreak) << 256 << std::vector<Bytes>{{M, BREAK, 7, 8, 0}};
        QTest::newRow("the latency timer sends what waits, and nothing when nothing waits")
            << (bytes({1, 2, 3}) + kTick + kTick) << 256 << std::vector<Bytes>{{M, IDLE, 1, 2, 3}};
        std::vector<Event> sixtyThree;
        Bytes full{M, IDLE};
        for (int i = 1; i <= 63; ++i) sixtyThree.push_back({'b', static_cast<std::uint8_t>(i)});
        for (int i = 1; i <= 62; ++i) full.push_back(static_cast<std::uint8_t>(i));
        QTest::newRow("62 waiting bytes leave at once, the 63rd waits")
            << (sixtyThree + kTick) << 256 << std::vector<Bytes>{full, {M, IDLE, 63}};
        QTest::newRow("BI persists after the break: that packet is cut after a 0x00")
            << (kPersistingBreak + bytes({5, 0, 7}) + kTick + kTick) << 256
            << std::vector<Bytes>{{M, BREAK, 0}, {M, BI, 5, 0}, {M, IDLE, 7}};
        QTest::newRow("BI persists and no 0x00 comes: the packet goes whole")
            << (kPersistingBreak + bytes({5, 6}) + kTick) << 256 << std::vector<Bytes>{{M, BREAK, 0}, {M, BI, 5, 6}};
        QTest::newRow("a full receive buffer loses bytes; the next packet carries OE")
            << (bytes({1, 2, 3, 4, 5, 6}) + kTick + bytes({9}) + kTick) << 4
            << std::vector<Bytes>{{M, OE, 1, 2, 3, 4}};
        QTest::newRow("a byte with a framing error ends its packet, FE set")
            << (bytes({1, 2}) + noise(0x55) + bytes({3}) + kTick) << 256
            << std::vector<Bytes>{{M, FE, 1, 2, 0x55}, {M, IDLE, 3}};
        QTest::newRow("a byte with a framing error right after a break: FE, not the persisting BI")
            << (kPersistingBreak + bytes({5, 0}) + noise(0x55) + kTick) << 256
            << std::vector<Bytes>{{M, BREAK, 0}, {M, FE, 5, 0, 0x55}};
        QTest::newRow("packets not taken count against the receive buffer")
            << (bytes({1, 2}) + kBreak + bytes({3, 4}) + kTick) << 4
            << std::vector<Bytes>{{M, BREAK, 1, 2, 0}, {M, OE, 3}};
    }

    void packets()
    {
        QFETCH(std::vector<Event>, events);
        QFETCH(int, chipBuffer);
        QFETCH(std::vector<Bytes>, packets);
        QCOMPARE(run(events, static_cast<std::size_t>(chipBuffer)), packets);
    }

    // A host that polls while nothing waits gets a status-only packet once
    // per latency period, not more often.
    void idlePollsGetStatusOnlyPackets()
    {
        ChipPackets chip;
        chip.setLatency(2);
        chip.setLastSentAt(t0);
        QVERIFY(!chip.takePacket(t0 + 1ms));
        QCOMPARE(chip.takePacket(t0 + 2ms), (std::optional<Bytes>{{M, IDLE}}));
        QVERIFY(!chip.takePacket(t0 + 3ms));
        QCOMPARE(chip.takePacket(t0 + 4ms), (std::optional<Bytes>{{M, IDLE}}));
    }

    // A purge drops what waits and what was formed but not taken.
    void purgeDropsEverythingReceived()
    {
        ChipPackets chip;
        chip.setLatency(1);
        chip.setNextTick(t0 + 1h);
        for (std::uint8_t b : {1, 2}) chip.receive(LineChar{t0, b, false, false});
        chip.receive(LineChar{t0, 0, true, false});
        chip.receive(LineChar{t0, 3, false, false});
        chip.purge();
        chip.setLastSentAt(t0);
        QVERIFY(!chip.packetsWaiting());
        QVERIFY(!chip.takePacket(t0));
    }

    // A real-time DMX line through the model: the packets' data, put end to
    // end, is every break NUL and every frame the line sent, in order; each
    // break packet ends at its NUL; the latency timer keeps packets short.
    void aDmxLineArrivesWhole()
    {
        constexpr int slots = 100;
        ftdiemu::DmxLine line;
        line.slots = slots;
        ftdiemu::DmxLineGenerator generator;
        generator.start(line, t0);
        ChipPackets chip(line.chipBuffer);
        chip.setLatency(1);
        chip.setNextTick(t0);
        chip.setLastSentAt(t0);
        Bytes data;
        int breakPackets = 0;
        const auto end = t0 + 50ms;
        for (auto now = t0; now < end; now += 250us) {
            for (;;) {
                const LineChar c = generator.next();
                chip.runTimer(std::min(c.at, now));
                if (c.at > now) break;
                generator.pop();
                chip.receive(c);
            }
            while (chip.packetsWaiting()) {
                const Bytes p = *chip.takePacket(now);
                QVERIFY(p.size() >= 2 && p.size() <= ftdiemu::kMaxPacket);
                if ((p[1] & ftdiemu::kFE) != 0) {
                    QCOMPARE(p.back(), std::uint8_t{0});
                    QCOMPARE(p[1] & ftdiemu::kBI, ftdiemu::kBI);
                    ++breakPackets;
                }
                QCOMPARE(p[1] & ftdiemu::kOE, 0);
                data.insert(data.end(), p.begin() + 2, p.end());
            }
        }
        const auto frames = generator.breaks();
        QVERIFY(frames >= 10);
        QCOMPARE(static_cast<std::uint64_t>(breakPackets), frames);
        Bytes sent;
        for (std::uint64_t k = 0; k < frames; ++k) {
            sent.push_back(0x00);
            const Bytes frame = ftdiemu::lineFrame(slots, k);
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
        QVERIFY(data.size() >= sent.size() - static_cast<std::size_t>(slots) - 1);
        data.resize(std::min(data.size(), sent.size()));
        sent.resize(data.size());
        QCOMPARE(data, sent);
    }

    // The divisors libftdi sends to an FT232R give back their baud rates:
    // the emulated widget hears the host only at its own 57600.
    void baudRateOfTheDivisor()
    {
        QCOMPARE(ftdiemu::ft232rBaudRate(0x000C, 0), 250000.0);
        QCOMPARE(ftdiemu::ft232rBaudRate(0x4138, 0), 9600.0);
        QVERIFY(std::abs(ftdiemu::ft232rBaudRate(0xC034, 0) - 57600) < 60);  // 52 1/8
        QCOMPARE(ftdiemu::ft232rBaudRate(0x0000, 0), 3000000.0);
    }

    // The widget's side of the protocol: split and garbled host bytes, and
    // what it answers (nothing but the replies to labels 10 and 3).
    void widgetAnswersLabels10And3()
    {
        ftdiemu::ProWidgetSide widget(ftdiemu::ProWidgetIdentity{});
        Bytes stream{0x55, 0x7E, 10, 0, 0, 0xE7};            // garbage, label 10
        const Bytes label3{0x7E, 3, 2, 0, 0, 0, 0xE7};
        stream.insert(stream.end(), label3.begin(), label3.end());
        stream.insert(stream.end(), {0x7E, 8, 1, 0, 0, 0x00});  // no 0xE7: dropped
        stream.insert(stream.end(), {0x7E, 8, 1, 0, 0, 0xE7});
        Bytes answers;
        for (const std::uint8_t b : stream) {  // a byte at a time
            const Bytes a = widget.hear(&b, 1);
            answers.insert(answers.end(), a.begin(), a.end());
        }
        Bytes expected{0x7E, 10, 4, 0, 0x78, 0x56, 0x34, 0x12, 0xE7, 0x7E, 3, 5, 0, 44, 1, 9, 1, 40, 0xE7};
        QCOMPARE(answers, expected);
        const std::vector<ftdiemu::WidgetMessage> heard{{10, {}}, {3, {0, 0}}, {8, {0}}};
        QVERIFY(widget.heard() == heard);
        QCOMPARE(widget.bytesNotUnderstood(), std::uint64_t{7});
    }

    // A label-5 message leaves in the chip's packets of at most 62 bytes.
    void receivedPacketIsCutIntoChipPackets()
    {
        const Bytes frame(513, 0x42);
        const Bytes message = ftdiemu::receivedDmxMessage(0x02, frame);
        QCOMPARE(message.size(), std::size_t{4 + 1 + 513 + 1});
        QCOMPARE((Bytes{message.begin(), message.begin() + 6}), (Bytes{0x7E, 5, 0x02, 0x02, 0x02, 0x42}));
        const auto packets = ftdiemu::packetData(message);
        QCOMPARE(packets.size(), std::size_t{9});
        Bytes joined;
        for (const auto& p : packets) {
            QVERIFY(p.size() <= ftdiemu::kMaxPacketData);
            joined.insert(joined.end(), p.begin(), p.end());
        }
        QCOMPARE(joined, message);
    }
};

QTEST_GUILESS_MAIN(TestChipPackets)
#include "test_chip_packets.moc"
