// Two bridges in one process, each made from options of its own: two
// virtual lines (full frames about 44 a second, and 24-slot frames at the
// line's fastest), two universes, send-on-frame beside the 20 ms cycle, two
// links of the veth show network (scripts/netns-run --lan) and sACN on one,
// Art-Net on the other. Each bridge's datagrams carry only its own line's
// frames with its own universe, out of its own link; line errors on one
// line are said by its bridge alone; stopping one leaves the other sending.
#include <QtTest>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "artnet_packet.h"
#include "d2xx.h"
#include "headless_run.h"
#include "private_network.h"
#include "sacn_packet.h"
#include "selection.h"
#include "show_side.h"
#include "virtual_dmx.h"

using namespace std::chrono_literals;
using d2xx::VirtualDmxInterface;

namespace {

struct LineSeen {
    int datagrams = 0;
    int frames = 0;       // datagrams carrying a whole frame of the line (not the zeros before the first)
    int foreign = 0;      // datagrams carrying anything else
    std::map<int, int> universes;
};

// Whether `slots` (512 levels) are one whole pattern frame of a line of
// `lineSlots` slots (slot i = i + k mod 256), the slots beyond it untouched.
bool wholePatternFrame(const std::uint8_t* slots, int lineSlots)
{
    const auto beyond = static_cast<std::size_t>(lineSlots);
    return VirtualDmxInterface::patternFrame({slots, beyond}) &&
           std::all_of(slots + beyond, slots + 512, [](std::uint8_t s) { return s == 0; });
}

bool allZero(const std::uint8_t* slots) { return std::all_of(slots, slots + 512, [](std::uint8_t s) { return s == 0; }); }

// What arrives on `capture` for `duration`, told apart by source address.
std::map<std::string, std::vector<std::vector<std::uint8_t>>> collect(DatagramCapture& capture,
                                                                      std::chrono::milliseconds duration)
{
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> bySource;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
        if (auto d = capture.receive(10ms, [] { QCoreApplication::processEvents(); }))
            bySource[d->sourceAddress].push_back(std::move(d->bytes));
    return bySource;
}

LineSeen kvnSeen(const std::vector<std::vector<std::uint8_t>>& datagrams, int lineSlots)
{
    LineSeen seen;
    for (const auto& d : datagrams) {
        ++seen.datagrams;
        if (d.size() != 521) {
            ++seen.foreign;
            continue;
        }
        ++seen.universes[d[4]];
        if (wholePatternFrame(d.data() + 9, lineSlots))
            ++seen.frames;
        else if (!allZero(d.data() + 9))
            ++seen.foreign;
    }
    return seen;
}

d2xx::Selection selected(const std::string& selector)
{
    std::string error;
    auto selection = d2xx::Selection::parse(selector, error);
    if (!selection) qFatal("%s: %s", selector.c_str(), error.c_str());
    return *selection;
}

// Ticks `run` once a second for `seconds`, events handled meanwhile; every
// line it says.
std::vector<std::string> ticks(HeadlessRun& run, HeadlessRun& other, int seconds, std::vector<std::string>& otherSaid)
{
    std::vector<std::string> said;
    for (int s = 0; s < seconds; ++s) {
        QTest::qWait(1000);
        for (auto& line : run.tick()) said.push_back(line);
        for (auto& line : other.tick()) otherSaid.push_back(line);
    }
    return said;
}

bool mentions(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace

class TwoBridgesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void eachBridgeKeepsToItsOwnLineUniverseLinkAndOutputs()
    {
        auto lineA = VirtualDmxInterface::create(VirtualDmxInterface::Mode::RealTime, 512, "virtual line A");
        auto lineB = VirtualDmxInterface::create(VirtualDmxInterface::Mode::RealTime, 24, "virtual line B");
        d2xx::unregisterAllBackends();
        d2xx::registerBackend(lineA->backend());
        d2xx::registerBackend(lineB->backend());

        BridgeOptions a;
        a.selection = selected("virtual line A");
        a.universe = "11";
        a.sendingInterface = "lan0";
        a.sendOnFrame = true;
        a.outputs.sacnUniverse = 5;
        a.outputs.sourceName = "bridge A";
        a.outputs.interfaceName = "lan0";
        BridgeOptions b;
        b.selection = selected("virtual line B");
        b.universe = "22";
        b.sendingInterface = "lan1";
        b.outputs.artnetPortAddress = 3;
        b.outputs.sourceName = "bridge B";
        b.outputs.interfaceName = "lan1";

        const auto kvn = captureOnShowSide();
        const auto sacnCapture = captureOnShowSide(sacn::kPort, "239.255.0.5", "lan0p");
        const auto artnetCapture = captureOnShowSide(artnet::kPort);

        HeadlessRun runA(std::move(a), 0);
        HeadlessRun runB(std::move(b), 0);
        QVERIFY(runA.connect());
        QVERIFY(runB.connect());
        QVERIFY(runA.deviceHandle() != runB.deviceHandle());

        auto seen = collect(*kvn, 2000ms);
        const LineSeen overLan0 = kvnSeen(seen[kLan0Source], 512);
        const LineSeen overLan1 = kvnSeen(seen[kLan1Source], 24);
        QCOMPARE(seen.size(), std::size_t{2});  // nothing from anywhere else
        QCOMPARE(overLan0.foreign, 0);
        QCOMPARE(overLan1.foreign, 0);
        QCOMPARE(overLan0.universes, (std::map<int, int>{{11, overLan0.datagrams}}));
        QCOMPARE(overLan1.universes, (std::map<int, int>{{22, overLan1.datagrams}}));
        QVERIFY2(overLan0.frames > 20, "line A's frames do not leave by lan0");
        QVERIFY2(overLan1.frames > 20, "line B's frames do not leave by lan1");

        const auto sacnSeen = collect(*sacnCapture, 500ms);
        QCOMPARE(sacnSeen.size(), std::size_t{1});
        QVERIFY2(sacnSeen.count(kLan0Source), "sACN does not leave by lan0");
        for (const auto& p : sacnSeen.at(kLan0Source)) {
            QCOMPARE(p.size(), sacn::kPacketSize);
            QCOMPARE(int(p[113]) << 8 | p[114], 5);
            QVERIFY(wholePatternFrame(p.data() + 126, 512));
        }
        std::map<std::string, int> artDmxBySource;
        for (const auto& [source, packets] : collect(*artnetCapture, 500ms))
            for (const auto& p : packets)
                if (p.size() == 18 + 512 && p[8] == 0x00 && p[9] == 0x50) {
                    ++artDmxBySource[source];
                    QCOMPARE(int(p[14]), 3);
                    QVERIFY(wholePatternFrame(p.data() + 18, 24));
                }
        QCOMPARE(artDmxBySource.size(), std::size_t{1});
        QVERIFY2(artDmxBySource.count(kLan1Source), "Art-Net does not leave by lan1");

        // Line errors on line B: bridge B says so; bridge A says so only
        // for errors of its own line (none, unless a loaded machine made
        // some).
        std::vector<std::string> saidA = runA.tick(), saidB = runB.tick();
        for (int i = 0; i < 20; ++i) lineB->sendLineError(d2xx::CE_FRAME);
        for (const auto& line : ticks(runA, runB, 3, saidB)) saidA.push_back(line);
        QVERIFY2(mentions(saidB, "line errors"), "bridge B does not say its line's errors");
        d2xx::LineCounters countsA;
        QVERIFY(d2xx::getLineCounters(runA.deviceHandle(), &countsA));
        if (countsA.framingErrors + countsA.overruns + countsA.framesDropped == 0)
            QVERIFY2(!mentions(saidA, "line errors"), "bridge A says line errors of line B");

        // Bridge B stops; bridge A goes on.
        runB.stop();
        kvn->drain();
        seen = collect(*kvn, 1000ms);
        QVERIFY2(kvnSeen(seen[kLan0Source], 512).frames > 10, "bridge A stopped with bridge B");
        QCOMPARE(seen.count(kLan1Source), std::size_t{0});
        runA.stop();
        d2xx::unregisterAllBackends();
    }
};

QTEST_MAIN(TwoBridgesTest)
#include "test_two_bridges.moc"
