// The driver layer's handles and device list: calls on unknown or closed
// handles fail cleanly, handles are never reused, a close wakes a blocked
// waiter or reader, the list follows the backends' order.
#include <QTest>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "driver_test_support.h"

using namespace d2xx;
using drivertest::BlockingCall;

namespace {

// A backend that lists fixed descriptions and opens none of them.
class ListOnlyBackend : public Backend {
public:
    explicit ListOnlyBackend(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> descriptions() override { return names_; }
    std::unique_ptr<Device> open(const std::string&, std::string& why) override
    {
        why = "list-only backend";
        return nullptr;
    }

private:
    std::vector<std::string> names_;
};

using HandleCall = std::function<bool(Handle)>;

}  // namespace

Q_DECLARE_METATYPE(HandleCall)

class TestDriverHandles : public QObject {
    Q_OBJECT

    std::shared_ptr<VirtualDmxInterface> dmx_;

    Handle openStepped()
    {
        dmx_ = VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 24);
        registerBackend(dmx_->backend());
        return drivertest::openVirtual();
    }

private Q_SLOTS:
    void cleanup()
    {
        unregisterAllBackends();
        dmx_.reset();
    }

    void callsOnDeadHandlesFail_data()
    {
        QTest::addColumn<HandleCall>("call");
        // Every call answers a dead handle with a failure and leaves its
        // outputs empty.
        QTest::newRow("getCommState") << HandleCall([](Handle h) {
            DCB dcb;
            return getCommState(h, &dcb);
        });
        QTest::newRow("setCommState") << HandleCall([](Handle h) {
            const DCB dcb = drivertest::dmxLineState();
            return setCommState(h, &dcb);
        });
        QTest::newRow("purgeComm") << HandleCall([](Handle h) { return purgeComm(h, PURGE_TXABORT | PURGE_RXABORT); });
        QTest::newRow("escapeCommFunction") << HandleCall([](Handle h) { return escapeCommFunction(h, SETRTS); });
        QTest::newRow("setCommTimeouts") << HandleCall([](Handle h) {
            const COMMTIMEOUTS t{0, 0, 1000, 0, 200};
            return setCommTimeouts(h, &t);
        });
        QTest::newRow("setCommMask") << HandleCall([](Handle h) { return setCommMask(h, EV_ERR); });
        QTest::newRow("waitCommEvent") << HandleCall([](Handle h) {
            std::uint32_t event = 0xDEAD;
            const bool ok = waitCommEvent(h, &event, nullptr);
            return ok || event != 0;
        });
        QTest::newRow("clearCommError") << HandleCall([](Handle h) {
            std::uint32_t errors = 0xDEAD;
            const bool ok = clearCommError(h, &errors, nullptr);
            return ok || errors != 0;
        });
        QTest::newRow("getQueueStatus") << HandleCall([](Handle h) {
            std::uint32_t count = 0;
            return getQueueStatus(h, &count) != INVALID_HANDLE;
        });
        QTest::newRow("readFile") << HandleCall([](Handle h) {
            std::array<std::uint8_t, 8> buffer{};
            std::uint32_t read = 0xDEAD;
            const bool ok = readFile(h, buffer.data(), 8, &read, nullptr);
            return ok || read != 0;
        });
        QTest::newRow("closeHandle") << HandleCall([](Handle h) { return closeHandle(h); });
    }

    void callsOnDeadHandlesFail()
    {
        QFETCH(HandleCall, call);
        QVERIFY2(!call(0), "handle 0");
        QVERIFY2(!call(12345), "never opened");
        QVERIFY2(!call(INVALID_HANDLE_VALUE), "INVALID_HANDLE_VALUE");

        const Handle h = openStepped();
        QVERIFY(h != INVALID_HANDLE_VALUE);
        QVERIFY(closeHandle(h));
        QVERIFY2(!call(h), "closed");

        // Open again: the old handle stays dead although the same interface
        // is open under a new one.
        const Handle again = drivertest::openVirtual();
        QVERIFY(again != INVALID_HANDLE_VALUE);
        QVERIFY2(!call(h), "closed, interface open again");
        QVERIFY(closeHandle(again));
    }

