// Choosing an interface by a typed selector (--device): what parses, what is
// refused (a table of hostile selectors), which interfaces a selector names,
// and the errors for none and for several; then the driver calls with the
// virtual interface, which lists itself without serial or path.
#include <QTest>

#include <string>
#include <vector>

#include "d2xx.h"
#include "interface_selector.h"
#include "selection.h"
#include "virtual_dmx.h"

using d2xx::InterfaceInfo;
using d2xx::Selector;

namespace {

// Builds an openable entry of kind "ftdi" from the three fields the tests tell interfaces apart
// by. Its device node stays empty, unlike the tty entry in the table below, so a tty: selector has
// nothing to match here.
InterfaceInfo ftdi(const char* description, const char* serial, const char* path)
{
    // The values are positional, so their order has to follow the fields of InterfaceInfo.
    return InterfaceInfo{description, serial, path, "ftdi", true, {}, {}, {}};
}

// Two clones with one serial number, a third dongle, and one without a
// serial number.
const std::vector<InterfaceInfo> kPlugged{
    ftdi("FT232R USB UART", "A50285BI", "1-1.4"),
    ftdi("FT232R USB UART", "A50285BI", "1-1.5"),
    ftdi("USB-DMX In", "FT5X9K2Q", "3-2"),
    ftdi("FT232R USB UART", "", "2-1"),
    InterfaceInfo{"DMX USB PRO (ttyACM0)", "EN123456", "1-2", "tty cdc_acm", true, {}, "/dev/ttyACM0", {}},
    ftdi("Lumen:DMX", "", "4-1"),  // a description that begins like a kind
};

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, to fill its rows. The tests share kPlugged, which is constant; the last one also changes
// the driver's registered backends and clears them again when it gets to its end.
class TestInterfaceSelector : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parses_data()
    {
        // The kind travels as an int, which QFETCH can read without the enum being declared as a
        // metatype; parses() casts the parsed kind the same way before comparing.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");
        const int serial = static_cast<int>(Selector::Kind::Serial), path = static_cast<int>(Selector::Kind::Path),
                  description = static_cast<int>(Selector::Kind::Description),
                  tty = static_cast<int>(Selector::Kind::Tty), replay = static_cast<int>(Selector::Kind::Replay);
        QTest::newRow("serial") << "serial:A50285BI" << serial << "A50285BI";
        // The first colon alone ends the kind; later ones belong to the value, so "serial:a:b"
        // gives the serial "a:b".
        QTest::newRow("serial with a colon") << "serial:a:b" << serial << "a:b";
        QTest::newRow("root port") << "path:1-1" << path << "1-1";
        QTest::newRow("behind hubs") << "path:1-1.4.2" << path << "1-1.4.2";
        // Seven port numbers after the bus are still accepted; the same path with an eighth is
        // among the refused rows below.
        QTest::newRow("seven tiers") << "path:12-1.2.3.4.5.6.7" << path << "12-1.2.3.4.5.6.7";
        QTest::newRow("description") << "FT232R USB UART" << description << "FT232R USB UART";
        QTest::newRow("tty node") << "tty:/dev/ttyACM0" << tty << "/dev/ttyACM0";
        // The link comes back exactly as typed: parsing neither resolves it nor needs it to exist.
        QTest::newRow("tty by-id link") << "tty:/dev/serial/by-id/usb-DMXking_ultraDMX_Micro_6A0XXXX-if00-port0"
                                        << tty << "/dev/serial/by-id/usb-DMXking_ultraDMX_Micro_6A0XXXX-if00-port0";
        QTest::newRow("pseudo-terminal") << "tty:/dev/pts/3" << tty << "/dev/pts/3";
        // Parsing leaves what follows replay: whole, so the "#1.5@fast" part is still in the
        // value.
        QTest::newRow("replay") << "replay:dongle.pcap#1.5@fast" << replay << "dongle.pcap#1.5@fast";
        // The text before the first colon is "FTDI 0403", which has a blank and digits. It is
        // therefore not a single word of letters, and the whole text stays a description instead
        // of being refused as a misspelt kind.
        QTest::newRow("fallback description with a colon")
            << "FTDI 0403:6001 at 1-1" << description << "FTDI 0403:6001 at 1-1";
        QTest::newRow("a word with a digit before a colon") << "DMX512:in" << description << "DMX512:in";
        QTest::newRow("a blank before a colon") << "Port 2: DMX" << description << "Port 2: DMX";
        QTest::newRow("desc: a description as it is") << "desc:FT232R USB UART" << description << "FT232R USB UART";
        // What follows desc: is not examined for a kind again. Without the prefix, "seral:AB12" is
        // refused.
        QTest::newRow("desc: a word and a colon") << "desc:seral:AB12" << description << "seral:AB12";
        QTest::newRow("desc: a kind") << "desc:serial:A5" << description << "serial:A5";
        // The prefix is taken off once: "desc:desc:x" means the description "desc:x", not "x".
        QTest::newRow("desc: desc:") << "desc:desc:x" << description << "desc:x";
    }

