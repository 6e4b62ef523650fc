// The command line parser: what each good line means, and a table of
// hostile lines that must all be refused with a message that says what is
// wrong (main adds the usage and exits 2).
#include <QtTest>

#include <string>
#include <vector>

#include "command_line.h"

namespace {

// Turns a row's arguments into what parseCommandLine takes. toStdString gives UTF-8, so one
// accented letter reaches the parser as two bytes. The rows hold no program name: the first word
// is already an argument.
std::vector<std::string> words(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

// Declared ahead because describe calls these three and their definitions follow it.
QString outputs(const CommandLine& c);
QString recording(const CommandLine& c);
QString web(const CommandLine& c);

// Flattens a parsed line into one string, so that a single comparison in goodLines also catches an
// option that changed when it should not have. An option that was not given shows as "-" or leaves
// no text. A new field of CommandLine goes unchecked until it is printed here.
QString describe(const CommandLine& c)
{
    // Indexed by the numeric value of the action, so the order must be that of the enumerators.
    // One inserted in the middle would shift the names after it.
    static const char* actions[] = {"window", "headless", "list", "help", "version"};
    // Each arg call fills the lowest numbered marker left, so the calls must keep the order of the
    // markers. The last four markers touch because the optional parts bring their own leading
    // space: with none of them set the text ends at "universe=0".
    return QStringLiteral("%1 simulate=%2 interface=%3 device=%4 universe=%5%6%7%8")
        .arg(actions[static_cast<int>(c.action)])
        .arg(c.simulateSlots ? QString::number(*c.simulateSlots) : QStringLiteral("-"))
        .arg(c.sendingInterface ? QString::fromStdString(*c.sendingInterface) : QStringLiteral("-"))
        .arg(c.device ? QString::fromStdString(*c.device) : QStringLiteral("-"))
        .arg(QString::fromStdString(c.universe))
        .arg(c.probeAll ? QStringLiteral(" probe") : QString())
        .arg(c.statusInterval != CommandLine::kDefaultStatusInterval
                 ? QStringLiteral(" summary every %1 s").arg(c.statusInterval)
                 : QString())
        .arg(c.sendOnFrame ? QStringLiteral(" send-on-frame") : QString()) +
           outputs(c) + recording(c) + web(c);
}

// The lighting-network outputs, when any: " sacn=U/P[>A] artnet=PA[>A] name=N".
QString outputs(const CommandLine& c)
{
    const auto to = [](const std::optional<std::uint32_t>& a) {
        return a ? QStringLiteral(">%1").arg(*a, 8, 16, QLatin1Char('0')) : QString();
    };
    QString out;
    // The priority is printed even when the line did not set it, which is how the rows pin its
    // default of 100.
    if (c.sacnUniverse) out += QStringLiteral(" sacn=%1/%2%3").arg(*c.sacnUniverse).arg(c.sacnPriority).arg(to(c.sacnTo));
    if (c.artnetPortAddress) out += QStringLiteral(" artnet=%1%2").arg(*c.artnetPortAddress).arg(to(c.artnetTo));
    if (c.sourceName) out += QStringLiteral(" name=%1").arg(QString::fromStdString(*c.sourceName));
    return out;
}

// The recording, when any: " record=FILE limit=BYTES".
QString recording(const CommandLine& c)
{
    // The limit is printed in bytes after its suffix has been applied, so the rows also check the
    // multiplication.
    return c.recordFile ? QStringLiteral(" record=%1 limit=%2").arg(QString::fromStdString(*c.recordFile)).arg(c.recordLimit)
                        : QString();
}

// The web view, when on: " web=ADDRESS|PORT" ("-" for loopback only).
QString web(const CommandLine& c)
{
    if (!c.web) return {};
    // A bar separates address and port because an IPv6 address has colons of its own:
    // "[2001:db8::1]:8080" becomes "2001:db8::1|8080", with the brackets gone.
    return QStringLiteral(" web=%1|%2")
        .arg(c.web->address.empty() ? QStringLiteral("-") : QString::fromStdString(c.web->address))
        .arg(c.web->port);
}

}  // namespace

// Qt Test runs each slot here as a test, except that a slot ending in _data first fills a table
// and the slot of the same name then runs once per row. Column names and types must match what
// QFETCH asks for.
class CommandLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goodLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("meaning");
        // Appends one row; the values must follow the order of the addColumn calls above. Qt Test
        // copies the name and stores the text as a QString, so callers may pass temporary strings.
        const auto row = [](const char* name, QStringList a, const char* m) { QTest::newRow(name) << a << m; };
        row("nothing: the window", {}, "window simulate=- interface=- device=- universe=0");
        // Without a value --simulate means 512 slots. A value can only be joined with "=": the
        // refused lines include "--simulate 24", where 24 counts as a stray argument.
        row("simulate", {"--simulate"}, "window simulate=512 interface=- device=- universe=0");
        row("simulate slots", {"--simulate=24"}, "window simulate=24 interface=- device=- universe=0");
        row("simulate one slot", {"--simulate=1"}, "window simulate=1 interface=- device=- universe=0");
        row("interface separate", {"--interface", "eth1"}, "window simulate=- interface=eth1 device=- universe=0");
        row("interface joined", {"--interface=eth1"}, "window simulate=- interface=eth1 device=- universe=0");
        row("device separate", {"--device", "serial:A1"}, "window simulate=- interface=- device=serial:A1 universe=0");
        // The option ends at the first "=", and later ones belong to the value, here "a=b".
        row("device joined, with =", {"--device=a=b"}, "window simulate=- interface=- device=a=b universe=0");
        row("headless", {"--headless"}, "headless simulate=- interface=- device=- universe=0");
        row("headless universe", {"--universe", "7", "--headless"},
            "headless simulate=- interface=- device=- universe=7");
        // A value may begin with a dash: "-1" is taken as the universe, while "--headless" after
        // --interface is refused as a missing value.
        row("negative universe", {"--headless", "--universe", "-1"},
            "headless simulate=- interface=- device=- universe=-1");
        row("hex universe joined", {"--headless", "--universe=$FF"},
            "headless simulate=- interface=- device=- universe=$FF");
        // Neither "lan" nor "x" need exist on the machine that runs the test, so parsing must not
        // look them up.
        row("everything", {"--headless", "--simulate=5", "--interface", "lan", "--device", "x", "--universe", "300"},
            "headless simulate=5 interface=lan device=x universe=300");
        row("window, sending on each frame", {"--send-on-frame"},
            "window simulate=- interface=- device=- universe=0 send-on-frame");
        row("headless, sending on each frame", {"--headless", "--send-on-frame", "--simulate=24"},
            "headless simulate=24 interface=- device=- universe=0 send-on-frame");
        row("list devices", {"--list-devices", "--simulate"}, "list simulate=512 interface=- device=- universe=0");
        // --probe comes before the option it depends on, so whether options fit together can be
        // judged only after the whole line has been read.
        row("list devices, probing", {"--probe", "--list-devices"}, "list simulate=- interface=- device=- universe=0 probe");
        row("changes only", {"--headless", "--status-interval", "0"},
            "headless simulate=- interface=- device=- universe=0 summary every 0 s");
        row("summary a second", {"--status-interval=1", "--headless"},
            "headless simulate=- interface=- device=- universe=0 summary every 1 s");
        // The largest interval allowed; 86401 is among the refused lines.
        row("summary a day", {"--headless", "--status-interval", "86400"},
            "headless simulate=- interface=- device=- universe=0 summary every 86400 s");
        row("record, the default limit", {"--headless", "--record", "d.pcap"},
            "headless simulate=- interface=- device=- universe=0 record=d.pcap limit=100000000");
        // The suffixes are decimal: 500k is 500 x 1000 = 500000 bytes, and 2G in the next row is
        // 2000000000, not a power of two.
        row("record in the window, limit in k", {"--record=d.pcap", "--record-limit", "500k"},
            "window simulate=- interface=- device=- universe=0 record=d.pcap limit=500000");
        row("record limit in G", {"--record", "d.pcap", "--record-limit=2G"},
            "window simulate=- interface=- device=- universe=0 record=d.pcap limit=2000000000");
        // The "#" and "@" parts stay inside the device text; the parser hands them on unsplit.
        row("replay selected", {"--headless", "--device", "replay:d.pcap#1.5@fast"},
            "headless simulate=- interface=- device=replay:d.pcap#1.5@fast universe=0");
        row("web, loopback only", {"--headless", "--web", "8080"},
            "headless simulate=- interface=- device=- universe=0 web=-|8080");
        row("web on an address", {"--headless", "--web=192.0.2.10:80"},
            "headless simulate=- interface=- device=- universe=0 web=192.0.2.10|80");
        row("web on every address", {"--web", "0.0.0.0:65535"}, "window simulate=- interface=- device=- universe=0 web=0.0.0.0|65535");
        row("web on IPv6", {"--headless", "--web", "[2001:db8::1]:8080"},
            "headless simulate=- interface=- device=- universe=0 web=2001:db8::1|8080");
        row("web on every IPv6 address", {"--web", "[::]:1"}, "window simulate=- interface=- device=- universe=0 web=::|1");
        // Help replaces the action even though --headless came first on the line.
        row("help wins", {"--headless", "--help"}, "help simulate=- interface=- device=- universe=0");
        row("short help", {"-h"}, "help simulate=- interface=- device=- universe=0");
        row("version", {"--version"}, "version simulate=- interface=- device=- universe=0");
        const char* none = "headless simulate=- interface=- device=- universe=0";
        // Builds a headless row whose expected text is the common start plus the outputs. The
        // UTF-8 buffer is a temporary that lives until the call to row ends, which is long enough
        // because row copies it into the table.
        const auto output = [&](const char* name, QStringList a, const char* outputs) {
            row(name, QStringList{"--headless"} + a, (QString(none) + outputs).toUtf8().constData());
        };
        output("sacn first universe", {"--sacn", "1"}, " sacn=1/100");
        output("sacn last universe", {"--sacn=63999"}, " sacn=63999/100");
        output("sacn priority and unicast", {"--sacn", "5", "--sacn-priority", "0", "--sacn-to", "192.0.2.7"},
               " sacn=5/0>c0000207");
        output("sacn top priority", {"--sacn", "5", "--sacn-priority=200"}, " sacn=5/200");
        output("artnet one number", {"--artnet", "0"}, " artnet=0");
        output("artnet highest number", {"--artnet", "32767"}, " artnet=32767");
        // The triple packs into one number as net x 256 + subnet x 16 + universe: 256 + 32 + 3 =
        // 291. The highest triple, 127:15:15, is 32512 + 240 + 15 = 32767, the same as the highest
        // single number.
        output("artnet net:subnet:universe", {"--artnet", "1:2:3"}, " artnet=291");
        output("artnet highest triple", {"--artnet=127:15:15"}, " artnet=32767");
        output("artnet unicast", {"--artnet", "0:0:1", "--artnet-to", "255.255.255.255"}, " artnet=1>ffffffff");
        // The last two bytes are one accented letter in UTF-8. The name must come through
        // unchanged, unlike in error messages, where such bytes are escaped.
        output("both, named", {"--sacn", "2", "--artnet", "2", "--source-name", "Stage left \xc3\xa9"},
               " sacn=2/100 artnet=2 name=Stage left \xc3\xa9");
        row("outputs in the window", {"--sacn", "9", "--artnet", "9"},
            "window simulate=- interface=- device=- universe=0 sacn=9/100 artnet=9");
    }
    void goodLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, meaning);
        const CommandLineResult r = parseCommandLine(words(arguments));
        // Must stay ahead of the comparison: on failure QVERIFY2 leaves the slot, so describe
        // never reads an empty result, and the parser's own message is shown.
        QVERIFY2(r.options, r.error.c_str());
        QCOMPARE(describe(*r.options), meaning);
    }

    // Each refused, and the message names what is wrong.
    void hostileLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Holds just a part of the message, so the wording around it may change without breaking a
        // row.
        QTest::addColumn<QString>("messageHas");
        const auto row = [](const char* name, QStringList a, const char* m) { QTest::newRow(name) << a << m; };
        row("typo of simulate", {"--simulte"}, "unknown option \"--simulte\"");
        row("unknown option", {"--frobnicate"}, "unknown option");
        // The first two options are good, so the message has to name the argument at fault and not
        // merely the first one.
        row("unknown after good ones", {"--simulate", "--headless", "--fast"}, "unknown option \"--fast\"");
        row("single dash word", {"-simulate"}, "unknown option");
        row("three dashes", {"---simulate"}, "unknown option");
        row("double dash alone", {"--"}, "unknown option");
        row("case matters", {"--SIMULATE"}, "unknown option");
        row("prefix is not enough", {"--sim"}, "unknown option");
        row("positional", {"eth0"}, "unexpected argument \"eth0\"");
        row("probe without listing", {"--headless", "--probe"}, "--probe is for --list-devices only");
        row("single dash alone", {"-"}, "unexpected argument");
        row("empty argument", {""}, "unexpected argument");
        // A missing value and an empty one are different errors: this row expects "needs a value",
        // while "--interface=" in the next is told what the option takes.
        row("interface without value", {"--interface"}, "--interface needs a value");
        row("interface empty", {"--interface="}, "--interface takes the name");
        row("interface eats an option", {"--interface", "--headless"}, "--interface needs a value");
        row("device without value", {"--device"}, "--device needs");
        row("device empty", {"--device="}, "--device needs");
        row("universe without value", {"--headless", "--universe"}, "--universe needs a value");
        row("universe empty", {"--headless", "--universe="}, "is not a number");
        row("universe not a number", {"--headless", "--universe", "abc"}, "\"abc\" is not a number");
        // 4294967296 is 2 to the power 32, one more than 32 bits can hold. It must be refused
        // rather than wrap round to universe 0.
        row("universe too large", {"--headless", "--universe", "4294967296"}, "is not a number");
        row("universe trailing space", {"--headless", "--universe", "1 "}, "is not a number");
        row("universe without headless", {"--universe", "3"}, "--universe is for --headless only");
        row("universe in the window's place", {"--simulate", "--universe=3"}, "KVN Universe");
        row("simulate zero", {"--simulate=0"}, "from 1 to 512");
        row("simulate too many", {"--simulate=513"}, "from 1 to 512");
        row("simulate negative", {"--simulate=-1"}, "from 1 to 512");
        // This row and the next two hold forms that strtol can accept: a plus sign, a leading
        // space and, with base 0, a hex prefix. The parser must take plain digits and nothing
        // else.
        row("simulate plus", {"--simulate=+5"}, "from 1 to 512");
        row("simulate space", {"--simulate= 5"}, "from 1 to 512");
        row("simulate hex", {"--simulate=0x10"}, "from 1 to 512");
        row("simulate empty", {"--simulate="}, "from 1 to 512");
        // Twenty nines exceed even an unsigned 64-bit number, so this checks that overflow while
        // reading the digits is caught before the range is tested.
        row("simulate huge", {"--simulate=99999999999999999999"}, "from 1 to 512");
        row("simulate separate value", {"--simulate", "24"}, "unexpected argument \"24\"");
        row("status interval negative", {"--headless", "--status-interval", "-1"}, "whole seconds from 0");
        row("status interval beyond a day", {"--headless", "--status-interval", "86401"}, "whole seconds from 0");
        row("status interval fraction", {"--headless", "--status-interval", "1.5"}, "whole seconds from 0");
        row("status interval huge", {"--headless", "--status-interval=99999999999"}, "whole seconds from 0");
        row("status interval words", {"--headless", "--status-interval", "often"}, "\"often\"");
        row("status interval without headless", {"--status-interval", "5"}, "--status-interval is for --headless");
        row("record without a file", {"--record"}, "--record needs a value");
        row("record limit without record", {"--record-limit", "5M"}, "--record-limit is for --record only");
        // One below the minimum: 4k is 4000 bytes, not 4096.
        row("record limit too small", {"--record", "d", "--record-limit", "3999"}, "from 4k to 1000G");
        row("record limit beyond", {"--record", "d", "--record-limit", "1001G"}, "from 4k to 1000G");
        // The number fits in 64 bits, but times 1000000000 it is about 10 to the power 22 and does
        // not. The limit must therefore be checked without relying on the wrapped product.
        row("record limit overflowing", {"--record", "d", "--record-limit", "9999999999999G"}, "from 4k to 1000G");
        row("record limit unit only", {"--record", "d", "--record-limit", "M"}, "from 4k to 1000G");
        row("record limit words", {"--record", "d", "--record-limit", "lots"}, "\"lots\"");
        row("record while listing", {"--list-devices", "--record", "d"}, "--list-devices connects to nothing");
        const char* webTakes = "--web takes [ADDRESS:]PORT";
        for (const char* value : {"0", "65536", "080", "-1", "http", "8080/", ":8080", "127.0.0.1", "127.0.0.1:",
                                  "localhost:8080", "256.0.0.1:80", "127.1:80", "010.0.0.1:80", "[::1]", "[::1]8080",
                                  "::1:8080", "[]:80", "[1.2.3.4]:80", "[::1]:0", "[::1]:99999", "192.0.2.1:80:80",
                                  "8080 ", " 8080", "99999999999", "[fe80::1%eth0]:80"})
            row(qPrintable(QStringLiteral("web %1").arg(value)), {"--headless", "--web", value}, webTakes);
        row("web without value", {"--headless", "--web"}, "--web needs a value");
        row("web while listing", {"--list-devices", "--web", "8080"}, "--list-devices runs none");
        row("value on a flag", {"--headless=yes"}, "--headless takes no value");
        row("value on help", {"--help=1"}, "--help takes no value");
        // Repetition is refused outright, with no last-one-wins rule. The next row shows that -h
        // and --help count as the same option.
        row("given twice", {"--simulate", "--simulate=24"}, "more than once");
        row("help twice", {"-h", "--help"}, "more than once");
        // These bytes include the terminal sequence that clears the screen. The message must show
        // them as text, or printing the error would act on the user's terminal.
        row("control bytes shown escaped", {"--\x01\x1b[2J"}, "unknown option \"--\\x01\\x1b[2J\"");
        row("sacn universe 0", {"--sacn", "0"}, "--sacn takes a universe from 1 to 63999, not \"0\"");
        row("sacn universe 64000", {"--sacn", "64000"}, "from 1 to 63999");
        row("sacn universe hex", {"--sacn", "0x10"}, "from 1 to 63999");
        row("sacn universe negative", {"--sacn", "-1"}, "from 1 to 63999");
        row("sacn without value", {"--sacn"}, "--sacn needs a value");
        row("sacn priority 201", {"--sacn", "1", "--sacn-priority", "201"}, "from 0 to 200");
        row("sacn priority without sacn", {"--sacn-priority", "100"}, "--sacn-priority is for --sacn only");
        row("sacn-to without sacn", {"--artnet", "1", "--sacn-to", "192.0.2.1"}, "--sacn-to is for --sacn only");
        row("artnet-to without artnet", {"--sacn", "1", "--artnet-to", "192.0.2.1"}, "--artnet-to is for --artnet");
        row("source name alone", {"--source-name", "x"}, "--source-name is for --sacn or --artnet");
        row("source name empty", {"--sacn", "1", "--source-name="}, "1 to 63 bytes");
        // 64 bytes is one past the limit.
        row("source name 64 bytes", {"--sacn", "1", "--source-name", QString(64, 'n')}, "1 to 63 bytes");
        row("source name with a newline", {"--sacn", "1", "--source-name", "a\nb"}, "without control characters");
        row("artnet 32768", {"--artnet", "32768"}, "0..32767 or NET:SUBNET:UNIVERSE");
        // 128 x 256 is 32768, the same value the row above refuses as a single number.
        row("artnet net 128", {"--artnet", "128:0:0"}, "0..32767 or NET:SUBNET:UNIVERSE");
        // Each part has its own range. Added up, 0:16:0 would be 256, a valid number that 1:0:0
        // also gives, so checking the total alone would let it through.
        row("artnet subnet 16", {"--artnet", "0:16:0"}, "NET:SUBNET:UNIVERSE");
        row("artnet universe 16", {"--artnet", "0:0:16"}, "NET:SUBNET:UNIVERSE");
        row("artnet two parts", {"--artnet", "1:2"}, "NET:SUBNET:UNIVERSE");
        row("artnet four parts", {"--artnet", "1:2:3:4"}, "NET:SUBNET:UNIVERSE");
        row("artnet empty part", {"--artnet", "1::3"}, "NET:SUBNET:UNIVERSE");
        row("artnet dotted", {"--artnet", "1.2.3"}, "NET:SUBNET:UNIVERSE");
        row("address with three parts", {"--sacn", "1", "--sacn-to", "192.0.2"}, "an IPv4 address a.b.c.d");
        row("address with five parts", {"--sacn", "1", "--sacn-to", "192.0.2.1.5"}, "a.b.c.d");
        row("address part 256", {"--artnet", "1", "--artnet-to", "192.0.2.256"}, "a.b.c.d");
        // Refused because a leading zero is ambiguous: some address parsers read 010 as octal 8,
        // others as 10.
        row("address leading zero", {"--artnet", "1", "--artnet-to", "192.0.2.010"}, "a.b.c.d");
        row("address trailing dot", {"--artnet", "1", "--artnet-to", "192.0.2.1."}, "a.b.c.d");
        row("address any", {"--artnet", "1", "--artnet-to", "0.0.0.0"}, "a.b.c.d");
        row("address a host name", {"--sacn", "1", "--sacn-to", "lights.local"}, "a.b.c.d");
        row("address with a port", {"--sacn", "1", "--sacn-to", "192.0.2.1:5568"}, "a.b.c.d");
        // One letter, two bytes: the message escapes each byte of its UTF-8 form separately.
        row("bytes beyond ASCII shown escaped", {QString::fromUtf8("--sim\xc3\xa9")}, "\\xc3\\xa9");
    }
    void hostileLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, messageHas);
        const CommandLineResult r = parseCommandLine(words(arguments));
        QVERIFY2(!r.options, qPrintable(describe(*r.options)));
        // Being refused is not enough: a line turned down for a different reason than the row
        // expects fails here.
        QVERIFY2(QString::fromStdString(r.error).contains(messageHas), r.error.c_str());
    }

    void aVeryLongArgumentIsCutInTheMessage()
    {
        // The message quotes the offending argument, so its length has to be bounded: 100000
        // characters in, fewer than 200 bytes out.
        const CommandLineResult r = parseCommandLine({"--" + std::string(100000, 'x')});
        QVERIFY(!r.options);
        QVERIFY2(r.error.size() < 200, r.error.c_str());
    }

    void usageListsEveryOptionOnALineOfItsOwn()
    {
        // Looks for each option at the start of a line, after exactly two spaces, so a mention
        // inside another option's description does not count. Requiring exactly one match catches
        // a missing entry as well as a doubled one. A new option is checked here once its text is
        // added to the list.
        const QStringList lines = QString::fromStdString(usageText()).split('\n');
        for (const char* option : {"--headless", "--universe N", "--simulate[=SLOTS]", "--device SEL",
                                   "--interface NAME", "--list-devices", "-h, --help", "--version",
                                   "--status-interval S", "--send-on-frame"})
            QVERIFY2(std::count_if(lines.begin(), lines.end(),
                                   [&](const QString& l) { return l.startsWith(QStringLiteral("  ") + option); }) == 1,
                     option);
    }
};

// Runs the tests without creating an application object, so the parser and the usage text must
// work before one exists.
QTEST_APPLESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