    void handlesAreNeverReused()
    {
        const Handle first = openStepped();
        QVERIFY(closeHandle(first));
        std::vector<Handle> seen{first};
        for (int i = 0; i < 5; ++i) {
            const Handle h = drivertest::openVirtual();
            QVERIFY(h != INVALID_HANDLE_VALUE);
            QVERIFY(std::find(seen.begin(), seen.end(), h) == seen.end());
            seen.push_back(h);
            QVERIFY(closeHandle(h));
        }
    }

    void closeWakesBlockedCall_data()
    {
        QTest::addColumn<bool>("inRead");
        QTest::newRow("waitCommEvent") << false;
        QTest::newRow("readFile, no read time-out") << true;
    }

    void closeWakesBlockedCall()
    {
        QFETCH(bool, inRead);
        const Handle h = openStepped();
        QVERIFY(h != INVALID_HANDLE_VALUE);
        const COMMTIMEOUTS forever{};  // all zero: a read waits until data comes
        QVERIFY(setCommTimeouts(h, &forever));
        QVERIFY(setCommMask(h, EV_ERR));
        const DCB dcb = drivertest::dmxLineState();
        QVERIFY(setCommState(h, &dcb));

        const auto blocked = inRead ? VirtualDmxInterface::Call::ReadFile : VirtualDmxInterface::Call::WaitCommEvent;
        const auto before = dmx_->callCount(blocked);
        BlockingCall call([h, inRead] {
            if (inRead) {
                std::array<std::uint8_t, 513> buffer{};
                std::uint32_t read = 0;
                return readFile(h, buffer.data(), 513, &read, nullptr);
            }
            std::uint32_t event = 0;
            return waitCommEvent(h, &event, nullptr);
        });
        QTRY_VERIFY(dmx_->callCount(blocked) > before);
        QVERIFY(call.staysBlocked());

        std::thread closer([h] { closeHandle(h); });
        closer.join();
        QVERIFY(call.finishes());
        QVERIFY(!call.result());
        QVERIFY(!dmx_->isOpen());
    }

    void listFollowsBackendOrder()
    {
        registerBackend(std::make_shared<ListOnlyBackend>(std::vector<std::string>{"first A", "first B"}));
        registerBackend(std::make_shared<ListOnlyBackend>(std::vector<std::string>{"second A"}));
        const std::array<const char*, 3> expected{"first A", "first B", "second A"};
        for (std::uint32_t i = 0; i < expected.size(); ++i) {
            char description[DESCRIPTION_SIZE];
            std::memset(description, 'x', sizeof description);
            QCOMPARE(listDevices(i, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
            QCOMPARE(QByteArray(description), QByteArray(expected[i]));
        }

        char description[DESCRIPTION_SIZE];
        std::memset(description, 'x', sizeof description);
        QVERIFY(listDevices(3, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION) != OK);
        QCOMPARE(description[0], '\0');
        QCOMPARE(drivertest::openByDescription(description), INVALID_HANDLE_VALUE);
        QVERIFY(!lastOpenError().empty());
    }

    void emptyListGivesEmptyDescription()
    {
        char description[DESCRIPTION_SIZE];
        std::memset(description, 'x', sizeof description);
        QVERIFY(listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION) != OK);
        QCOMPARE(description[0], '\0');
        QCOMPARE(drivertest::openByDescription(description), INVALID_HANDLE_VALUE);
    }

    void longDescriptionIsCutToTheBuffer()
    {
        const std::string longName(100, 'n');
        registerBackend(std::make_shared<ListOnlyBackend>(std::vector<std::string>{longName}));
        char description[DESCRIPTION_SIZE + 8];
        std::memset(description, 'x', sizeof description);
        QCOMPARE(listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
        QCOMPARE(std::strlen(description), DESCRIPTION_SIZE - 1);
        QCOMPARE(description[DESCRIPTION_SIZE], 'x');  // nothing written past the 64 bytes
    }

    void busyInterfaceRefusesWithReason()
    {
        const Handle first = openStepped();
        QVERIFY(first != INVALID_HANDLE_VALUE);
        QCOMPARE(drivertest::openVirtual(), INVALID_HANDLE_VALUE);
        QVERIFY2(lastOpenError().find("busy") != std::string::npos, lastOpenError().c_str());
        QVERIFY(closeHandle(first));
        const Handle second = drivertest::openVirtual();
        QVERIFY(second != INVALID_HANDLE_VALUE);
        QVERIFY(lastOpenError().empty());
        QVERIFY(closeHandle(second));
    }
};

QTEST_GUILESS_MAIN(TestDriverHandles)
#include "test_driver_handles.moc"
