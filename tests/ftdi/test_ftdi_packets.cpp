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

QString showFrames(const Packets& frames)
{
    QStringList parts;
    for (const auto& f : frames)
        parts << QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size())).toHex(' '));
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
        QTest::newRow("persisting BI with OE, ends in a 0x00 slot: still data")
            << Packets{packet(BI | FE, {0x00}), packet(BI | OE, {0x00, 0x05, 0x00})} << Events{"B", "d:00 05 00", "e:2"};
        QTest::newRow("break packet with OE right after a break packet: two breaks")
            << Packets{packet(BI | FE, {0x00}), packet(BI | FE | OE, {0x00})} << Events{"B", "e:2", "B"};
        // A frame's bytes lost whole between two breaks; BI of the second
        // persists into the next frame's first packet, which the chip cuts
        // after a 0x00 slot.
        QTest::newRow("frame lost whole, then BI persisting from the second break")
            << Packets{packet(BI | FE, {0x05, 0x00}), packet(BI | FE | OE, {0x00}), packet(BI, {0x00, 0x11, 0x00}),
                       packet(IDLE, {0x22}), packet(BI | FE, {0x33, 0x00})}
            << Events{"d:05", "B", "e:2", "B", "d:00 11 00", "d:22", "d:33", "B"};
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

    // Packets after which bytes are missing from a frame: that frame never
    // reaches a reader (its slots would be shifted), and the frames around
    // it come out exact. The reader runs the receiver's pass after every
    // packet: event wait, error word, queue count, one byte, the rest.
    void lostBytesNeverGiveAFrame_data()
    {
        QTest::addColumn<Packets>("packets");
        QTest::addColumn<Packets>("frames");
        QTest::newRow("8 bytes lost mid-frame, OE in the next packet")
            << Packets{packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01, 0x02, 0x03}), packet(OE, {0x0c, 0x0d}),
                       packet(BI | FE, {0x0e, 0x00}), packet(IDLE, {0x00, 0x21, 0x22}), packet(BI | FE, {0x23, 0x00})}
            << Packets{{0x00, 0x21, 0x22, 0x23}};
        QTest::newRow("OE in the break packet")
            << Packets{packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01}), packet(OE | BI | FE, {0x05, 0x00}),
                       packet(IDLE, {0x00, 0x21}), packet(BI | FE, {0x22, 0x00})}
            << Packets{{0x00, 0x21, 0x22}};
        QTest::newRow("frame lost whole, then BI persisting from the second break")
            << Packets{packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01, 0x02}), packet(BI | FE, {0x03, 0x00}),
                       packet(BI | FE | OE, {0x00}), packet(BI, {0x00, 0x11, 0x00}), packet(IDLE, {0x22}),
                       packet(BI | FE, {0x33, 0x00}), packet(IDLE, {0x00, 0x44}), packet(BI | FE, {0x55, 0x00})}
            << Packets{{0x00, 0x01, 0x02, 0x03}, {0x00, 0x11, 0x00, 0x22, 0x33}, {0x00, 0x44, 0x55}};
    }

    void lostBytesNeverGiveAFrame()
    {
        QFETCH(Packets, packets);
        QFETCH(Packets, frames);
        d2xx::FrameQueue queue;
        queue.setEventMask(d2xx::EV_ERR);
        d2xx::COMMTIMEOUTS atOnce{};
        atOnce.ReadIntervalTimeout = d2xx::FrameQueue::kReadIntervalReturnAtOnce;
        queue.setReadTimeouts(atOnce);
        struct Sink : d2xx::ftdi::LineSink {
            d2xx::FrameQueue& q;
            explicit Sink(d2xx::FrameQueue& queue) : q(queue) {}
            void lineBytes(const std::uint8_t* d, std::size_t n) override { q.receiveBytes(d, n); }
            void lineBreak() override { q.receiveBreak(); }
            void lineError(std::uint32_t e) override { q.receiveLineError(e); }
        } sink(queue);
        PacketParser parser;
        Packets read;
        for (const auto& p : packets) {
            parser.packet(p.data(), p.size(), sink);
            while (queue.eventPending()) {
                std::uint32_t event = 0;
                QVERIFY(queue.waitEvent(event));
                if ((queue.clearErrors() & (d2xx::CE_BREAK | d2xx::CE_FRAME)) == 0) continue;
                std::uint32_t n = queue.queueStatus();
                if (n == 0 || n > 513) n = 513;
                std::vector<std::uint8_t> frame(n);
                std::uint32_t gotStart = 0, gotSlots = 0;
                queue.read(frame.data(), 1, gotStart);
                if (gotStart == 0) continue;
                queue.read(frame.data() + 1, n - 1, gotSlots);
                frame.resize(1 + gotSlots);
                read.push_back(frame);
            }
        }
        QCOMPARE(showFrames(read), showFrames(frames));
    }
};

QTEST_GUILESS_MAIN(TestFtdiPackets)
#include "test_ftdi_packets.moc"
