// The FTDI backend with the real libftdi and libusb, against an emulated
// FT232R (umockdev): listing, the line set-up the chip receives, exact frames
// through the driver calls in the receiver's order, overrun, unplug and
// re-plug, busy and permission failures.
//
// Runs under umockdev-wrapper (see tests/ftdi.cmake).
#include <QTest>

#include <libftdi1/ftdi.h>
#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "d2xx.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "ftdi_test_support.h"
#include "ftdi_transfers.h"
#include "tty/other_process.h"

// libftdi's own divisor computation, exported for its unit tests.
extern "C" int convert_baudrate_UT_export(int baudrate, struct ftdi_context* ftdi, unsigned short* value,
                                          unsigned short* index);

using namespace std::chrono_literals;
using namespace ftditest;
using ftdiemu::EmulatedFtdi;
using ftdiemu::Packet;

namespace {

// The divisor libftdi's ftdi_set_baudrate sends to an FT232R/FT2232C/FT232BM
// (ftdi_to_clkbits with the 48 MHz clock divided by 16): three fractional
// bits, encoded in wValue[15:14] and wIndex[0].
void ftdiDivisorFor(int baud, std::uint16_t& value, std::uint16_t& index)
{
    static const int fraction[8] = {0, 3, 2, 4, 1, 5, 6, 7};
    constexpr int clock = 48000000, divider = 16;
    unsigned long encoded = 0;
    if (baud >= clock / divider) {
        encoded = 0;
    } else if (baud >= clock / (divider + divider / 2)) {
        encoded = 1;
    } else if (baud >= clock / (2 * divider)) {
        encoded = 2;
    } else {
        const int eighths = clock * 16 / divider / baud;  // in sixteenths, one bit for rounding
        int best = (eighths & 1) ? eighths / 2 + 1 : eighths / 2;
        if (best > 0x20000) best = 0x1ffff;
        encoded = static_cast<unsigned long>(best >> 3) | (static_cast<unsigned long>(fraction[best & 7]) << 14);
    }
    value = static_cast<std::uint16_t>(encoded & 0xFFFF);
    index = static_cast<std::uint16_t>(encoded >> 16);
}

Packet packet(std::uint8_t status, std::vector<std::uint8_t> data, std::chrono::microseconds delay = 300us)
{
    Packet p;
    p.lineStatus = status;
    p.data = std::move(data);
    p.delay = delay;
    return p;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to)
{
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<std::uint8_t> withNul(std::vector<std::uint8_t> v)
{
    v.push_back(0x00);
    return v;
}

bool contains(const std::vector<std::string>& log, const std::string& entry)
{
    return std::find(log.begin(), log.end(), entry) != log.end();
}

std::string description0()
{
    char description[d2xx::DESCRIPTION_SIZE] = {};
    d2xx::listDevices(0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION);
    return description;
}

// The sockets umockdev bound for this program's udev monitors ("event<fd>"
// in the testbed's directory, with the time it was made: a monitor started
// anew on a reused fd binds a new socket in its place), sorted.
std::vector<std::string> umockdevMonitorSockets()
{
    std::vector<std::string> sockets;
    const char* dir = std::getenv("UMOCKDEV_DIR");
    if (!dir) return sockets;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        if (name.rfind("event", 0) == 0 && ::lstat(entry.path().c_str(), &st) == 0)
            sockets.push_back(name + " made " + std::to_string(st.st_ctim.tv_sec) + "." +
                              std::to_string(st.st_ctim.tv_nsec));
    }
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator, which then takes every malloc.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes of heap in use, from whichever allocator this build has.
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

constexpr std::uint8_t BI = ftdiemu::kBI, FE = ftdiemu::kFE, IDLE = ftdiemu::kIdleLineStatus;

// The chip's control requests from the first `request` on (with wValue
// `value`, when that is not -1) meet `fault`.
void failControlFrom(EmulatedFtdi& chip, ftdiemu::ControlFault fault, std::uint8_t request, int value = -1)
{
    chip.failControlRequests(fault, [request, value](const ftdiemu::ControlRequest& r) {
        return (r.requestType == 0x40 || r.requestType == 0xC0) && r.request == request &&
               (value < 0 || r.value == value);
    });
}

// The device is back with the kernel: interface released, ftdi_sio bound
// again, no URB of ours left in flight.
void verifyReleased(const EmulatedFtdi& chip)
{
    QVERIFY(contains(chip.ioctlLog(), "CONNECT 0"));
    QVERIFY(!chip.claimed());
    QVERIFY(chip.kernelDriverBound());
    QCOMPARE(chip.pendingReads(), 0);
    QCOMPARE(chip.unansweredControlRequests(), 0);
}

// Far beyond one control timeout, well below libftdi's own 5 s: the
// difference between a window that hesitates and one that hangs.
constexpr auto kNoHang = 4000ms;

// How long a real-time read may take to get its frames on a loaded machine
// (a deadline for waiting only: a healthy run ends as soon as they are in).
constexpr auto kLoadedMachine = 20000ms;

// A line for the frame-exactness tests: the chip holds 64 KiB (2.6 s of the
// line) while the test host is starved, as it may be on a loaded machine;
// overruns have a test of their own with the FT232R's 256 bytes.
ftdiemu::DmxLine lineOf(int slots)
{
    ftdiemu::DmxLine line;
    line.slots = slots;
    line.chipBuffer = 65536;
    return line;
}

}  // namespace

class TestFtdiBackend : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;

