// The virtual DMX interface: its pattern frames and line timing, line
// settings, injected faults, unplugging, the call log, and the real-time line.
#include <QTest>

#include <array>
#include <chrono>
#include <functional>

#include "driver_test_support.h"

using namespace d2xx;
using drivertest::BlockingCall;
using drivertest::OpenInterface;
using drivertest::readLikeReceiver;
using Mode = VirtualDmxInterface::Mode;
using Call = VirtualDmxInterface::Call;
using Bytes = std::vector<std::uint8_t>;
using HandleCall = std::function<bool(Handle)>;

Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(HandleCall)

namespace {

bool listsInterface()
{
    char description[DESCRIPTION_SIZE];
    listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION);
    return QByteArray(description) == VirtualDmxInterface::kDescription;
}

// The pattern frame k that `frame` is, if it is one exactly: start code 0,
// `slots` slots, slot i = (i + k) mod 256. k is known modulo 256.
std::optional<std::uint8_t> patternFrameNumber(const Bytes& frame, int slots)
{
    if (frame.size() != static_cast<std::size_t>(slots) + 1 || frame[0] != 0) return std::nullopt;
    const auto k = static_cast<std::uint8_t>(frame[1] - 1);
    if (frame != drivertest::patternFrame(slots, k)) return std::nullopt;
    return k;
}

// The pattern gives a frame's number modulo 256 only: the full number is
// that of the latest frame with this remainder that has ended by now.
std::uint64_t latestFrameNumbered(const VirtualDmxInterface& dmx, std::uint8_t remainder)
{
    const auto now = std::chrono::steady_clock::now();
    const auto sinceFirstEnd = now - dmx.frameEnd(0);
    const auto latest = static_cast<std::uint64_t>(sinceFirstEnd / VirtualDmxInterface::frameDuration(dmx.slots()));
    return latest - ((latest - remainder) & 0xFF);
}

}  // namespace

