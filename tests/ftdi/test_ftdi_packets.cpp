// The FTDI packet parser, packet by packet: what each packet (or sequence of
// packets) turns into on the line (data bytes, breaks, line errors).
#include <QTest>

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx.h"
#include "frame_queue.h"
#include "ftdi_packets.h"

using d2xx::ftdi::PacketParser;

namespace {

constexpr std::uint8_t OE = 0x02, PE = 0x04, FE = 0x08, BI = 0x10, IDLE = 0x60;

// Records the line events as text: "d:00 ff" for data, "B" for a break,
// "e:8" for an error word (hex).
class Recorder : public d2xx::ftdi::LineSink {
public:
    std::vector<std::string> events;
    void lineBytes(const std::uint8_t* data, std::size_t count) override
    {
        std::string text = "d:";
        for (std::size_t i = 0; i < count; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", data[i]);
            text += hex;
        }
        events.push_back(text);
    }
    void lineBreak() override { events.push_back("B"); }
    void lineError(std::uint32_t bits) override
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "e:%x", bits);
        events.push_back(hex);
    }
};

std::vector<std::uint8_t> packet(std::uint8_t status, std::vector<std::uint8_t> data)
{
    std::vector<std::uint8_t> p{0x01, status};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

using Packets = std::vector<std::vector<std::uint8_t>>;
using Events = std::vector<std::string>;

Events parse(const Packets& packets)
{
    PacketParser parser;
    Recorder sink;
    for (const auto& p : packets) parser.packet(p.data(), p.size(), sink);
    return sink.events;
}

QString show(const Events& events)
{
    QStringList parts;
    for (const auto& e : events) parts << QString::fromStdString(e);
    return parts.join(QStringLiteral(" | "));
}

}  // namespace

Q_DECLARE_METATYPE(Packets)
Q_DECLARE_METATYPE(Events)

