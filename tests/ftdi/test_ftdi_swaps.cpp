// Which dongle a connection ends up on when dongles are pulled out, swapped
// or replaced while it is open, on emulated FT232R chips at bus paths 1-1.4
// and 1-1.5: the selection decides (path: the socket, serial: the dongle,
// none: the first FTDI listed), and every other chip never sees an open, a
// claim, a control request or a write (not one ioctl on its node).
#include <QtTest>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "d2xx.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "ftdi_test_support.h"

using namespace std::chrono_literals;
using ftdiemu::EmulatedFtdi;

namespace {

ftdiemu::ChipIdentity dongle(const std::string& serial, int port)
{
    ftdiemu::ChipIdentity id;
    id.ports = {1, port};
    id.serial = serial;
    return id;
}

// What a claimed chip shows after a Connect: its latency timer, and the
// line set to 250000 baud 8N2 (the steps the window's Connect made).
bool setUpForDmx(const EmulatedFtdi& chip)
{
    return chip.claimed() && chip.latency() == 1 && chip.baudValue() == 0x000C && chip.lineProperties() == 0x1008;
}

}  // namespace

class TestFtdiSwaps : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(ftdiemu::underUmockdevWrapper(), "run this test under umockdev-wrapper");
        testbed_ = std::make_unique<ftdiemu::Testbed>();
    }

    void init()
    {
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
        d2xx::setSupervisionTiming(250ms, 4);  // a second for the fast path, as in use
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    void theSelectionDecides_data()
    {
        QTest::addColumn<QString>("selector");   // empty: no --device
        QTest::addColumn<QString>("happening");
        QTest::addColumn<QString>("claimed");    // the chip in use at the end ("" for none)
        const QStringList happenings{"same back", "spare", "swapped", "gone for good"};
        const std::map<QString, QStringList> claimed{
            // chips: A, B from the start at 1-1.4 and 1-1.5; A' (A back), C
            // (a spare at 1-1.4), A'' and B'' (swapped: B'' at 1-1.4).
            {"path:1-1.4", {"A'", "C", "B''", ""}},
            {"serial:A0000001", {"A'", "", "A''", ""}},
            {"", {"A'", "C", "B''", "B"}},
        };
        for (const auto& [selector, chips] : claimed)
            for (int h = 0; h < happenings.size(); ++h)
                QTest::addRow("%s, %s", selector.isEmpty() ? "no --device" : qPrintable(selector),
                              qPrintable(happenings[h]))
                    << selector << happenings[h] << chips[h];
    }
    void theSelectionDecides()
    {
        QFETCH(QString, selector);
        QFETCH(QString, happening);
        QFETCH(QString, claimed);

        std::map<QString, std::unique_ptr<EmulatedFtdi>> chips;
        chips["A"] = testbed_->addChip(dongle("A0000001", 4));
        chips["B"] = testbed_->addChip(dongle("B0000002", 5));
        std::string error;
        std::optional<d2xx::Selection> selection = d2xx::Selection{};
        if (!selector.isEmpty()) selection = d2xx::Selection::parse(selector.toStdString(), error);
        QVERIFY2(selection, error.c_str());
        const d2xx::Handle h = ftditest::connectLikeTheWindow(*selection);
        const ftditest::ClosedAtEnd closer{h};
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        QVERIFY(setUpForDmx(*chips["A"]));
        QCOMPARE(chips["B"]->ioctlCount(), std::uint64_t{0});

        chips["A"]->unplug();
        if (happening == "same back") {
            chips["A"]->replug();
            chips["A'"] = std::move(chips["A"]);
        } else if (happening == "spare") {
            chips["C"] = testbed_->addChip(dongle("C0000003", 4));
        } else if (happening == "swapped") {
            chips["B"]->unplug();
            chips["B''"] = testbed_->addChip(dongle("B0000002", 4));
            chips["A''"] = testbed_->addChip(dongle("A0000001", 5));
        }

        if (!claimed.isEmpty()) {
            EmulatedFtdi& chip = *chips[claimed];
            QVERIFY2(chip.waitFor([&] { return setUpForDmx(chip) && !d2xx::interfaceGone(h); }, 10000ms),
                     qPrintable("chip " + claimed + " was not taken and set up"));
        } else {
            QTest::qWait(3000);  // the grace and two looks more
            QVERIFY(d2xx::interfaceGone(h));
        }
        QTest::qWait(500);
        for (const auto& [name, chip] : chips) {
            if (name == claimed || name == "A" || !chip) continue;  // A: the chip first opened
            QVERIFY2(chip->ioctlCount() == 0, qPrintable("chip " + name + " was touched"));
        }
    }
};

QTEST_GUILESS_MAIN(TestFtdiSwaps)
#include "test_ftdi_swaps.moc"
