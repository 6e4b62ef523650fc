// The lighting-network packets byte for byte: sACN (E1.31) data packets and
// Art-Net 4's ArtDmx and ArtPollReply, against layouts written out here
// field by field from the protocols' own tables, and the one parser of what
// arrives on port 6454, with a table of hostile datagrams.
#include <QtTest>

#include <cstdint>
#include <string>
#include <vector>

#include "artnet_packet.h"
#include "artpoll_listener.h"
#include "keep_alive.h"
#include "reply_budget.h"
#include "sacn_packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// "00 10 41..." (spaces ignored) as bytes.
Bytes hex(const char* text)
{
    Bytes out;
    int high = -1;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ') continue;
        const int v = *c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10;
        if (high < 0) high = v;
        else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes padded(const std::string& text, std::size_t size)
{
    Bytes out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}

sacn::Levels ramp(int from)
{
    sacn::Levels l{};
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<std::uint8_t>(from + static_cast<int>(i));
    return l;
}

template <class Packet>
Bytes bytesOf(const Packet& p)
{
    return Bytes(p.begin(), p.end());
}

const sacn::Cid kCid{0x5c, 0x3a, 0x91, 0x0e, 0x7b, 0x42, 0x4d, 0x1f, 0x9a, 0x05, 0xe1, 0x36, 0x28, 0x77, 0xc4, 0x0b};

}  // namespace

Q_DECLARE_METATYPE(Bytes)

class OutputPacketsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sacnDataPacket_data()
    {
        QTest::addColumn<int>("universe");
        QTest::addColumn<int>("priority");
        QTest::addColumn<int>("sequence");
        QTest::addColumn<bool>("terminated");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<Bytes>("framingTail");  // priority, sync address, sequence, options, universe
        QTest::addColumn<QByteArray>("nameOnWire");
        QTest::newRow("first universe, default priority") << 1 << 100 << 0 << false << QByteArray("desk")
                                                           << hex("64 0000 00 00 0001") << QByteArray("desk");
        QTest::newRow("last universe, top priority, last sequence")
            << 63999 << 200 << 255 << false << QByteArray("x") << hex("c8 0000 ff 00 f9ff") << QByteArray("x");
        QTest::newRow("universe 256 is two bytes") << 256 << 0 << 17 << false << QByteArray("n")
                                                   << hex("00 0000 11 00 0100") << QByteArray("n");
        QTest::newRow("stream terminated") << 7 << 100 << 42 << true << QByteArray("n") << hex("64 0000 2a 40 0007")
                                           << QByteArray("n");
        QTest::newRow("priority above 200 is held at 200")
            << 1 << 250 << 0 << false << QByteArray("n") << hex("c8 0000 00 00 0001") << QByteArray("n");
        // 62 ASCII bytes, then a 2-byte character that would end at byte 64:
        // no room for it and the NUL, so it is left out whole.
        QTest::newRow("long name cut at a character")
            << 1 << 100 << 0 << false << (QByteArray(62, 'a') + "\xc3\xa9" + "zz") << hex("64 0000 00 00 0001")
            << QByteArray(62, 'a');
        QTest::newRow("63 bytes fit") << 1 << 100 << 0 << false << QByteArray(63, 'b') << hex("64 0000 00 00 0001")
                                      << QByteArray(63, 'b');
    }

    void sacnDataPacket()
    {
        QFETCH(int, universe);
        QFETCH(int, priority);
        QFETCH(int, sequence);
        QFETCH(bool, terminated);
        QFETCH(QByteArray, name);
        QFETCH(Bytes, framingTail);
        QFETCH(QByteArray, nameOnWire);
        const std::string sourceName = name.toStdString();
        const sacn::Source source{kCid, sourceName, priority, universe};
        const auto packet = sacn::dataPacket(source, static_cast<std::uint8_t>(sequence), ramp(3), terminated);

        const Bytes cid(kCid.begin(), kCid.end());
        const Bytes levels = bytesOf(ramp(3));
        // Root layer: preamble 16, post-amble 0, "ASC-E1.17", flags 7 and
        // length 638 - 16 = 622, vector 4 (data), CID.
        const Bytes root = hex("0010 0000 4153432d45312e3137000000 726e 00000004") + cid;
        // Framing layer: length 638 - 38 = 600, vector 2 (data packet),
        // source name in 64 bytes.
        const Bytes framing = hex("7258 00000002") + padded(nameOnWire.toStdString(), 64) + framingTail;
        // DMP layer: length 638 - 115 = 523, set property, address and data
        // type 0xa1, first address 0, increment 1, 513 values, start code 0.
        const Bytes dmp = hex("720b 02 a1 0000 0001 0201 00") + levels;
        QCOMPARE(bytesOf(packet), root + framing + dmp);
    }

    // The universe discovery packet, field by field: root layer (extended),
    // framing layer (discovery), universe list layer, each PDU's length to
    // the end; the universes listed once each, in ascending order.
    void sacnUniverseDiscovery()
    {
        const sacn::Cid cid{0x5c, 0x3a, 0x91, 0x0e, 0x7b, 0x42, 0x4d, 0x1f, 0x9a, 0x05, 0xe1, 0x36, 0x28, 0x77, 0xc4, 0xaa};
        const Bytes expected =
            hex("0010 0000 4153432d45312e3137000000")  // preamble, post-amble, ACN packet identifier
            + hex("706e 00000008") + Bytes(cid.begin(), cid.end())  // root: 0x7000 | 110, extended
            + hex("7058 00000002") + hex("646d78326b766e") + Bytes(64 - 7, 0)  // framing: 0x7000 | 88, discovery, name
            + hex("00000000")                                      // reserved
            + hex("700e 00000001 00 00")                           // list: 0x7000 | 14, page 0 of 0
            + hex("0001 0007 fa00");                               // 1, 7, 64000
        const auto packet = sacn::discoveryPacket(cid, "dmx2kvn", {7, 64000, 1, 7});
        QCOMPARE(Bytes(packet.begin(), packet.end()), expected);
        QCOMPARE(sacn::discoveryPacket(cid, "x", {}).size(), std::size_t{120});
        std::vector<int> many(600);
        for (int i = 0; i < 600; ++i) many[std::size_t(i)] = 600 - i;
        const auto full = sacn::discoveryPacket(cid, "x", many);
        QCOMPARE(full.size(), std::size_t{120 + 2 * 512});  // one page
        QCOMPARE(int(full[120] << 8 | full[121]), 1);
        QCOMPARE(int(full[full.size() - 2] << 8 | full.back()), 512);
        QCOMPARE(sacn::multicastGroup(sacn::kDiscoveryUniverse), std::uint32_t{0xEFFFFAD6});  // 239.255.250.214
    }

    void sacnMulticastGroups()
    {
        QCOMPARE(sacn::multicastGroup(1), 0xEFFF0001u);       // 239.255.0.1
        QCOMPARE(sacn::multicastGroup(256), 0xEFFF0100u);     // 239.255.1.0
        QCOMPARE(sacn::multicastGroup(63999), 0xEFFFF9FFu);   // 239.255.249.255
    }

    void artDmx_data()
    {
        QTest::addColumn<int>("portAddress");
        QTest::addColumn<int>("sequence");
        QTest::addColumn<Bytes>("addressOnWire");  // SubUni, then Net
        QTest::newRow("0:0:0") << 0 << 1 << hex("00 00");
        QTest::newRow("universe only") << 0x00F << 2 << hex("0f 00");
        QTest::newRow("1:2:3") << 0x123 << 255 << hex("23 01");
        QTest::newRow("net only") << 0x7F00 << 9 << hex("00 7f");
        QTest::newRow("highest 127:15:15") << 0x7FFF << 128 << hex("ff 7f");
    }

    void artDmx()
    {
        QFETCH(int, portAddress);
        QFETCH(int, sequence);
        QFETCH(Bytes, addressOnWire);
        const auto packet = artnet::dmxPacket(portAddress, static_cast<std::uint8_t>(sequence), ramp(200));
        // "Art-Net", OpCode 0x5000 low byte first, version 14, sequence,
        // physical port 0, port-address, length 512 high byte first.
        const Bytes expected = hex("4172742d4e657400 0050 000e") + Bytes{static_cast<std::uint8_t>(sequence)} +
                               hex("00") + addressOnWire + hex("0200") + bytesOf(ramp(200));
        QCOMPARE(bytesOf(packet), expected);
    }

    void artDmxSequenceSkipsZero()
    {
        QCOMPARE(artnet::nextSequence(0), std::uint8_t{1});
        QCOMPARE(artnet::nextSequence(1), std::uint8_t{2});
        QCOMPARE(artnet::nextSequence(254), std::uint8_t{255});
        QCOMPARE(artnet::nextSequence(255), std::uint8_t{1});
    }

    void artPollReply()
    {
        artnet::Node node;
        node.ip = {192, 0, 2, 10};
        node.shortName = "dmx2kvn-with-a-long-short-name";  // 17 bytes kept
        node.longName = "dmx2kvn on desk (eth1)";
        node.portAddress = 0x3A5;  // 3:10:5
        node.receivingDmx = true;
        node.pollsAnswered = 12;
        const Bytes p = bytesOf(artnet::pollReply(node));
        QCOMPARE(p.size(), std::size_t{239});
        const auto at = [&](std::size_t from, std::size_t n) { return Bytes(p.begin() + from, p.begin() + from + n); };
        QCOMPARE(at(0, 10), hex("4172742d4e657400 0021"));  // ID, OpPollReply
        QCOMPARE(at(10, 4), hex("c000020a"));               // IP
        QCOMPARE(at(14, 2), hex("3619"));                   // port 6454, low byte first
        QCOMPARE(at(18, 2), hex("03 0a"));                  // NetSwitch, SubSwitch
        QCOMPARE(at(26, 18), padded("dmx2kvn-with-a-lo", 18));
        QCOMPARE(at(44, 64), padded("dmx2kvn on desk (eth1)", 64));
        QCOMPARE(at(108, 18), padded("#0001 [0012] DMX i", 18));  // node report: code, counter, text
        QCOMPARE(at(172, 2), hex("0001"));                         // one port
        QCOMPARE(at(174, 4), hex("40000000"));                     // an input of DMX512
        QCOMPARE(at(178, 4), hex("80000000"));                     // data received
        QCOMPARE(at(186, 4), hex("05000000"));                     // SwIn: the universe nibble
        QCOMPARE(p[200], std::uint8_t{0x00});                      // StNode
        QCOMPARE(p[212] & 0x08, 0x08);                             // 15-bit port-addresses
        node.receivingDmx = false;
        QCOMPARE(artnet::pollReply(node)[178], std::uint8_t{0});
    }

    // sACN: three packets of unchanged levels close together, then one every
    // 900 ms; Art-Net: every 900 ms. A new frame starts the rule again.
    void keepAliveRule()
    {
        using namespace std::chrono_literals;
        const KeepAlive::Clock::time_point t0{};
        KeepAlive sacnRule(2), artnetRule(0);
        QVERIFY(!sacnRule.due());
        sacnRule.sent(t0, true);
        artnetRule.sent(t0, true);
        QVERIFY(*sacnRule.due() == t0 + 40ms);
        QVERIFY(*artnetRule.due() == t0 + 900ms);
        sacnRule.sent(t0 + 40ms, false);
        QVERIFY(*sacnRule.due() == t0 + 80ms);
        sacnRule.sent(t0 + 80ms, false);  // the third packet of these levels
        QVERIFY(*sacnRule.due() == t0 + 980ms);
        sacnRule.sent(t0 + 980ms, false);
        QVERIFY(*sacnRule.due() == t0 + 1880ms);
        sacnRule.sent(t0 + 1900ms, true);
        QVERIFY(*sacnRule.due() == t0 + 1940ms);
        artnetRule.sent(t0 + 900ms, false);
        QVERIFY(*artnetRule.due() == t0 + 1800ms);
    }

    void receivedOnPort6454_data()
    {
        QTest::addColumn<Bytes>("datagram");
        QTest::addColumn<int>("kind");
        const Bytes id = hex("4172742d4e657400");
        const auto row = [](const char* name, Bytes b, artnet::Received kind) {
            QTest::newRow(name) << b << static_cast<int>(kind);
        };
        using R = artnet::Received;
        row("poll, Art-Net 3 size", id + hex("0020 000e 00 00"), R::Poll);
        row("poll, Art-Net 4 size", id + hex("0020 000e 02 10 0000 7fff 0000 0000"), R::Poll);
        row("poll with later fields", id + hex("0020 000e 00 00") + Bytes(200, 0xAA), R::Poll);
        row("poll of a later version", id + hex("0020 0100 00 00"), R::Poll);
        row("empty", {}, R::Short);
        row("ID only", id, R::Short);
        row("ID and half an OpCode", id + hex("00"), R::Short);
        row("poll without flags", id + hex("0020 000e"), R::Short);
        row("poll without priority", id + hex("0020 000e 00"), R::Short);
        row("poll of version 13", id + hex("0020 000d 00 00"), R::OldVersion);
        row("poll of version 0", id + hex("0020 0000 00 00"), R::OldVersion);
        row("ID without its NUL", hex("4172742d4e657421 0020 000e 00 00"), R::NotArtNet);
        row("ID in capitals", hex("4152542d4e455400 0020 000e 00 00"), R::NotArtNet);
        row("KVN datagram", hex("4b564441 00 00 01 0200") + Bytes(512, 0), R::NotArtNet);
        row("ArtDmx", id + hex("0050 000e 01 00 00 00 0002 0000"), R::Other);
        row("ArtPollReply", id + hex("0021") + Bytes(229, 0), R::Other);
        row("OpCode high byte first", id + hex("2000 000e 00 00"), R::Other);
        row("unknown OpCode", id + hex("ffff 000e 00 00"), R::Other);
        row("longest datagram kept", id + hex("0020 000e 00 00") + Bytes(artnet::kLongestPacket - 14, 0), R::Poll);
        row("oversize poll", id + hex("0020 000e 00 00") + Bytes(artnet::kLongestPacket - 13, 0), R::Oversize);
        row("oversize junk", Bytes(65507, 0xFF), R::Oversize);
    }

    void receivedOnPort6454()
    {
        QFETCH(Bytes, datagram);
        QFETCH(int, kind);
        QCOMPARE(static_cast<int>(artnet::classify(datagram.data(), datagram.size())), kind);
    }

    // Which polls the listener answers: the link they came in by (with
    // --interface, only the output interface's; without, any) and the
    // targeted mode (flags bit 5, the range top at 14..15, bottom at 16..17,
    // high byte first, both ends taken). Our port-address is 1:2:3 (0x123),
    // our link index 4.
    void whichPollsAreAnswered_data()
    {
        QTest::addColumn<Bytes>("datagram");
        QTest::addColumn<unsigned>("arrival");
        QTest::addColumn<int>("link");  // -1: every link is ours
        QTest::addColumn<int>("verdict");
        const Bytes poll = hex("4172742d4e657400 0020 000e");
        const auto targeted = [&](int top, int bottom) {
            return poll + Bytes{0x20, 0x10, std::uint8_t(top >> 8), std::uint8_t(top), std::uint8_t(bottom >> 8),
                                std::uint8_t(bottom), 0x7f, 0xf0, 0x00, 0xff};
        };
        using V = ArtPollListener::Verdict;
        const auto row = [](const char* name, Bytes b, unsigned arrival, int link, V v) {
            QTest::newRow(name) << b << arrival << link << static_cast<int>(v);
        };
        // The link.
        row("our link", poll + hex("00 00"), 4, 4, V::Answer);
        row("another link", poll + hex("00 00"), 5, 4, V::OtherLink);
        row("loopback, an interface named", poll + hex("00 00"), 1, 4, V::OtherLink);
        row("the named interface absent", poll + hex("00 00"), 4, 0, V::OtherLink);
        row("no arrival interface told", poll + hex("00 00"), 0, 4, V::OtherLink);
        row("any link without --interface", poll + hex("00 00"), 5, -1, V::Answer);
        row("loopback without --interface", poll + hex("00 00"), 1, -1, V::Answer);
        // The targeted mode.
        row("range around us", targeted(0x200, 0x100), 4, 4, V::Answer);
        row("range of us alone", targeted(0x123, 0x123), 4, 4, V::Answer);
        row("range ending below us", targeted(0x122, 0x000), 4, 4, V::NotAsked);
        row("range starting above us", targeted(0x7fff, 0x124), 4, 4, V::NotAsked);
        row("range upside down", targeted(0x100, 0x200), 4, 4, V::NotAsked);
        row("the whole range", targeted(0x7fff, 0x0000), 4, 4, V::Answer);
        row("top with bit 15 set", targeted(0x8123, 0x0123), 4, 4, V::Answer);
        row("a range, flag clear", poll + Bytes{0x00, 0x10, 0x00, 0x01, 0x00, 0x01}, 4, 4, V::Answer);
        row("flag set, no range (Art-Net 3 size)", poll + hex("20 00"), 4, 4, V::Answer);
        row("flag set, range cut short", poll + hex("20 00 01 23 01"), 4, 4, V::Answer);
        row("targeted, on another link", targeted(0x200, 0x100), 5, 4, V::OtherLink);
        row("targeted, any link, not us", targeted(0x0010, 0x0000), 9, -1, V::NotAsked);
        // What is not a poll, whatever the link.
        row("ArtDmx", hex("4172742d4e657400 0050 000e 01 00 23 01 0002") + Bytes(512, 0), 4, 4, V::NotAPoll);
        row("poll of version 13", hex("4172742d4e657400 0020 000d 00 00"), 4, 4, V::NotAPoll);
        row("poll cut short", poll + hex("00"), 4, -1, V::NotAPoll);
    }

    void whichPollsAreAnswered()
    {
        QFETCH(Bytes, datagram);
        QFETCH(unsigned, arrival);
        QFETCH(int, link);
        QFETCH(int, verdict);
        const auto l = link < 0 ? std::nullopt : std::optional<unsigned>(unsigned(link));
        QCOMPARE(static_cast<int>(ArtPollListener::judge(datagram.data(), datagram.size(), arrival, l, 0x123)),
                 verdict);
    }

    // The reply budget on a stepped clock: a burst at once, then a few a
    // second earned back, never more than the burst saved up.
    void replyBudget()
    {
        using namespace std::chrono_literals;
        const auto t0 = ReplyBudget::Clock::time_point{} + 1000s;
        struct Step {
            std::chrono::milliseconds at;
            int asked, given;
        };
        const Step steps[] = {
            {0ms, 10, 4},     // the burst, the rest refused
            {100ms, 5, 0},    // 0.4 earned: not one whole
            {250ms, 5, 1},    // 1.0 earned since the start
            {1250ms, 10, 4},  // a second later: four more
            {1250ms, 1, 0},   // the same instant: nothing new
            {60s, 100, 4},    // a long silence saves no more than the burst
            {59s, 3, 0},      // a clock stepping back earns nothing
            {61s, 10, 4},
        };
        ReplyBudget budget(4, 4);
        for (const Step& s : steps) {
            int given = 0;
            for (int i = 0; i < s.asked; ++i) given += budget.take(t0 + s.at) ? 1 : 0;
            QVERIFY2(given == s.given, qPrintable(QString("at %1 ms: %2 of %3 given, not %4")
                                                      .arg(s.at.count()).arg(given).arg(s.asked).arg(s.given)));
        }
    }
};

QTEST_GUILESS_MAIN(OutputPacketsTest)
#include "test_output_packets.moc"