class TestFtdiPackets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void packets_data()
    {
        QTest::addColumn<Packets>("packets");
        QTest::addColumn<Events>("expected");

        QTest::newRow("status only: nothing") << Packets{packet(IDLE, {})} << Events{};
        QTest::newRow("status only with BI, FE, OE: ignored")
            << Packets{packet(IDLE | BI | FE | OE, {})} << Events{};
        QTest::newRow("plain data") << Packets{packet(IDLE, {0x01, 0x02, 0x03})} << Events{"d:01 02 03"};
        QTest::newRow("0x00 and 0xFF without BI are data")
            << Packets{packet(IDLE, {0x00, 0xff, 0x00})} << Events{"d:00 ff 00"};
        QTest::newRow("break alone") << Packets{packet(BI | FE, {0x00})} << Events{"B"};
        QTest::newRow("break at the end of data")
            << Packets{packet(BI | FE, {0x10, 0x11, 0x00})} << Events{"d:10 11", "B"};
        QTest::newRow("slot 0x00 right before the break NUL")
            << Packets{packet(BI | FE, {0x10, 0x00, 0x00})} << Events{"d:10 00", "B"};
        QTest::newRow("slot 0xFF right before the break NUL")
            << Packets{packet(BI | FE, {0xff, 0x00})} << Events{"d:ff", "B"};
        QTest::newRow("BI without FE still a break") << Packets{packet(BI, {0x42, 0x00})} << Events{"d:42", "B"};
        QTest::newRow("BI but last byte not NUL: data, no break")
            << Packets{packet(BI, {0x00, 0x42})} << Events{"d:00 42"};
        QTest::newRow("BI and FE, last byte not NUL: data and a framing error")
            << Packets{packet(BI | FE, {0x00, 0x42})} << Events{"d:00 42", "e:8"};
        QTest::newRow("framing error alone") << Packets{packet(FE, {0x55})} << Events{"d:55", "e:8"};
        QTest::newRow("parity error") << Packets{packet(PE, {0x55})} << Events{"d:55", "e:4"};
        QTest::newRow("overrun with data") << Packets{packet(OE, {0x01, 0x02})} << Events{"d:01 02", "e:2"};
        QTest::newRow("overrun and framing error") << Packets{packet(OE | FE, {0x01})} << Events{"d:01", "e:a"};
        QTest::newRow("overrun in a break packet: data, overrun, then the break")
            << Packets{packet(OE | BI | FE, {0x07, 0x00})} << Events{"d:07", "e:2", "B"};

        // BI persisting into the next packet: one break, not two.
        QTest::newRow("persisting BI, packet ends in a 0x00 slot")
            << Packets{packet(BI | FE, {0x00}), packet(BI, {0x00, 0xff, 0x00})} << Events{"B", "d:00 ff 00"};
        QTest::newRow("persisting BI and FE, start code only (0x00)")
            << Packets{packet(BI | FE, {0x00}), packet(BI | FE, {0x00})} << Events{"B", "d:00"};
        QTest::newRow("persisting BI, overrun still reported")
            << Packets{packet(BI | FE, {0x00}), packet(BI | OE, {0x00, 0x05})} << Events{"B", "d:00 05", "e:2"};
        QTest::newRow("persisting BI survives status-only packets")
            << Packets{packet(BI | FE, {0x00}), packet(BI, {}), packet(IDLE, {}), packet(BI | FE, {0x00, 0x00})}
            << Events{"B", "d:00 00"};
        QTest::newRow("BI clear after the break: a later break counts again")
            << Packets{packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01}), packet(BI | FE, {0x02, 0x00})}
            << Events{"B", "d:00 01", "d:02", "B"};
        QTest::newRow("persistence lasts one data packet only")
            << Packets{packet(BI | FE, {0x00}), packet(BI, {0x00, 0x01}), packet(BI | FE, {0x02, 0x00})}
            << Events{"B", "d:00 01", "d:02", "B"};
        QTest::newRow("after the break packet, FE without BI is a framing error")
            << Packets{packet(BI | FE, {0x00}), packet(FE, {0x00, 0x01})} << Events{"B", "d:00 01", "e:8"};
        QTest::newRow("a full packet (62 data bytes) ending with the break")
            << Packets{packet(BI | FE, [] {
                   std::vector<std::uint8_t> d(62, 0x33);
                   d.back() = 0x00;
                   return d;
               }())}
            << Events{"d:" + [] {
                   std::string s;
                   for (int i = 0; i < 61; ++i) s += i ? " 33" : "33";
                   return s;
               }(),
                      "B"};
    }

    void packets()
    {
        QFETCH(Packets, packets);
        QFETCH(Events, expected);
        const Events got = parse(packets);
        QCOMPARE(show(got), show(expected));
    }

    // A transfer of several packets is cut at the maximum packet size.
    void transferSplitsPackets()
    {
        std::vector<std::uint8_t> transfer;
        auto full = packet(IDLE, std::vector<std::uint8_t>(62, 0xaa));
        transfer.insert(transfer.end(), full.begin(), full.end());
        auto tail = packet(BI | FE, {0xbb, 0x00});
        transfer.insert(transfer.end(), tail.begin(), tail.end());
        PacketParser parser;
        Recorder sink;
        parser.transfer(transfer.data(), transfer.size(), 64, sink);
        QCOMPARE(sink.events.size(), std::size_t{3});
        QCOMPARE(sink.events[1], std::string("d:bb"));
        QCOMPARE(sink.events[2], std::string("B"));
        QCOMPARE(parser.packets(), std::uint64_t{2});
        QCOMPARE(parser.breaks(), std::uint64_t{1});

        // High-speed chips: 512-byte packets.
        std::vector<std::uint8_t> big(512 + 3, 0x11);
        big[0] = 0x01;
        big[1] = IDLE;
        big[512] = 0x01;
        big[513] = BI | FE;
        big[514] = 0x00;
        Recorder hs;
        PacketParser parser2;
        parser2.transfer(big.data(), big.size(), 512, hs);
        QCOMPARE(hs.events.size(), std::size_t{2});
        QCOMPARE(hs.events[1], std::string("B"));
    }

    void resetForgetsTheBreak()
    {
        PacketParser parser;
        Recorder sink;
        auto brk = packet(BI | FE, {0x00});
        parser.packet(brk.data(), brk.size(), sink);
        QVERIFY(parser.afterBreak());
        parser.reset();
        parser.packet(brk.data(), brk.size(), sink);
        QCOMPARE(parser.breaks(), std::uint64_t{2});
    }

    // Through a FrameQueue, packets with the awkward placements give exact
    // frames to a reader that reads the queue count after each event.
    void framesThroughTheQueue()
    {
        d2xx::FrameQueue queue;
        queue.setEventMask(d2xx::EV_ERR);
        struct Sink : d2xx::ftdi::LineSink {
            d2xx::FrameQueue& q;
            explicit Sink(d2xx::FrameQueue& queue) : q(queue) {}
            void lineBytes(const std::uint8_t* d, std::size_t n) override { q.receiveBytes(d, n); }
            void lineBreak() override { q.receiveBreak(); }
            void lineError(std::uint32_t e) override { q.receiveLineError(e); }
        } sink(queue);
        PacketParser parser;
        auto feed = [&](std::uint8_t status, std::vector<std::uint8_t> data) {
            auto p = packet(status, std::move(data));
            parser.packet(p.data(), p.size(), sink);
        };
        auto takeFrame = [&] {
            std::uint32_t event = 0;
            if (!queue.waitEvent(event)) return std::vector<std::uint8_t>{0xEE};
            queue.clearErrors();
            std::vector<std::uint8_t> frame(queue.queueStatus());
            std::uint32_t got = 0;
            queue.read(frame.data(), static_cast<std::uint32_t>(frame.size()), got);
            frame.resize(got);
            return frame;
        };
        feed(BI | FE, {0x00});                      // sync
        feed(BI, {0x00, 0xff, 0x00});               // persisting BI, ends with a 0x00 slot
        feed(IDLE, {0x01, 0x00});
        feed(BI | FE, {0x00, 0x00});                // 0x00 slot then the break
        QCOMPARE(takeFrame(), (std::vector<std::uint8_t>{0x00, 0xff, 0x00, 0x01, 0x00, 0x00}));
        feed(BI | FE, {0x00, 0xff});                // persisting BI|FE, no NUL at the end
        feed(BI | FE, {0x00});                      // break alone
        QCOMPARE(takeFrame(), (std::vector<std::uint8_t>{0x00, 0xff}));
        QCOMPARE(queue.queueStatus(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestFtdiPackets)
#include "test_ftdi_packets.moc"