    // Reads frames from a real-time line for `duration` (or until `wanted`
    // exact frames): every frame read must be exactly one frame the line
    // sent, except a frame read right after an event whose error word had
    // CE_OVERRUN (bytes were lost: it is damaged, and that is what the
    // receiver is told). A frame `line` hits with noise is never exact. On a
    // line with noise, a pass the noise woke (before the break of the frame
    // it hit) counts no frame and reads the next one whole.
    struct RunResult {
        int read = 0;
        int exact = 0;
        int damagedAfterOverrun = 0;
        int overrunEvents = 0;
        std::uint64_t firstK = 0, lastK = 0;
        QString firstMismatch;
    };
    RunResult readRealTimeFrames(EmulatedFtdi& chip, d2xx::Handle h, int slots, int wanted,
                                 std::chrono::milliseconds duration, const ftdiemu::DmxLine& line = {})
    {
        const bool noisy = line.noiseInFrameEvery > 0 || line.noiseAfterFrameEvery > 0;
        RunResult r;
        FrameMatcher matcher(slots);
        const auto deadline = std::chrono::steady_clock::now() + duration;
        HandleWatchdog watchdog(h, duration + 5000ms);
        int sinceOverrun = 100;
        while (r.exact < wanted && std::chrono::steady_clock::now() < deadline) {
            const ReadFrame f = readLikeTheReceiver(h);
            if (!f.waited) break;
            ++sinceOverrun;
            if (f.errors & d2xx::CE_OVERRUN) {
                ++r.overrunEvents;
                sinceOverrun = 0;
            }
            if ((f.errors & (d2xx::CE_BREAK | d2xx::CE_FRAME)) == 0) continue;
            ++r.read;
            auto k = matcher.match(f.bytes, chip.lineBreaks());
            if (k && ftdiemu::frameHitByNoise(line, *k)) k.reset();
            const bool counted = f.count == static_cast<std::uint32_t>(slots + 1) || (noisy && f.count == 0);
            if (k && counted) {
                if (r.exact == 0) r.firstK = *k;
                r.lastK = *k;
                ++r.exact;
            } else if (sinceOverrun <= 1) {
                ++r.damagedAfterOverrun;
            } else if (r.firstMismatch.isEmpty()) {
                r.firstMismatch = QStringLiteral("frame %1: count %2, %3 bytes read, first bytes %4")
                                      .arg(r.read)
                                      .arg(f.count)
                                      .arg(f.bytes.size())
                                      .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(f.bytes.data()),
                                                                          static_cast<int>(std::min<std::size_t>(f.bytes.size(), 8)))
                                                                   .toHex(' ')));
            }
        }
        if (watchdog.fired()) r.firstMismatch = QStringLiteral("no line event for too long: the handle was closed");
        return r;
    }

    static QString describe(const RunResult& r)
    {
        return QStringLiteral("%1 exact frames of %2 read, %3 damaged right after an overrun, %4 overrun events")
            .arg(r.exact)
            .arg(r.read)
            .arg(r.damagedAfterOverrun)
            .arg(r.overrunEvents);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(ftdiemu::underUmockdevWrapper(), "run this test under umockdev-wrapper");
        testbed_ = std::make_unique<ftdiemu::Testbed>();
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    // Forgets an interface selection a test made.
    void cleanup()
    {
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
    }

    void noDeviceWhenNothingIsPlugged()
    {
        char description[d2xx::DESCRIPTION_SIZE] = {'x'};
        QCOMPARE(d2xx::listDevices(0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
                 d2xx::DEVICE_NOT_FOUND);
        QCOMPARE(description[0], '\0');
        QVERIFY(noHandle(connectLikeTheWindow()));
        QVERIFY(!d2xx::lastOpenError().empty());
    }

    void listsTheChipByItsProductString()
    {
        auto chip = testbed_->addChip();
        QCOMPARE(description0(), std::string("FT232R USB UART"));
        char description[d2xx::DESCRIPTION_SIZE] = {};
        QCOMPARE(d2xx::listDevices(1, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
                 d2xx::DEVICE_NOT_FOUND);
        const auto infos = d2xx::FtdiBackend::list();
        QCOMPARE(infos.size(), std::size_t{1});
        QCOMPARE(infos[0].vendor, 0x0403);
        QCOMPARE(infos[0].product, 0x6001);
        QCOMPARE(infos[0].location(), std::string("1-1"));
        // Listing opens nothing.
        QVERIFY(!chip->claimed());
        QVERIFY(chip->controlRequests().empty());
    }

    void listsInBusAndPortOrder()
    {
        ftdiemu::ChipIdentity third;
        third.bus = 2;
        third.ports = {1};
        third.product = "Third (bus 2)";
        ftdiemu::ChipIdentity second;
        second.ports = {3};
        second.product = "Second (1-3)";
        ftdiemu::ChipIdentity first;
        first.ports = {2};
        first.product = "First (1-2)";
        first.productId = 0x6014;  // FT232H
        first.bcdDevice = 0x0900;
        auto c = testbed_->addChip(third);
        auto b = testbed_->addChip(second);
        auto a = testbed_->addChip(first);
        std::vector<std::string> listed;
        char description[d2xx::DESCRIPTION_SIZE];
        for (std::uint32_t i = 0;
             d2xx::listDevices(i, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION) == d2xx::OK; ++i)
            listed.push_back(description);
        QCOMPARE(listed, (std::vector<std::string>{"First (1-2)", "Second (1-3)", "Third (bus 2)"}));
        // Opening by description finds the right one.
        const d2xx::Handle h = openByDescription("Second (1-3)");
        const ClosedAtEnd closer{h};
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        QVERIFY(b->claimed());
        QVERIFY(!a->claimed());
        QVERIFY(!c->claimed());
        d2xx::closeHandle(h);
    }

    // Two clones with one serial number on different ports: both are listed
    // with their bus paths, and listing touches neither; a path selects one,
    // and a Connect then opens that one only: the other gets no ioctl at all
    // (no claim, no detach, no control request), not even when the chosen
    // one is busy. The shared serial is ambiguous and says where each clone
    // is; a selector that names nothing is waited for.
    void choosingOneOfTwoClones()
    {
        ftdiemu::ChipIdentity left;
        left.ports = {1, 4};
        ftdiemu::ChipIdentity right;
        right.ports = {1, 5};
        auto a = testbed_->addChip(left);
        auto b = testbed_->addChip(right);

        const auto listed = d2xx::listInterfaces();
        QCOMPARE(listed.size(), std::size_t{2});
        QCOMPARE(listed[0].busPath, std::string("1-1.4"));
        QCOMPARE(listed[1].busPath, std::string("1-1.5"));
        for (const auto& info : listed) {
            QCOMPARE(info.description, std::string("FT232R USB UART"));
            QCOMPARE(info.serial, std::string("A50285BI"));
            QCOMPARE(info.kind, std::string("ftdi"));
            QVERIFY2(info.canOpen, info.whyNot.c_str());
        }

        std::string error;
        // Well-formed, naming both or neither: kept (and waited for), and a
        // Connect fails with the reason, touching neither.
        const std::pair<const char*, const char*> waited[] = {
            {"serial:A50285BI", "1-1.5"},
            {"path:1-1.6", "no interface"},
            {"serial:NOSUCH", "no interface"},
            {"Some other dongle", "no interface"},
        };
        for (const auto& [selector, why] : waited) {
            const auto selection = d2xx::Selection::parse(selector, error);
            QVERIFY2(selection, error.c_str());
            QVERIFY(noHandle(connectLikeTheWindow(*selection)));
            QVERIFY2(d2xx::lastOpenError().find(why) != std::string::npos, d2xx::lastOpenError().c_str());
        }
        QCOMPARE(a->ioctlCount(), std::uint64_t{0});
        QCOMPARE(b->ioctlCount(), std::uint64_t{0});

        const auto socket5 = d2xx::Selection::parse("path:1-1.5", error);
        QVERIFY2(socket5, error.c_str());
        char description[d2xx::DESCRIPTION_SIZE];
        QCOMPARE(d2xx::listDevices(*socket5, 1, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
                 d2xx::DEVICE_NOT_FOUND);
        const d2xx::Handle h = connectLikeTheWindow(*socket5);
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QVERIFY(b->claimed());
        QCOMPARE(b->latency(), std::uint8_t{1});
        QVERIFY(d2xx::closeHandle(h));

        // The chosen clone is busy: the Connect fails and says so, and the
        // other clone, free and with the same description, is not tried.
        b->holdClaimElsewhere(true);
        QVERIFY(noHandle(connectLikeTheWindow(*socket5)));
        QVERIFY2(d2xx::lastOpenError().find("busy") != std::string::npos, d2xx::lastOpenError().c_str());
        b->holdClaimElsewhere(false);

        QCOMPARE(a->ioctlCount(), std::uint64_t{0});
        QVERIFY(a->controlRequests().empty());
        QVERIFY(a->kernelDriverBound());
        QVERIFY(!a->claimed());
    }

    void baudDivisorIsLibftdis()
    {
        std::uint16_t value = 0, index = 0;
        ftdiDivisorFor(250000, value, index);
        QCOMPARE(value, std::uint16_t{0x000C});  // 3 MHz / 12 = 250000 exactly
        QCOMPARE(index, std::uint16_t{0x0000});
        ftdi_context* f = ftdi_new();
        QVERIFY(f);
        f->type = TYPE_R;
        unsigned short libValue = 0, libIndex = 0;
        QCOMPARE(convert_baudrate_UT_export(250000, f, &libValue, &libIndex), 250000);
        QCOMPARE(libValue, value);
        QCOMPARE(libIndex, index);
        // And for a rate with a fractional divisor, to see the port is right.
        ftdiDivisorFor(115200, value, index);
        convert_baudrate_UT_export(115200, f, &libValue, &libIndex);
        QCOMPARE(libValue, value);
        QCOMPARE(libIndex, index);
        ftdi_free(f);
    }

    void connectSendsTheLineSetUp()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());

        // Opened with the kernel driver detached (AUTO_DETACH_REATACH_SIO_MODULE).
        QVERIFY(contains(chip->ioctlLog(), "DISCONNECT_CLAIM 0"));
        QVERIFY(!chip->kernelDriverBound());
        QVERIFY(chip->claimed());
        QVERIFY(!chip->vendorRequests(ftdiemu::kSioReset).empty());
        QCOMPARE(chip->vendorRequests(ftdiemu::kSioReset).front().value, std::uint16_t{0});

        // 250000 baud: the divisor libftdi computes.
        std::uint16_t value = 0, index = 0;
        ftdiDivisorFor(250000, value, index);
        const auto baud = chip->vendorRequests(ftdiemu::kSioSetBaudRate);
        QVERIFY(!baud.empty());
        QCOMPARE(baud.back().requestType, std::uint8_t{0x40});
        QCOMPARE(baud.back().value, value);
        QCOMPARE(baud.back().index, index);
        QCOMPARE(chip->baudValue(), std::uint16_t{0x000C});

        // 8 data bits, no parity, 2 stop bits.
        const auto data = chip->vendorRequests(ftdiemu::kSioSetData);
        QVERIFY(!data.empty());
        QCOMPARE(data.back().value, std::uint16_t{8 | (0 << 8) | (2 << 11)});
        QCOMPARE(data.back().index, std::uint16_t{1});  // interface A

        // No flow control, latency timer 1 ms.
        QVERIFY(!chip->vendorRequests(ftdiemu::kSioFlowCtrl).empty());
        QCOMPARE(chip->flowControl(), std::uint16_t{0});
        const auto latency = chip->vendorRequests(ftdiemu::kSioSetLatencyTimer);
        QVERIFY(!latency.empty());
        QCOMPARE(latency.back().value, std::uint16_t{1});
        QCOMPARE(chip->latency(), std::uint8_t{1});

        // The line-state record: RTS control disabled lowers RTS...
        QVERIFY(!chip->rts());
        QVERIFY(!chip->dtr());
        d2xx::DCB dcb{};
        QVERIFY(d2xx::getCommState(h, &dcb));
        QCOMPARE(dcb.BaudRate, 250000u);
        QCOMPARE(dcb.StopBits, d2xx::TWOSTOPBITS);

        // ...and the receiver's SETRTS raises it.
        chip->clearLogs();
        setUpLikeTheReceiver(h);
        QVERIFY(chip->rts());
        const auto modem = chip->vendorRequests(ftdiemu::kSioModemCtrl);
        QCOMPARE(modem.size(), std::size_t{1});
        QCOMPARE(modem.back().value, std::uint16_t{0x0202});
        QVERIFY(d2xx::escapeCommFunction(h, d2xx::CLRRTS));
        QVERIFY(!chip->rts());
        QVERIFY(d2xx::escapeCommFunction(h, d2xx::SETDTR));
        QVERIFY(chip->dtr());
        QVERIFY(d2xx::escapeCommFunction(h, d2xx::CLRDTR));
        QVERIFY(!d2xx::escapeCommFunction(h, d2xx::SETXOFF));

        // The receiver's purges (PURGE_TXABORT) cost no USB request.
        chip->clearLogs();
        for (int i = 0; i < 10; ++i) QVERIFY(d2xx::purgeComm(h, d2xx::PURGE_TXABORT));
        QVERIFY(chip->controlRequests().empty());
        // PURGE_RXCLEAR purges the chip's receive buffer (SIO_TCIFLUSH, 2).
        QVERIFY(d2xx::purgeComm(h, d2xx::PURGE_RXCLEAR));
        QCOMPARE(chip->vendorRequests(ftdiemu::kSioReset).size(), std::size_t{1});
        QCOMPARE(chip->vendorRequests(ftdiemu::kSioReset).back().value, std::uint16_t{2});

        // Raw reads are in flight: the chip's status packets (one per
        // latency period) keep being taken.
        const auto packets = chip->packetsSent();
        QVERIFY(chip->waitFor([&] { return chip->packetsSent() >= packets + 20; }, 5000ms));

        // Close: interface released, ftdi_sio bound again.
        chip->clearLogs();
        QVERIFY(d2xx::closeHandle(h));
        const auto log = chip->ioctlLog();
        QVERIFY(contains(log, "RELEASE 0"));
        QVERIFY(contains(log, "CONNECT 0"));
        QVERIFY(chip->kernelDriverBound());
        QVERIFY(!chip->claimed());
        QCOMPARE(chip->pendingReads(), 0);
    }

    // The emulated chip itself, through libftdi directly: its strings, and
    // the requests the backend does not make (latency and modem status get).
    void emulatedChipAnswersLibftdi()
    {
        auto chip = testbed_->addChip();
        ftdi_context* f = ftdi_new();
        QVERIFY(f);
        QCOMPARE(ftdi_usb_open_desc(f, 0x0403, 0x6001, "FT232R USB UART", "A50285BI"), 0);
        QCOMPARE(f->type, TYPE_R);
        unsigned char latency = 0;
        QCOMPARE(ftdi_get_latency_timer(f, &latency), 0);
        QCOMPARE(latency, static_cast<unsigned char>(16));  // the chip's default
        QCOMPARE(ftdi_set_latency_timer(f, 5), 0);
        QCOMPARE(ftdi_get_latency_timer(f, &latency), 0);
        QCOMPARE(latency, static_cast<unsigned char>(5));
        unsigned short status = 0;
        QCOMPARE(ftdi_poll_modem_status(f, &status), 0);
        QCOMPARE(status, static_cast<unsigned short>(ftdiemu::kIdleLineStatus << 8 | ftdiemu::kModemStatus));
        QCOMPARE(chip->vendorRequests(ftdiemu::kSioGetLatencyTimer).size(), std::size_t{2});
        QCOMPARE(chip->vendorRequests(ftdiemu::kSioPollModemStatus).size(), std::size_t{1});
        QCOMPARE(ftdi_usb_close(f), 0);
        ftdi_free(f);
        // libftdi's default mode (AUTO_DETACH_SIO_MODULE) leaves ftdi_sio
        // detached after the close: the reason the backend uses
        // AUTO_DETACH_REATACH_SIO_MODULE (see connectSendsTheLineSetUp).
        QVERIFY(contains(chip->ioctlLog(), "DISCONNECT 0"));
        QVERIFY(!contains(chip->ioctlLog(), "CONNECT 0"));
        QVERIFY(!chip->kernelDriverBound());
    }

    void otherLineSettings()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = openByDescription("FT232R USB UART");
        const ClosedAtEnd closer{h};
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        d2xx::DCB dcb{};
        QVERIFY(d2xx::getCommState(h, &dcb));
        QCOMPARE(dcb.BaudRate, 9600u);  // the driver's defaults at open
        dcb.BaudRate = 115200;
        dcb.ByteSize = 7;
        dcb.Parity = 2;  // even
        dcb.StopBits = d2xx::ONESTOPBIT;
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = 2;  // handshake
        dcb.fDtrControl = 1;  // DTR on
        QVERIFY(d2xx::setCommState(h, &dcb));
        QCOMPARE(chip->lineProperties(), std::uint16_t{7 | (2 << 8)});
        QCOMPARE(chip->flowControl(), std::uint16_t{0x0100});  // SIO_RTS_CTS_HS
        QVERIFY(chip->dtr());
        dcb.ByteSize = 5;  // not supported by the chip's driver library
        QVERIFY(!d2xx::setCommState(h, &dcb));
        d2xx::closeHandle(h);
    }

    void frames_data()
    {
        QTest::addColumn<int>("slots");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<int>("noiseInFrameEvery");
        QTest::addColumn<int>("noiseAfterFrameEvery");
        QTest::newRow("512 slots") << 512 << 40 << 0 << 0;
        QTest::newRow("100 slots") << 100 << 120 << 0 << 0;
        QTest::newRow("1 slot") << 1 << 300 << 0 << 0;
        QTest::newRow("512 slots, noise in and after frames") << 512 << 40 << 5 << 7;
        QTest::newRow("100 slots, noise in and after frames") << 100 << 120 << 5 << 7;
    }

    // Real timing: the line plays frames; every frame read through the
    // receiver's calls is exactly one frame of the line, although breaks
    // come at packet ends, BI persists into the next packet (which then
    // often ends in a 0x00 slot), and 0x00/0xFF slots sit beside breaks.
    // Noise on the line (a byte with a framing error in the middle of a frame
    // or in the mark after one) keeps that frame from being read at all: it
    // is counted as a framing error and a dropped frame.
    void frames()
    {
        QFETCH(int, slots);
        QFETCH(int, wanted);
        QFETCH(int, noiseInFrameEvery);
        QFETCH(int, noiseAfterFrameEvery);
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        ftdiemu::DmxLine line = lineOf(slots);
        line.noiseInFrameEvery = noiseInFrameEvery;
        line.noiseAfterFrameEvery = noiseAfterFrameEvery;
        chip->startLine(line);

        const auto r = readRealTimeFrames(*chip, h, slots, wanted, 8000ms, line);
        const auto sent = chip->lineBreaks();
        chip->stopLine();
        QVERIFY2(r.firstMismatch.isEmpty(), qPrintable(r.firstMismatch));
        QCOMPARE(chip->overruns(), std::uint64_t{0});
        QCOMPARE(r.exact, wanted);
        QCOMPARE(r.read, r.exact);
        // The reader kept up with most of the line's clean frames (frames it
        // fell behind on are dropped whole, never mixed).
        std::uint64_t clean = 0;
        for (auto k = r.firstK; k <= r.lastK; ++k) clean += ftdiemu::frameHitByNoise(line, k) ? 0 : 1;
        QVERIFY2(static_cast<double>(r.exact) >= 0.5 * static_cast<double>(clean),
                 qPrintable(QStringLiteral("%1 frames read of %2").arg(r.exact).arg(clean)));
        if (noiseInFrameEvery > 0 || noiseAfterFrameEvery > 0) {
            d2xx::LineCounters counters;
            QVERIFY(d2xx::getLineCounters(h, &counters));
            QVERIFY2(counters.framingErrors > 0 && counters.framesDropped > 0,
                     "the noise was not counted as framing errors and dropped frames");
        }
        // The awkward placements did happen.
        QVERIFY(chip->breakPackets() >= static_cast<std::uint64_t>(wanted));
        QVERIFY2(chip->persistingNulPackets() > 0, "no packet after a break ended in 0x00 with BI still set");
        QVERIFY(sent > 0);
        QVERIFY(d2xx::closeHandle(h));
    }

    // Scripted packets, frame by frame: the break as the only byte of a
    // packet, after a 0x00 slot in the same packet, as the 62nd byte of a full
    // packet; BI (with and without FE) persisting into a packet that ends in
    // 0x00; status-only packets with BI; several packets in one transfer.
    void awkwardBreakPlacements()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);

        // Frame A: 512 slots; slot 1 0xFF, slot 10 and slot 512 0x00.
        std::vector<std::uint8_t> a(513);
        for (std::size_t i = 1; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
        a[0] = 0x00;
        a[1] = 0xFF;
        a[10] = 0x00;
        a[512] = 0x00;
        std::vector<Packet> script;
        script.push_back(packet(BI | FE, {0x00}));               // the first break: sync only
        script.push_back(packet(IDLE | BI, slice(a, 0, 11)));    // BI persists; ends with slot 10 = 0x00
        std::size_t at = 11;
        while (a.size() - at > 62) {                             // full packets back to back
            script.push_back(packet(IDLE, slice(a, at, at + 62), 0us));
            at += 62;
        }
        script.push_back(packet(BI | FE, withNul(slice(a, at, a.size()))));  // ..., 0x00 slot, break NUL
        chip->sendPackets(script);
        ReadFrame f = readLikeTheReceiver(h);
        QVERIFY(f.waited);
        QVERIFY(f.errors & d2xx::CE_BREAK);
        QCOMPARE(f.count, 513u);
        QCOMPARE(f.bytes, a);

        // Frame B: 100 slots; BI and FE persist into a packet holding only the
        // start code (0x00); status-only packets with BI; the break NUL is the
        // 62nd data byte of a full 64-byte packet.
        std::vector<std::uint8_t> b(101);
        for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xFF - i);
        b[1] = 0x00;
        b[100] = 0xFF;
        script = {packet(BI | FE, {b[0]}), packet(BI, {}), packet(BI | FE, {}), packet(IDLE, slice(b, 1, 40)),
                  packet(BI | FE, withNul(slice(b, 40, 101)))};
        QCOMPARE(script.back().data.size(), std::size_t{62});
        chip->sendPackets(script);
        f = readLikeTheReceiver(h);
        QCOMPARE(f.count, 101u);
        QCOMPARE(f.bytes, b);

        // Frame C: 1 slot (0xFF); the break alone in its packet.
        std::vector<std::uint8_t> c{0x00, 0xFF};
        chip->sendPackets({packet(IDLE, c), packet(BI | FE, {0x00})});
        f = readLikeTheReceiver(h);
        QCOMPARE(f.count, 2u);
        QCOMPARE(f.bytes, c);

        // Frame D: 1 slot (0x00) right after a break with BI persisting: the
        // packet is 0x00 0x00; then a break with BI but no FE.
        std::vector<std::uint8_t> d{0x00, 0x00};
        chip->sendPackets({packet(IDLE | BI, d), packet(BI, {0x00})});
        f = readLikeTheReceiver(h);
        QCOMPARE(f.count, 2u);
        QCOMPARE(f.bytes, d);

        // Frame E: 512 slots all 0x00, persisting BI|FE in a full packet of NULs.
        std::vector<std::uint8_t> e(513, 0x00);
        script = {packet(BI | FE, slice(e, 0, 62), 0us)};
        for (at = 62; e.size() - at > 62; at += 62) script.push_back(packet(IDLE, slice(e, at, at + 62), 0us));
        script.push_back(packet(BI | FE, withNul(slice(e, at, e.size()))));
        chip->sendPackets(script);
        f = readLikeTheReceiver(h);
        QCOMPARE(f.count, 513u);
        QCOMPARE(f.bytes, e);

        // Frame F: BI set in a mid-frame packet whose last byte is no NUL.
        std::vector<std::uint8_t> g{0x00, 0x01, 0x02, 0x03, 0x04};
        chip->sendPackets({packet(IDLE, {0x00, 0x01}), packet(BI, {0x02, 0x03}), packet(BI | FE, {0x04, 0x00})});
        f = readLikeTheReceiver(h);
        QCOMPARE(f.bytes, g);

        // Nothing more: no frame was counted twice.
        QVERIFY(chip->waitFor([&] { return chip->scriptDone(); }, 2000ms));
        std::uint32_t n = 99;
        QCOMPARE(d2xx::getQueueStatus(h, &n), d2xx::OK);
        QCOMPARE(n, 0u);
        Background wait([h] {
            std::uint32_t event = 0;
            return d2xx::waitCommEvent(h, &event, nullptr);
        });
        QVERIFY(!wait.waitFinished(150ms));
        // Closing wakes the wait, which fails.
        QVERIFY(d2xx::closeHandle(h));
        QVERIFY(wait.waitFinished(1000ms));
        QVERIFY(!wait.result());
    }

    // The host takes no packets for a while: the chip's receive buffer
    // overflows and the next packet has OE. The receiver sees CE_OVERRUN; the
    // frame that lost bytes is damaged, and the frames after it are exact.
    void overrun()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        setUpLikeTheReceiver(h);
        ftdiemu::DmxLine line;  // the FT232R's 256-byte buffer
        line.slots = 512;
        chip->startLine(line);
        // With 256 bytes (10 ms of the line) in the chip, a host starved for
        // longer (a loaded machine, sanitizers) overruns now and then on its
        // own, and a frame that lost bytes is damaged, not exact: the
        // deadlines leave room for that, and the counts say what happened.
        auto before = readRealTimeFrames(*chip, h, 512, 5, kLoadedMachine);
        QVERIFY2(before.firstMismatch.isEmpty(), qPrintable(before.firstMismatch));
        QVERIFY2(before.exact == 5, qPrintable(describe(before)));
        const auto lostBefore = chip->overruns();

        chip->stallHost(60ms);
        // Around the overrun: the frame that lost bytes (and one merged with
        // it, if its break was lost too) is damaged; the rest are exact.
        auto after = readRealTimeFrames(*chip, h, 512, 15, kLoadedMachine);
        chip->stopLine();
        QVERIFY(chip->overruns() > lostBefore);
        QVERIFY2(after.overrunEvents > 0, "no CE_OVERRUN in the error words");
        QVERIFY2(after.firstMismatch.isEmpty(), qPrintable(after.firstMismatch));
        QVERIFY2(after.exact == 15, qPrintable(describe(after)));
        QVERIFY(d2xx::closeHandle(h));
    }

    // Unplugging mid-stream: the waiting receiver's wait fails at once, and
    // so do later waits, reads and line calls; closing works; after a
    // re-plug, a new Connect works and frames flow again.
    void unplugAndReplug()
    {
        auto chip = testbed_->addChip();
        d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        setUpLikeTheReceiver(h);
        chip->startLine(lineOf(100));
        auto r = readRealTimeFrames(*chip, h, 100, 5, 4000ms);
        QCOMPARE(r.exact, 5);

        Background receiver([h] {
            for (;;) {
                const ReadFrame f = readLikeTheReceiver(h);
                if (!f.waited) return false;
            }
        });
        std::this_thread::sleep_for(50ms);
        QVERIFY(!receiver.finished());
        const auto unplugged = std::chrono::steady_clock::now();
        chip->unplug();
        QVERIFY(receiver.waitFinished(1000ms));
        const auto reaction = std::chrono::steady_clock::now() - unplugged;
        QVERIFY2(reaction < 500ms, "the blocked wait did not fail promptly");

        // Everything fails fast now.
        const auto t0 = std::chrono::steady_clock::now();
        std::uint32_t event = 0;
        QVERIFY(!d2xx::waitCommEvent(h, &event, nullptr));
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        QVERIFY(!d2xx::readFile(h, &byte, 1, &got, nullptr));
        QCOMPARE(got, 0u);
        QVERIFY(std::chrono::steady_clock::now() - t0 < 100ms);
        std::uint32_t errors = 0;
        QVERIFY(!d2xx::clearCommError(h, &errors, nullptr));
        std::uint32_t n = 0;
        QVERIFY(d2xx::getQueueStatus(h, &n) != d2xx::OK);
        QVERIFY(!d2xx::escapeCommFunction(h, d2xx::SETRTS));
        d2xx::DCB dcb{};
        QVERIFY(!d2xx::setCommState(h, &dcb));

        // The interface is no longer listed; a Connect says "No device".
        char description[d2xx::DESCRIPTION_SIZE];
        QCOMPARE(d2xx::listDevices(0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
                 d2xx::DEVICE_NOT_FOUND);
        QVERIFY(noHandle(connectLikeTheWindow()));

        // Disconnect: the close works.
        QVERIFY(d2xx::closeHandle(h));

        // Re-plug (a new device address), Connect again: frames flow.
        chip->replug();
        QCOMPARE(description0(), std::string("FT232R USB UART"));
        h = connectLikeTheWindow();
        const ClosedAtEnd replugCloser{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QVERIFY(chip->rts());
        r = readRealTimeFrames(*chip, h, 100, 10, 4000ms);
        QVERIFY2(r.firstMismatch.isEmpty(), qPrintable(r.firstMismatch));
        QCOMPARE(r.exact, 10);
        chip->stopLine();
        QVERIFY(d2xx::closeHandle(h));
        QVERIFY(chip->kernelDriverBound());
    }

    // The chosen dongle (a clone: its serial number is shared, so its bus
    // path tells it apart) is unplugged mid-stream and plugged in again:
    // through the same handle, with no new Connect and no line call, frames
    // flow again, the chip has its line settings, latency timer and RTS
    // back. A clone appearing on another port meanwhile is not taken for it,
    // and neither it nor the other clone is ever touched. Closing while the
    // dongle is away, and while it is being reopened, is prompt.
    void replugResumesByItself()
    {
        ftdiemu::ChipIdentity twinId;
        twinId.ports = {1, 4};
        ftdiemu::ChipIdentity chosenId;
        chosenId.ports = {1, 5};
        auto twin = testbed_->addChip(twinId);
        auto chip = testbed_->addChip(chosenId);
        std::string error;
        const auto socket5 = d2xx::Selection::parse("path:1-1.5", error);
        QVERIFY2(socket5, error.c_str());
        const d2xx::Handle h = connectLikeTheWindow(*socket5);
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        chip->startLine(lineOf(100));
        auto r = readRealTimeFrames(*chip, h, 100, 5, 4000ms);
        QCOMPARE(r.exact, 5);

        chip->unplug();
        QVERIFY(chip->waitFor([&] { return !readLikeTheReceiver(h).waited; }, 2000ms));
        ftdiemu::ChipIdentity strangerId;
        strangerId.ports = {1, 6};
        auto stranger = testbed_->addChip(strangerId);
        std::this_thread::sleep_for(4 * 250ms);  // several looks for the dongle
        QVERIFY(!readLikeTheReceiver(h).waited);
        QCOMPARE(stranger->ioctlCount(), std::uint64_t{0});

        chip->replug();
        // The receiver's loop: a failed wait backs off, then tries again.
        QVERIFY2(chip->waitFor(
                     [&] {
                         if (readLikeTheReceiver(h).waited) return true;
                         std::this_thread::sleep_for(50ms);
                         return false;
                     },
                     5000ms),
                 "the handle did not come back after re-plugging");
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QCOMPARE(chip->baudValue(), std::uint16_t{0x000C});
        QCOMPARE(chip->lineProperties(), std::uint16_t{0x1008});
        QCOMPARE(chip->flowControl(), std::uint16_t{0});
        QVERIFY(chip->rts());
        r = readRealTimeFrames(*chip, h, 100, 10, 4000ms);
        QVERIFY2(r.firstMismatch.isEmpty(), qPrintable(r.firstMismatch));
        QCOMPARE(r.exact, 10);

        // Away again: the close is prompt.
        chip->unplug();
        QVERIFY(chip->waitFor([&] { return !readLikeTheReceiver(h).waited; }, 2000ms));
        std::this_thread::sleep_for(300ms);
        Background close([h] { return d2xx::closeHandle(h); });
        QVERIFY2(close.waitFinished(1000ms), "the close hung while the dongle was away");
        QCOMPARE(stranger->ioctlCount(), std::uint64_t{0});
        QCOMPARE(twin->ioctlCount(), std::uint64_t{0});
    }

    // The dongle comes back but does not answer while it is reopened: a
    // close meanwhile waits for that open at most, and lets go of the chip.
    void closeWhileTheDongleIsBeingReopened()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        chip->unplug();
        QVERIFY(chip->waitFor([&] { return !readLikeTheReceiver(h).waited; }, 2000ms));
        chip->failControlRequests(ftdiemu::ControlFault::Unanswered, [](const ftdiemu::ControlRequest&) { return true; });
        chip->replug();
        QVERIFY(chip->waitFor([&] { return chip->unansweredControlRequests() == 1; }, 5000ms));
        Background close([h] { return d2xx::closeHandle(h); });
        QVERIFY2(close.waitFinished(kNoHang), "the close hung while the dongle was being reopened");
        QVERIFY(close.result());
        QVERIFY(chip->waitFor([&] { return !chip->claimed() && chip->unansweredControlRequests() == 0; }, 2000ms));
    }

    // libusb runs a udev monitor while any of its contexts lives. Listings
    // and re-plug polls must not start and stop one each time: besides the
    // waste, umockdev's uevent sender aborts the program when a monitor
    // closes between finding its socket and sending to it.
    void listingsAndOpensKeepOneDeviceMonitor()
    {
        auto chip = testbed_->addChip();
        d2xx::FtdiBackend::list();
        const std::vector<std::string> monitors = umockdevMonitorSockets();
        QVERIFY2(!monitors.empty(), "no device monitor outlives a listing");
        d2xx::FtdiBackend::list();
        {
            const d2xx::Handle h = connectLikeTheWindow();
            const ClosedAtEnd closer{h};
            QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        }
        QCOMPARE(umockdevMonitorSockets(), monitors);
    }

    // The libusb context held for the monitor hears of every USB device that
    // comes or goes, any device on the machine, and keeps the news (with the
    // device) until its events are handled. Unless they are, every plug and
    // unplug leaves some 0.6 KB behind for the program's life, which an
    // unattended bridge must not. The emulated testbed sends no uevents of
    // its own, so this test sends them as the kernel would.
    void usbDevicesComingAndGoingLeaveNoMemoryBehind()
    {
        d2xx::FtdiBackend::list();
        ftdiemu::ChipIdentity identity;
        identity.bus = 4;  // a bus of its own: every plug-in takes a new address
        auto chip = testbed_->addChip(identity);
        const std::string syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb4/4-1";
        const auto unplugAndReplug = [&](int times) {
            for (int i = 0; i < times; ++i) {
                umockdev_testbed_uevent(testbed_->raw(), syspath.c_str(), "remove");
                chip->unplug();
                QTest::qWait(20);
                chip->replug();
                umockdev_testbed_uevent(testbed_->raw(), syspath.c_str(), "add");
                QTest::qWait(20);
            }
            QTest::qWait(300);  // the monitor thread passes the last news on
        };
        unplugAndReplug(10);
        const std::size_t before = heapInUse();
        unplugAndReplug(100);
        const std::size_t after = heapInUse();
        const std::size_t grown = after > before ? after - before : 0;
        // The emulated chip and umockdev keep about 0.2 KB a re-plug themselves.
        QVERIFY2(grown < 45 * 1024,
                 qPrintable(QStringLiteral("%1 bytes left behind by 100 re-plugs").arg(grown)));
    }

    // Closing while the receiver waits: the wait fails at once, the chip
    // gets its interface back.
    void closeWakesABlockedWait()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        setUpLikeTheReceiver(h);
        Background wait([h] {
            std::uint32_t event = 0;
            return d2xx::waitCommEvent(h, &event, nullptr);
        });
        QVERIFY(!wait.waitFinished(100ms));
        QVERIFY(d2xx::closeHandle(h));
        QVERIFY(wait.waitFinished(1000ms));
        QVERIFY(!wait.result());
        QVERIFY(!chip->claimed());
        QVERIFY(chip->kernelDriverBound());
    }

    void chipFailingControlRequestsAtConnect_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("value");
        // What the open says; "" when the open works and the line set-up
        // fails ("Set baud rate error" in the window).
        QTest::addColumn<QString>("why");
        const int refused = static_cast<int>(ftdiemu::ControlFault::Refused);
        const int unanswered = static_cast<int>(ftdiemu::ControlFault::Unanswered);
        const QString latency = QStringLiteral("latency timer"), silent = QStringLiteral("does not answer");
        QTest::newRow("reset at open") << unanswered << int{ftdiemu::kSioReset} << 0 << silent;
        QTest::newRow("9600 baud at open") << unanswered << int{ftdiemu::kSioSetBaudRate} << 0x4138 << silent;
        QTest::newRow("latency timer refused") << refused << int{ftdiemu::kSioSetLatencyTimer} << -1 << latency;
        QTest::newRow("latency timer unanswered") << unanswered << int{ftdiemu::kSioSetLatencyTimer} << -1 << latency;
        QTest::newRow("250000 baud") << unanswered << int{ftdiemu::kSioSetBaudRate} << 0x000C << QString();
        QTest::newRow("57600 baud of the probe") << unanswered << int{ftdiemu::kSioSetBaudRate} << 0xC034
                                                 << QStringLiteral("serial link");
        QTest::newRow("8N2") << unanswered << int{ftdiemu::kSioSetData} << 0x1008 << QString();
        QTest::newRow("DTR and RTS") << unanswered << int{ftdiemu::kSioModemCtrl} << -1 << QString();
    }

    // The chip refuses, or stops answering, a control request of the open
    // (the 1 ms latency timer, without which breaks are seen late) or of
    // the line set-up: the Connect fails after at most one control timeout,
    // as "No device" with the reason, or as "Set baud rate error"; no later
    // request reaches the chip; the device is released.
    void chipFailingControlRequestsAtConnect()
    {
        QFETCH(int, fault);
        QFETCH(int, request);
        QFETCH(int, value);
        QFETCH(QString, why);
        auto chip = testbed_->addChip();
        failControlFrom(*chip, static_cast<ftdiemu::ControlFault>(fault), static_cast<std::uint8_t>(request), value);

        auto reason = std::make_shared<std::string>();  // the open's reason is per thread
        Background connect([reason] {
            const d2xx::Handle h = connectLikeTheWindow();
            *reason = d2xx::lastOpenError();
            return !noHandle(h);
        });
        QVERIFY2(connect.waitFinished(kNoHang), "the Connect hung on a control request");
        QVERIFY(!connect.result());
        if (why.isEmpty())
            QVERIFY2(reason->empty(), reason->c_str());
        else
            QVERIFY2(reason->find(why.toStdString()) != std::string::npos, reason->c_str());
        QCOMPARE(chip->faultedControlRequests().size(), std::size_t{1});
        verifyReleased(*chip);

        // The chip answers again: the next Connect works.
        chip->failControlRequests(ftdiemu::ControlFault::Refused, nullptr);
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QVERIFY(d2xx::closeHandle(h));
    }

    // After one control request has gone unanswered, the device's later
    // ones fail at once, without reaching the chip; the raw reads are not
    // control requests and go on.
    void laterControlRequestsFailAtOnce()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        chip->failControlRequests(ftdiemu::ControlFault::Unanswered, [](const ftdiemu::ControlRequest&) { return true; });

        QVERIFY(!d2xx::escapeCommFunction(h, d2xx::SETRTS));
        QCOMPARE(chip->faultedControlRequests().size(), std::size_t{1});
        d2xx::DCB dcb{};
        QVERIFY(d2xx::getCommState(h, &dcb));
        QVERIFY(!d2xx::setCommState(h, &dcb));
        QVERIFY(!d2xx::escapeCommFunction(h, d2xx::CLRRTS));
        QVERIFY(!d2xx::purgeComm(h, d2xx::PURGE_RXCLEAR | d2xx::PURGE_TXCLEAR));
        QCOMPARE(chip->faultedControlRequests().size(), std::size_t{1});
        QVERIFY(d2xx::purgeComm(h, d2xx::PURGE_TXABORT));  // the receiver's purge asks nothing of the chip

        const auto packets = chip->packetsSent();
        QVERIFY(chip->waitFor([&] { return chip->packetsSent() >= packets + 20; }, 5000ms));
        chip->clearLogs();
        QVERIFY(d2xx::closeHandle(h));
        verifyReleased(*chip);
    }

    // Disconnect while the receiver's control request goes unanswered: the
    // close waits for that request's timeout at most, wakes the receiver's
    // wait, and releases the device.
    void closeWhileAControlRequestGoesUnanswered()
    {
        auto chip = testbed_->addChip();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        chip->failControlRequests(ftdiemu::ControlFault::Unanswered, [](const ftdiemu::ControlRequest&) { return true; });
        Background wait([h] {
            std::uint32_t event = 0;
            return d2xx::waitCommEvent(h, &event, nullptr);
        });
        Background escape([h] { return d2xx::escapeCommFunction(h, d2xx::SETRTS); });
        QVERIFY(chip->waitFor([&] { return chip->unansweredControlRequests() == 1; }, 5000ms));
        chip->clearLogs();

        Background close([h] { return d2xx::closeHandle(h); });
        QVERIFY2(close.waitFinished(kNoHang), "the close hung on an unanswered control request");
        QVERIFY(close.result());
        QVERIFY(escape.waitFinished(kNoHang));
        QVERIFY(!escape.result());
        QVERIFY(wait.waitFinished(kNoHang));
        QVERIFY(!wait.result());
        QCOMPARE(chip->faultedControlRequests().size(), std::size_t{1});
        verifyReleased(*chip);
    }

    // The raw transfers' writes (a Pro widget's requests): one that the
    // chip does not take within its timeout, nor within the margin after
    // it, is given up on; when it does come back, during the next write,
    // the next write goes on waiting for its own completion.
    void writeGivenUpOnComesBackLate()
    {
        auto chip = testbed_->addChip();
        ftdi_context* f = ftdi_new();
        QVERIFY(f);
        QCOMPARE(ftdi_usb_open_desc(f, 0x0403, 0x6001, "FT232R USB UART", "A50285BI"), 0);
        struct NoLine : d2xx::ftdi::LineSink {
            void lineBytes(const std::uint8_t*, std::size_t) override {}
            void lineBreak() override {}
            void lineError(std::uint32_t) override {}
        } noLine;
        auto transfers = std::make_shared<d2xx::ftdi::FtdiTransfers>("FT232R USB UART", noLine, [](const char*) {});
        struct Released {
            EmulatedFtdi& chip;
            std::shared_ptr<d2xx::ftdi::FtdiTransfers> transfers;
            ftdi_context* f;
            ~Released()
            {
                chip.holdWrites(false);
                transfers->stop();
                ftdi_usb_close(f);
                ftdi_free(f);
            }
        } released{*chip, transfers, f};
        std::string why;
        QVERIFY2(transfers->start(f->usb_ctx, f->usb_dev, static_cast<unsigned char>(f->out_ep),
                                  static_cast<unsigned char>(f->in_ep), f->max_packet_size, why),
                 why.c_str());

        chip->holdWrites(true);
        const std::vector<std::uint8_t> first{0x7E, 0x0A, 0x00, 0x00, 0xE7}, second{0x7E, 0x08, 0x01, 0x00, 0x00, 0xE7};
        QVERIFY(!transfers->write(first, 20ms));  // given up on after its timeout and the margin
        Background next([transfers, second] { return transfers->write(second, 3000ms); });
        QVERIFY(chip->waitFor([&] { return chip->heldWrites() == 2; }, 2000ms));
        QVERIFY(chip->completeHeldWrite());  // the first, late
        QVERIFY2(!next.waitFinished(300ms), "the late completion ended the next write");
        QVERIFY(chip->completeHeldWrite());
        QVERIFY(next.waitFinished(2000ms));
        QVERIFY(next.result());
        QCOMPARE(chip->bytesWritten(), std::uint64_t{first.size() + second.size()});
    }

    // A listed device that another program holds: no handle, and why.
    void busyDeviceIsNotOpened()
    {
        auto chip = testbed_->addChip();
        chip->holdClaimElsewhere(true);
        QCOMPARE(description0(), std::string("FT232R USB UART"));
        QVERIFY(noHandle(openByDescription("FT232R USB UART")));
        QVERIFY2(d2xx::lastOpenError().find("busy") != std::string::npos, d2xx::lastOpenError().c_str());
        chip->holdClaimElsewhere(false);

        // Open once; a second open of the same device is refused as busy.
        const d2xx::Handle first = openByDescription("FT232R USB UART");
        const ClosedAtEnd firstCloser{first};
        QVERIFY2(first != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QVERIFY(noHandle(openByDescription("FT232R USB UART")));
        QVERIFY2(d2xx::lastOpenError().find("busy") != std::string::npos, d2xx::lastOpenError().c_str());
        QVERIFY(d2xx::closeHandle(first));
        const d2xx::Handle again = openByDescription("FT232R USB UART");
        const ClosedAtEnd againCloser{again};
        QVERIFY2(again != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QVERIFY(d2xx::closeHandle(again));
    }

    // A chip whose serial port (ftdi_sio's ttyUSB0) another program has
    // open: opening the chip would detach ftdi_sio from under it. The
    // listing says so, --list-devices' probe and a Connect refuse it, and
    // the chip is never touched (not one ioctl on its node: not opened, not
    // reset, ftdi_sio still bound). Once that program lets go, it opens.
    void chipWhoseSerialPortIsOpenElsewhereIsLeftAlone()
    {
        auto chip = testbed_->addChip();
        int master = -1, slave = -1;
        char name[128] = {};
        QVERIFY(openpty(&master, &slave, name, nullptr, nullptr) == 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        struct stat st{};
        QVERIFY(fstat(slave, &st) == 0);
        chip->bindSerialPort("ttyUSB0", st.st_rdev);
        {
            ttytest::OtherProcess terminal(name);  // a terminal program on /dev/ttyUSB0
            QVERIFY(terminal.ok());
            const std::string expected =
                "busy: process " + std::to_string(terminal.pid()) + " (sleep) has /dev/ttyUSB0 open";
            const auto listed = d2xx::listInterfaces();
            QCOMPARE(listed.size(), std::size_t{1});
            QVERIFY(!listed[0].canOpen);
            QCOMPARE(listed[0].whyNot, expected);
            const auto probed = d2xx::Selection{}.probe(false, nullptr);
            QCOMPARE(probed.size(), std::size_t{1});
            QVERIFY(!probed[0].canOpen);
            QVERIFY(noHandle(connectLikeTheWindow()));
            QVERIFY2(d2xx::lastOpenError().find(expected) != std::string::npos, d2xx::lastOpenError().c_str());
            QCOMPARE(chip->ioctlCount(), std::uint64_t{0});
            QVERIFY(chip->kernelDriverBound());
            QVERIFY(chip->controlRequests().empty());
        }
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QVERIFY(d2xx::closeHandle(h));
        chip->unbindSerialPort();
        ::close(slave);
        ::close(master);
    }

    // A listed device whose node this user may not open: no handle, and a
    // reason that names the udev rule.
    void permissionDeniedSaysWhy()
    {
        auto chip = testbed_->addChip();
        chip->setNodeMode(0);
        {
            WithoutFileCapabilities asAnOrdinaryUser;
            QCOMPARE(description0(), std::string("FT232R USB UART"));  // listing needs no access
            // access(2) answers for the real user: root may open anything.
            const auto listed = d2xx::listInterfaces();
            QCOMPARE(listed.size(), std::size_t{1});
            if (getuid() != 0) {
                QVERIFY(!listed[0].canOpen);
                QVERIFY2(listed[0].whyNot.find("permission") != std::string::npos, listed[0].whyNot.c_str());
            }
            QVERIFY(noHandle(openByDescription("FT232R USB UART")));
        }
        const std::string why = d2xx::lastOpenError();
        QVERIFY2(why.find("permission") != std::string::npos, why.c_str());
        QVERIFY2(why.find("udev") != std::string::npos, why.c_str());
        QVERIFY(!chip->claimed());
        chip->setNodeMode(0666);
        const d2xx::Handle h = openByDescription("FT232R USB UART");
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        d2xx::closeHandle(h);
    }
};

QTEST_GUILESS_MAIN(TestFtdiBackend)
#include "test_ftdi_backend.moc"