    void parses()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, value);
        std::string error;
        const auto s = d2xx::parseSelector(text.toStdString(), error);
        QVERIFY2(s, error.c_str());
        QCOMPARE(static_cast<int>(s->kind), kind);
        QCOMPARE(QString::fromStdString(s->value), value);
    }

    void refusesHostileSelectors_data()
    {
        // The column holds raw bytes rather than a QString, so that rows can carry NUL and bytes
        // that are not valid text.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("serial without a value") << QByteArray("serial:");
        QTest::newRow("path without a value") << QByteArray("path:");
        QTest::newRow("path without ports") << QByteArray("path:1");
        QTest::newRow("path ending in a dash") << QByteArray("path:1-");
        QTest::newRow("path without bus") << QByteArray("path:-1");
        QTest::newRow("path with an empty port") << QByteArray("path:1-1..2");
        QTest::newRow("path ending in a dot") << QByteArray("path:1-1.");
        QTest::newRow("path with port 0") << QByteArray("path:1-0");
        QTest::newRow("path with a leading zero") << QByteArray("path:01-1");
        // Twenty nines are more than an unsigned 64-bit number holds (about 1.8e19), so the parser
        // must refuse the overflow and not go on with a wrapped or clamped port.
        QTest::newRow("path with a huge number") << QByteArray("path:1-99999999999999999999");
        QTest::newRow("path with a sign") << QByteArray("path:1-+1");
        QTest::newRow("path with spaces") << QByteArray("path: 1-1");
        QTest::newRow("path climbing out of sysfs") << QByteArray("path:1-1/../../../etc");
        // In sysfs names, the part after the colon is a configuration and interface of the device;
        // a path: selector names the device itself.
        QTest::newRow("path of an interface") << QByteArray("path:1-1:1.0");
        QTest::newRow("path of a root hub") << QByteArray("path:usb1");
        QTest::newRow("eight tiers") << QByteArray("path:1-1.2.3.4.5.6.7.8");
        QTest::newRow("NUL inside") << QByteArray("serial:A5\0BI", 11);
        QTest::newRow("newline") << QByteArray("FT232R\nUSB UART");
        QTest::newRow("escape sequence") << QByteArray("\x1b[2Jserial:x");
        QTest::newRow("not ASCII") << QByteArray("FT232R \xc3\xa9");
        QTest::newRow("DEL") << QByteArray("serial:\x7f");
        // 129 printable letters without a colon would otherwise be a plain description, so the
        // length is the one ground for refusing them.
        QTest::newRow("description longer than a selector") << QByteArray(129, 'x');
        QTest::newRow("tty without a path") << QByteArray("tty:");
        QTest::newRow("tty relative path") << QByteArray("tty:ttyUSB0");
        QTest::newRow("tty climbing from here") << QByteArray("tty:../../dev/ttyUSB0");
        QTest::newRow("tty with an empty component") << QByteArray("tty://dev/ttyUSB0");
        QTest::newRow("tty with a newline") << QByteArray("tty:/dev/ttyUSB0\n");
        // The explicit length of 17 keeps the NUL and the four bytes after it. Built from the
        // literal alone, the array would end at the NUL and the row would test "tty:/dev/tty"
        // instead.
        QTest::newRow("tty with NUL inside") << QByteArray("tty:/dev/tty\0USB0", 17);
        QTest::newRow("tty path too long") << QByteArray("tty:/") + QByteArray(200, 'a');
        QTest::newRow("very long serial") << QByteArray("serial:") + QByteArray(5000, 'A');
        QTest::newRow("a bare device path") << QByteArray("/dev/ttyUSB0");
        QTest::newRow("desc without a value") << QByteArray("desc:");
        QTest::newRow("a misspelt kind") << QByteArray("seral:AB12");
        // Kinds are matched with their case: "path:1-1" parses, "PATH:1-1" does not.
        QTest::newRow("an upper-case kind") << QByteArray("PATH:1-1");
        QTest::newRow("a word and a colon only") << QByteArray("bogus:");
        // The message for a misspelt kind repeats the typed text in its desc: advice, so this row
        // checks that an escape sequence after the colon does not reach the terminal that way.
        QTest::newRow("a misspelt kind, hostile rest") << QByteArray("seral:\x1b[2J");
    }

    void refusesHostileSelectors()
    {
        QFETCH(QByteArray, text);
        std::string error;
        // The view is given its size explicitly, because one made from the pointer alone would
        // stop at the first NUL and hide the rest of the row from the parser.
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
        QVERIFY(!d2xx::parseSelector(view, error));
        QVERIFY(!error.empty());
        // Newlines are allowed, as a message may have several lines. Bytes from 0x80 up fail
        // whether char is signed (they are negative, below 0x20) or unsigned (they are above
        // 0x7F).
        for (char c : error) QVERIFY2(c == '\n' || (c >= 0x20 && c < 0x7F), "the error repeats unprintable input");
        // Choosing takes the same raw text, so it has to refuse it too, even with interfaces
        // plugged in.
        QVERIFY(!d2xx::chooseInterface(view, kPlugged, error));
    }

    // A single word of letters before the first colon that is no kind is a
    // typo, refused in one line that names the kinds and how a description
    // beginning so is written, rather than waited for as a description.
    void refusesMisspeltKinds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("word");
        QTest::newRow("serial") << "seral:AB12" << "seral:";
        QTest::newRow("bogus") << "bogus:1" << "bogus:";
        QTest::newRow("upper case") << "Serial:A50285BI" << "Serial:";
        QTest::newRow("tty") << "tyy:/dev/ttyACM0" << "tyy:";
        QTest::newRow("replay") << "reply:dongle.pcap" << "reply:";
        QTest::newRow("desc") << "descr:Lumen:DMX" << "descr:";
        // This is the description of the last entry in kPlugged, yet typed bare it is refused;
        // choosesExactlyOne picks the same entry with "desc:Lumen:DMX".
        QTest::newRow("a described one as it is listed") << "Lumen:DMX" << "Lumen:";
    }
    void refusesMisspeltKinds()
    {
        QFETCH(QString, text);
        QFETCH(QString, word);
        std::string error;
        QVERIFY(!d2xx::parseSelector(text.toStdString(), error));
        QVERIFY2(error.find('\n') == std::string::npos, error.c_str());
        for (const char* mention : {"serial:", "path:", "tty:", "replay:", "desc:"})
            QVERIFY2(error.find(mention) != std::string::npos, error.c_str());
        QVERIFY2(error.find("\"" + word.toStdString() + "\" is no kind of selector") != std::string::npos, error.c_str());
        // The advice has to be ready to type: for "seral:AB12" the message contains "written
        // desc:seral:AB12".
        QVERIFY2(error.find("written desc:" + text.toStdString()) != std::string::npos, error.c_str());
        // The driver says the same: at start (Selection::parse) and as the
        // reason an open names nothing (the window's "No device" details).
        std::string chosen;
        QVERIFY(!d2xx::chooseInterface(text.toStdString(), kPlugged, chosen));
        QCOMPARE(chosen, error);
        std::string selected;
        QVERIFY(!d2xx::Selection::parse(text.toStdString(), selected));
        QCOMPARE(selected, error);
    }

    void choosesExactlyOne_data()
    {
        QTest::addColumn<QString>("selector");
        // The number is a position in kPlugged, counted from 0, so inserting or reordering entries
        // there changes what these rows expect.
        QTest::addColumn<int>("chosen");  // -1: an error
        QTest::addColumn<QStringList>("errorMentions");
        QTest::newRow("path picks one clone") << "path:1-1.5" << 1 << QStringList{};
        QTest::newRow("unique serial") << "serial:FT5X9K2Q" << 2 << QStringList{};
        QTest::newRow("unique description") << "USB-DMX In" << 2 << QStringList{};
        // Entries 0 and 1 share this serial number. The message must give the count, both paths,
        // and path: as the way to tell them apart.
        QTest::newRow("shared serial is ambiguous")
            << "serial:A50285BI" << -1 << QStringList{"matches 2", "1-1.4", "1-1.5", "path:"};
        // Entries 0, 1 and 3 have this description; the one without a serial number, at 2-1,
        // counts as well.
        QTest::newRow("shared description is ambiguous")
            << "FT232R USB UART" << -1 << QStringList{"matches 3", "1-1.4", "1-1.5", "2-1"};
        QTest::newRow("no serial never matches an empty one") << "serial:-" << -1 << QStringList{"no interface"};
        // When nothing matches, the message still shows what is plugged in, here checked by two of
        // the paths.
        QTest::newRow("unknown path") << "path:9-9" << -1 << QStringList{"no interface", "1-1.4", "3-2"};
        QTest::newRow("unknown description") << "Enttec" << -1 << QStringList{"no interface"};
        QTest::newRow("tty node") << "tty:/dev/ttyACM0" << 4 << QStringList{};
        QTest::newRow("tty node not listed") << "tty:/dev/ttyACM1" << -1 << QStringList{"no interface"};
        QTest::newRow("a description with a colon, by desc:") << "desc:Lumen:DMX" << 5 << QStringList{};
    }

    void choosesExactlyOne()
    {
        QFETCH(QString, selector);
        QFETCH(int, chosen);
        QFETCH(QStringList, errorMentions);
        std::string error;
        const auto index = d2xx::chooseInterface(selector.toStdString(), kPlugged, error);
        if (chosen >= 0) {
            QVERIFY2(index, error.c_str());
            QCOMPARE(*index, static_cast<std::size_t>(chosen));
            return;
        }
        QVERIFY(!index);
        for (const QString& m : errorMentions)
            QVERIFY2(error.find(m.toStdString()) != std::string::npos, error.c_str());
    }

    // --list-devices begins each line with what --device takes to pick that
    // interface and no other: every selector it prints picks it back.
    void listsTheSelectorsThatPickEachInterface_data()
    {
        // A line has four columns parted by tabs: the selectors, the quoted description, the kind,
        // and whether it can be opened.
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("line");
        // Entry 0 shares its serial number with entry 1 and its description with entries 1 and 3,
        // so neither is offered as a selector.
        QTest::newRow("a clone: only its path") << 0 << "path:1-1.4\t\"FT232R USB UART\"\tftdi\tcan open";
        QTest::newRow("a dongle of its own: path, serial, description")
            << 2 << "path:3-2 serial:FT5X9K2Q \"USB-DMX In\"\t\"USB-DMX In\"\tftdi\tcan open";
        QTest::newRow("a Pro widget on a serial port: tty: first")
            << 4
            << "tty:/dev/ttyACM0 path:1-2 serial:EN123456 \"DMX USB PRO (ttyACM0)\"\t\"DMX USB PRO "
               "(ttyACM0)\"\ttty cdc_acm\tcan open";
        // The entry has no serial number, so no serial: selector is printed. The quotes enclose
        // the desc: prefix too, making the whole selector one shell argument.
        QTest::newRow("a description that begins like a kind: after desc:")
            << 5 << "path:4-1 \"desc:Lumen:DMX\"\t\"Lumen:DMX\"\tftdi\tcan open";
    }
    void listsTheSelectorsThatPickEachInterface()
    {
        QFETCH(int, index);
        QFETCH(QString, line);
        const auto i = static_cast<std::size_t>(index);
        QCOMPARE(QString::fromStdString(d2xx::listingLine(kPlugged[i], kPlugged)), line);
        for (const std::string& selector : d2xx::selectorsFor(i, kPlugged)) {
            std::string error;
            // Takes off the quotes as a shell would before the program sees the argument: "USB-DMX
            // In" with its quotes is 12 characters, and substr(1, 10) leaves the description.
            const std::string typed = selector.front() == '"' ? selector.substr(1, selector.size() - 2) : selector;
            const auto chosen = d2xx::chooseInterface(typed, kPlugged, error);
            QVERIFY2(chosen && *chosen == i, (selector + ": " + error).c_str());
        }
    }

    // Two clones nobody can tell apart but by a path they do not have.
    void saysWhenNoSelectorPicksItAlone()
    {
        // Serial number and description are equal and both paths are empty, so any selector that
        // matched one would match the other.
        const std::vector<InterfaceInfo> twins{ftdi("FT232R USB UART", "X", ""), ftdi("FT232R USB UART", "X", "")};
        QVERIFY(d2xx::selectorsFor(0, twins).empty());
        QVERIFY(QString::fromStdString(d2xx::listingLine(twins[0], twins)).startsWith("(no selector picks it alone)\t"));
    }

    void noInterfaceAtAllSaysSo()
    {
        std::string error;
        // The selector is well formed, so the failure comes from the empty list and not from
        // parsing.
        QVERIFY(!d2xx::chooseInterface("path:1-1", {}, error));
        QVERIFY2(error.find("none is plugged in") != std::string::npos, error.c_str());
    }

    // The virtual interface lists itself (no serial, no path); selecting
    // it by description keeps it the only device listed and opened.
    void virtualInterfaceThroughTheDriverCalls()
    {
        auto dmx = d2xx::VirtualDmxInterface::create(d2xx::VirtualDmxInterface::Mode::Stepped);
        // Emptying the registry first makes the virtual interface the sole source of devices, so
        // the count of one below does not depend on what is plugged into the machine.
        d2xx::unregisterAllBackends();
        d2xx::registerBackend(dmx->backend());
        const auto listed = d2xx::listInterfaces();
        QCOMPARE(listed.size(), std::size_t{1});
        QCOMPARE(listed[0].description, std::string(d2xx::VirtualDmxInterface::kDescription));
        QCOMPARE(listed[0].kind, std::string("virtual"));
        QVERIFY(listed[0].serial.empty() && listed[0].busPath.empty() && listed[0].canOpen);

        std::string error;
        char description[d2xx::DESCRIPTION_SIZE] = {};
        // Parsing checks form, not presence: a path nobody has still gives a Selection, and the
        // absence shows up in listDevices as DEVICE_NOT_FOUND.
        const auto absent = d2xx::Selection::parse("path:1-1", error);  // waited for: names nothing
        QVERIFY2(absent, error.c_str());
        QCOMPARE(d2xx::listDevices(*absent, 0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
                 d2xx::DEVICE_NOT_FOUND);
        const auto line = d2xx::Selection::parse(d2xx::VirtualDmxInterface::kDescription, error);
        QVERIFY2(line, error.c_str());
        QCOMPARE(d2xx::listDevices(*line, 0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION), d2xx::OK);
        QCOMPARE(std::string(description), std::string(d2xx::VirtualDmxInterface::kDescription));
        // Index 0 was the one device this selection names, so index 1 is past the end.
        QCOMPARE(d2xx::listDevices(*line, 1, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
                 d2xx::DEVICE_NOT_FOUND);
        const d2xx::Handle h = d2xx::createFile(*line, d2xx::VirtualDmxInterface::kDescription,
                                                d2xx::GENERIC_READ | d2xx::GENERIC_WRITE, 0, nullptr,
                                                d2xx::OPEN_EXISTING,
                                                d2xx::FILE_ATTRIBUTE_NORMAL | d2xx::OPEN_BY_DESCRIPTION, nullptr);
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QVERIFY(d2xx::closeHandle(h));
        // The registration is not tied to this test's scope, so it is taken back here, after the
        // handle has been closed.
        d2xx::unregisterAllBackends();
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestInterfaceSelector)
#include "test_interface_selector.moc"