class TestVirtualDmx : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void steppedPatternFrames_data()
    {
        QTest::addColumn<int>("slots");
        QTest::newRow("512 slots") << 512;
        QTest::newRow("24 slots") << 24;
        QTest::newRow("1 slot") << 1;
    }

    void steppedPatternFrames()
    {
        QFETCH(int, slots);
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, slots));
        QCOMPARE(line.dmx->slots(), slots);
        for (std::uint64_t k : {0ull, 1ull, 2ull, 255ull, 256ull, 1000ull}) {
            line.dmx->sendPatternFrame(k);
            const auto got = readLikeReceiver(line.handle);
            QCOMPARE(got.count, std::uint32_t(slots + 1));
            QCOMPARE(got.bytes[0], std::uint8_t{0});
            for (int i = 1; i <= slots; ++i)
                QCOMPARE(int(got.bytes[static_cast<std::size_t>(i)]), int((i + k) % 256));
        }
        QCOMPARE(line.dmx->framesSent(), 6u);
    }

    void frameTiming()
    {
        using std::chrono::microseconds;
        // Break 100 us, mark after break 12 us, 513 bytes of 44 us.
        QCOMPARE(VirtualDmxInterface::frameDuration(512), microseconds(22684));
        for (int slots = 1; slots <= 512; ++slots) {
            const auto d = VirtualDmxInterface::frameDuration(slots);
            QVERIFY2(d >= microseconds(1204), "shorter than the DMX512 minimum break to break");
            QVERIFY(d >= microseconds(100 + 12 + 44 * (slots + 1)));
        }
        QCOMPARE(VirtualDmxInterface::frameDuration(1), microseconds(1204));
    }

    void wrongLineSettingsGiveNoFrames_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<DCB>("line");
        const DCB dmx = drivertest::dmxLineState();
        struct Variant {
            const char* name;
            std::function<void(DCB&)> change;
        };
        const Variant variants[] = {
            {"9600 baud", [](DCB& d) { d.BaudRate = 9600; }},
            {"250001 baud", [](DCB& d) { d.BaudRate = 250001; }},
            {"7 data bits", [](DCB& d) { d.ByteSize = 7; }},
            {"even parity", [](DCB& d) { d.Parity = 2; }},
            {"1 stop bit", [](DCB& d) { d.StopBits = ONESTOPBIT; }},
            {"driver defaults", [](DCB& d) { d = DCB{}; }},
        };
        for (const auto& v : variants) {
            DCB line = dmx;
            v.change(line);
            QTest::addRow("stepped, %s", v.name) << Mode::Stepped << line;
            QTest::addRow("real time, %s", v.name) << Mode::RealTime << line;
        }
    }

    void wrongLineSettingsGiveNoFrames()
    {
        QFETCH(Mode, mode);
        QFETCH(DCB, line);
        OpenInterface dmx;
        QVERIFY(dmx.open(mode, 24, line));
        QVERIFY(!dmx.dmx->lineCarriesDmx());
        dmx.setReadTimeout(5);
        for (std::uint64_t k = 0; k < 3; ++k) {
            if (mode == Mode::Stepped) dmx.dmx->sendPatternFrame(k);
            const auto got = readLikeReceiver(dmx.handle);
            QVERIFY(got.waited);
            QVERIFY(got.errors & CE_FRAME);
            QCOMPARE(got.errors & CE_BREAK, 0u);
            QCOMPARE(got.count, 0u);
            QVERIFY2(got.bytes.empty(), drivertest::hex(got.bytes).constData());
        }
        QCOMPARE(dmx.dmx->framesSent(), 0u);
    }

    void failedCalls_data()
    {
        QTest::addColumn<Call>("which");
        QTest::addColumn<HandleCall>("call");
        QTest::newRow("getCommState") << Call::GetCommState << HandleCall([](Handle h) {
            DCB dcb;
            return getCommState(h, &dcb);
        });
        QTest::newRow("setCommState") << Call::SetCommState << HandleCall([](Handle h) {
            const DCB dcb = drivertest::dmxLineState();
            return setCommState(h, &dcb);
        });
        QTest::newRow("purgeComm") << Call::PurgeComm << HandleCall([](Handle h) { return purgeComm(h, PURGE_TXABORT); });
        QTest::newRow("escapeCommFunction") << Call::EscapeCommFunction
                                            << HandleCall([](Handle h) { return escapeCommFunction(h, SETRTS); });
        QTest::newRow("setCommTimeouts") << Call::SetCommTimeouts << HandleCall([](Handle h) {
            const COMMTIMEOUTS t{0, 0, 1000, 0, 200};
            return setCommTimeouts(h, &t);
        });
        QTest::newRow("setCommMask") << Call::SetCommMask << HandleCall([](Handle h) { return setCommMask(h, EV_ERR); });
        QTest::newRow("waitCommEvent") << Call::WaitCommEvent << HandleCall([](Handle h) {
            std::uint32_t event = 0;
            return waitCommEvent(h, &event, nullptr);
        });
        QTest::newRow("clearCommError") << Call::ClearCommError << HandleCall([](Handle h) {
            std::uint32_t errors = 0;
            return clearCommError(h, &errors, nullptr);
        });
        QTest::newRow("getQueueStatus") << Call::GetQueueStatus << HandleCall([](Handle h) {
            std::uint32_t count = 0;
            return getQueueStatus(h, &count) == OK;
        });
        QTest::newRow("readFile") << Call::ReadFile << HandleCall([](Handle h) {
            std::array<std::uint8_t, 513> buffer{};
            std::uint32_t read = 0;
            return readFile(h, buffer.data(), 513, &read, nullptr) && read > 0;
        });
    }

    void failedCalls()
    {
        QFETCH(Call, which);
        QFETCH(HandleCall, call);
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));

        line.dmx->failCall(which);
        line.dmx->sendPatternFrame(0);
        QVERIFY(!call(line.handle));  // fails at once, even where it would block

        line.dmx->failCall(which, false);
        line.dmx->sendPatternFrame(1);
        QVERIFY(call(line.handle));
    }

    void failedOpen()
    {
        auto dmx = VirtualDmxInterface::create(Mode::Stepped, 24);
        registerBackend(dmx->backend());
        dmx->failCall(Call::Open);
        QCOMPARE(drivertest::openVirtual(), INVALID_HANDLE_VALUE);
        QVERIFY(!lastOpenError().empty());
        QVERIFY(!dmx->isOpen());
        dmx->failCall(Call::Open, false);
        const Handle h = drivertest::openVirtual();
        QVERIFY(h != INVALID_HANDLE_VALUE);
        QVERIFY(closeHandle(h));
        unregisterAllBackends();
    }

    void failedCloseStillReleasesTheInterface()
    {
        // Nobody examines the close result: a close made to fail must not
        // leave the interface busy.
        auto dmx = VirtualDmxInterface::create(Mode::Stepped, 24);
        registerBackend(dmx->backend());
        dmx->failCall(Call::CloseHandle);
        const Handle h = drivertest::openVirtual();
        QVERIFY(h != INVALID_HANDLE_VALUE);
        closeHandle(h);
        QCOMPARE(dmx->callCount(Call::CloseHandle), 1u);
        QVERIFY(!dmx->isOpen());
        const Handle again = drivertest::openVirtual();
        QVERIFY(again != INVALID_HANDLE_VALUE);
        closeHandle(again);
        unregisterAllBackends();
    }

    void forcedQueueStatus_data()
    {
        QTest::addColumn<std::optional<std::uint32_t>>("count");
        QTest::addColumn<std::optional<Status>>("status");
        QTest::addColumn<std::uint32_t>("expectedCount");
        QTest::addColumn<Status>("expectedStatus");
        QTest::newRow("as queued") << std::optional<std::uint32_t>{} << std::optional<Status>{} << 25u << OK;
        QTest::newRow("count 0") << std::optional<std::uint32_t>{0} << std::optional<Status>{} << 0u << OK;
        QTest::newRow("count 600") << std::optional<std::uint32_t>{600} << std::optional<Status>{} << 600u << OK;
        QTest::newRow("count 1") << std::optional<std::uint32_t>{1} << std::optional<Status>{} << 1u << OK;
        QTest::newRow("status error") << std::optional<std::uint32_t>{} << std::optional<Status>{IO_ERROR} << 25u
                                      << IO_ERROR;
    }

    void forcedQueueStatus()
    {
        QFETCH(std::optional<std::uint32_t>, count);
        QFETCH(std::optional<Status>, status);
        QFETCH(std::uint32_t, expectedCount);
        QFETCH(Status, expectedStatus);
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        line.dmx->forceQueueCount(count);
        line.dmx->forceQueueStatus(status);
        line.dmx->sendPatternFrame(0);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(line.handle, &event, nullptr));
        std::uint32_t n = 12345;
        QCOMPARE(getQueueStatus(line.handle, &n), expectedStatus);
        QCOMPARE(n, expectedCount);

        // Forcing the answer changes nothing queued: the frame is still there.
        line.dmx->forceQueueCount(std::nullopt);
        line.dmx->forceQueueStatus(std::nullopt);
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        QCOMPARE(n, 25u);
    }

    void unplugAndReplug()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        QVERIFY(listsInterface());
        const Handle h = line.handle;
        BlockingCall wait([h] {
            std::uint32_t event = 0;
            return waitCommEvent(h, &event, nullptr);
        });
        QVERIFY(wait.staysBlocked());

        line.dmx->unplug();
        QVERIFY(wait.finishes());
        QVERIFY(!wait.result());
        std::uint32_t event = 0;
        QVERIFY(!waitCommEvent(h, &event, nullptr));
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        QVERIFY(!readFile(h, &byte, 1, &got, nullptr));
        QVERIFY(!listsInterface());
        QCOMPARE(drivertest::openVirtual(), INVALID_HANDLE_VALUE);

        closeHandle(h);
        line.dmx->replug();
        QVERIFY(listsInterface());
        line.handle = drivertest::openVirtual();
        QVERIFY(line.handle != INVALID_HANDLE_VALUE);
        const DCB dcb = drivertest::dmxLineState();
        QVERIFY(setCommState(line.handle, &dcb));
        QVERIFY(setCommMask(line.handle, EV_ERR));
        line.dmx->sendPatternFrame(9);
        QCOMPARE(readLikeReceiver(line.handle).bytes, drivertest::patternFrame(24, 9));
    }

    void observations()
    {
        auto dmx = VirtualDmxInterface::create(Mode::Stepped, 24);
        registerBackend(dmx->backend());
        const Handle h = drivertest::openVirtual();
        QVERIFY(h != INVALID_HANDLE_VALUE);
        QCOMPARE(dmx->lineState(), DCB{});  // every open starts from the driver's defaults

        DCB dcb = drivertest::dmxLineState();
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fDtrControl = 1;
        QVERIFY(setCommState(h, &dcb));
        const COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
        QVERIFY(setCommTimeouts(h, &timeouts));
        QCOMPARE(dmx->lineState(), dcb);
        QCOMPARE(dmx->timeouts(), timeouts);

        dmx->clearCalls();
        purgeComm(h, PURGE_TXABORT | PURGE_RXABORT);
        escapeCommFunction(h, SETRTS);
        setCommMask(h, EV_ERR);
        purgeComm(h, PURGE_TXABORT);
        escapeCommFunction(h, CLRDTR);
        closeHandle(h);

        const std::vector<std::pair<Call, std::uint32_t>> expected{
            {Call::PurgeComm, 3}, {Call::EscapeCommFunction, SETRTS}, {Call::SetCommMask, EV_ERR},
            {Call::PurgeComm, 1}, {Call::EscapeCommFunction, CLRDTR}, {Call::CloseHandle, 0},
        };
        const auto calls = dmx->calls();
        QCOMPARE(calls.size(), expected.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            QCOMPARE(calls[i].call, expected[i].first);
            QCOMPARE(calls[i].argument, expected[i].second);
        }
        QCOMPARE(dmx->callCount(Call::PurgeComm), 2u);
        QCOMPARE(dmx->callCount(Call::PurgeComm, PURGE_TXABORT), 1u);
        unregisterAllBackends();
    }

    void realTimeFramesAreExact_data()
    {
        QTest::addColumn<int>("slots");
        QTest::newRow("512 slots") << 512;
        QTest::newRow("100 slots") << 100;
    }

    void realTimeFramesAreExact()
    {
        QFETCH(int, slots);
        OpenInterface line;
        QVERIFY(line.open(Mode::RealTime, slots));
        QVERIFY(escapeCommFunction(line.handle, SETRTS));
        QVERIFY(purgeComm(line.handle, PURGE_TXABORT | PURGE_RXABORT));

        std::optional<std::uint64_t> previous;
        int frames = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            const auto got = readLikeReceiver(line.handle);
            QVERIFY(got.waited);
            if ((got.errors & (CE_BREAK | CE_FRAME)) == 0) continue;  // the receiver skips it too
            const auto k = patternFrameNumber(got.bytes, slots);
            QVERIFY2(k, drivertest::hex(got.bytes).constData());
            const std::uint64_t frame = latestFrameNumbered(*line.dmx, *k);
            if (previous) QVERIFY2(frame > *previous, "a frame read twice, or an older one after a newer");
            previous = frame;
            ++frames;
            purgeComm(line.handle, PURGE_TXABORT);
        }
        QVERIFY(frames > 1);
    }
};

QTEST_GUILESS_MAIN(TestVirtualDmx)
#include "test_virtual_dmx.moc"
