// The driver layer's handles and device list: calls on unknown or closed
// handles fail cleanly, handles are never reused, a close wakes a blocked
// waiter or reader, the list follows the backends' order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver_steps.h"

using namespace d2xx;
using drivertest::BlockingCall;

namespace {

// A backend that lists fixed descriptions and opens none of them.
class ListOnlyBackend : public Backend {
public:
    explicit ListOnlyBackend(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> descriptions() override { return names_; }
    // Always refuses with a reason, so tests on this backend exercise only the listing, and a name
    // from the list still cannot be opened.
    std::unique_ptr<Device> open(const std::string&, std::string& why) override
    {
        why = "list-only backend";
        return nullptr;
    }

private:
    std::vector<std::string> names_;
};

// Each test starts with no backend registered and leaves none behind.
class DriverHandles : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a test that returns early leaves no backend registered
    // for the next one. In a test that never called openStepped, dmx_ is null and the reset does
    // nothing.
    void TearDown() override
    {
        unregisterAllBackends();
        dmx_.reset();
    }

    // Meant to be called once per test: a second call would register another backend and replace
    // the interface that dmx_ points to. The backend stays registered when the handle is closed,
    // so later opens go through drivertest::openVirtual alone.
    Handle openStepped()
    {
        dmx_ = VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 24);
        registerBackend(dmx_->backend());
        return drivertest::openVirtual();
    }

    std::shared_ptr<VirtualDmxInterface> dmx_;
};

// A driver call made on a handle; true when it reports success or fills in
// an output.
struct HandleCall {
    const char* name;
    // True means anything but a clean failure, so a test on a dead handle expects false.
    std::function<bool(Handle)> call;
    // GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const HandleCall& c, std::ostream* os) { *os << c.name; }
};

// A case's name in the test list: its row's name.
template <class Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest accepts only letters, digits and underscores here, and the names must be unique
    // within a suite, so the rows' names have to keep to that.
    return info.param.name;
}

// Every call answers a dead handle with a failure and leaves its outputs
// empty.
std::vector<HandleCall> everyHandleCall()
{
    return {
        {"getCommState",
         [](Handle h) {
             DCB dcb;
             return getCommState(h, &dcb);
         }},
        {"setCommState",
         [](Handle h) {
             const DCB dcb = drivertest::dmxLineState();
             return setCommState(h, &dcb);
         }},
        {"purgeComm", [](Handle h) { return purgeComm(h, PURGE_TXABORT | PURGE_RXABORT); }},
        {"escapeCommFunction", [](Handle h) { return escapeCommFunction(h, SETRTS); }},
        {"setCommTimeouts",
         [](Handle h) {
             const COMMTIMEOUTS t{0, 0, 1000, 0, 200};
             return setCommTimeouts(h, &t);
         }},
        {"setCommMask", [](Handle h) { return setCommMask(h, EV_ERR); }},
        {"waitCommEvent",
         [](Handle h) {
             // A marker no failed call may leave behind: if the wait returns false but does not
             // write the output, event is still 0xDEAD, the lambda returns true and the test
             // fails. Only false together with a zeroed event passes.
             std::uint32_t event = 0xDEAD;
             const bool ok = waitCommEvent(h, &event, nullptr);
             return ok || event != 0;
         }},
        {"clearCommError",
         [](Handle h) {
             std::uint32_t errors = 0xDEAD;
             const bool ok = clearCommError(h, &errors, nullptr);
             return ok || errors != 0;
         }},
        {"getQueueStatus",
         [](Handle h) {
             std::uint32_t count = 0;
             // This call returns a status, not a bool. Only INVALID_HANDLE counts as the expected
             // failure; any other status, even another error, makes the lambda return true.
             return getQueueStatus(h, &count) != INVALID_HANDLE;
         }},
        {"readFile",
         [](Handle h) {
             std::array<std::uint8_t, 8> buffer{};
             std::uint32_t read = 0xDEAD;
             const bool ok = readFile(h, buffer.data(), 8, &read, nullptr);
             return ok || read != 0;
         }},
        {"closeHandle", [](Handle h) { return closeHandle(h); }},
    };
}

class CallOnDeadHandle : public DriverHandles, public ::testing::WithParamInterface<HandleCall> {};

TEST_P(CallOnDeadHandle, Fails)
{
    const auto& call = GetParam().call;
    // These three run before any backend is registered, so the refusal must come from the handle
    // alone.
    EXPECT_FALSE(call(0)) << "handle 0";
    EXPECT_FALSE(call(12345)) << "never opened";
    EXPECT_FALSE(call(INVALID_HANDLE_VALUE)) << "INVALID_HANDLE_VALUE";

    const Handle h = openStepped();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // For the closeHandle row this is the first close, which makes the call below a second close
    // of the same handle, and that must report failure.
    ASSERT_TRUE(closeHandle(h));
    EXPECT_FALSE(call(h)) << "closed";

    // Open again: the old handle stays dead although the same interface
    // is open under a new one.
    const Handle again = drivertest::openVirtual();
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(call(h)) << "closed, interface open again";
    // Succeeds only if the call on the old handle left the new one open; in the closeHandle row
    // this shows that the stale close did not hit the interface's new handle.
    EXPECT_TRUE(closeHandle(again));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, CallOnDeadHandle, ::testing::ValuesIn(everyHandleCall()), nameOf<HandleCall>);

// Each handle is closed before the next open, the moment when a freed value would be easiest to
// hand out again. Every new handle is compared with all earlier ones, not just the last.
TEST_F(DriverHandles, HandlesAreNeverReused)
{
    const Handle first = openStepped();
    ASSERT_TRUE(closeHandle(first));
    std::vector<Handle> seen{first};
    for (int i = 0; i < 5; ++i) {
        // The first open was number 1, so i = 0 is reported as open number 2.
        SCOPED_TRACE("open number " + std::to_string(i + 2));
        const Handle h = drivertest::openVirtual();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(std::find(seen.begin(), seen.end(), h) == seen.end()) << "handle " << h << " given out again";
        seen.push_back(h);
        ASSERT_TRUE(closeHandle(h));
    }
}

// The call left blocked when the handle is closed from another thread.
struct BlockedCall {
    const char* name;
    bool inRead;
    friend void PrintTo(const BlockedCall& c, std::ostream* os) { *os << c.name; }
};

class CloseWakes : public DriverHandles, public ::testing::WithParamInterface<BlockedCall> {};

// The close is only tested if the other thread is really inside the call. So the test waits until
// the interface has counted the call, checks that it stays blocked, and only then closes the
// handle.
TEST_P(CloseWakes, BlockedCall)
{
    const bool inRead = GetParam().inRead;
    const Handle h = openStepped();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const COMMTIMEOUTS forever{};  // all zero: a read waits until data comes
    ASSERT_TRUE(setCommTimeouts(h, &forever));
    ASSERT_TRUE(setCommMask(h, EV_ERR));
    const DCB dcb = drivertest::dmxLineState();
    ASSERT_TRUE(setCommState(h, &dcb));

    const auto blocked = inRead ? VirtualDmxInterface::Call::ReadFile : VirtualDmxInterface::Call::WaitCommEvent;
    // Read before the thread starts. Taken afterwards, it could already include the blocked call,
    // and the wait for a higher count would then run out.
    const auto before = dmx_->callCount(blocked);
    // Captures by value, since the lambda runs on another thread. The read asks for 513 bytes, a
    // full DMX frame: the start code and 512 slots.
    BlockingCall call([h, inRead] {
        if (inRead) {
            std::array<std::uint8_t, 513> buffer{};
            std::uint32_t read = 0;
            return readFile(h, buffer.data(), 513, &read, nullptr);
        }
        std::uint32_t event = 0;
        return waitCommEvent(h, &event, nullptr);
    });
    ASSERT_TRUE(drivertest::waitUntil([&] { return dmx_->callCount(blocked) > before; }))
        << "the call never reached the interface";
    ASSERT_TRUE(call.staysBlocked());

    // The join makes sure closeHandle has returned before the blocked call is checked.
    std::thread closer([h] { closeHandle(h); });
    closer.join();
    ASSERT_TRUE(call.finishes()) << "the close left the call blocked";
    // The woken call must report failure: a read ended by the close may not pass as a successful
    // read of no bytes.
    EXPECT_FALSE(call.result());
    EXPECT_FALSE(dmx_->isOpen());
}

INSTANTIATE_TEST_SUITE_P(WaitOrRead, CloseWakes,
                         ::testing::Values(BlockedCall{"waitCommEvent", false},
                                           BlockedCall{"readFileWithoutReadTimeout", true}),
                         nameOf<BlockedCall>);

// Indexes run on from one backend to the next in order of registration: the first backend fills 0
// and 1, so index 2 is the first entry of the second.
TEST_F(DriverHandles, ListFollowsBackendOrder)
{
    registerBackend(std::make_shared<ListOnlyBackend>(std::vector<std::string>{"first A", "first B"}));
    registerBackend(std::make_shared<ListOnlyBackend>(std::vector<std::string>{"second A"}));
    const std::array<const char*, 3> expected{"first A", "first B", "second A"};
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("index " + std::to_string(i));
        char description[DESCRIPTION_SIZE];
        // Filled with non-zero bytes so that the terminator, or the empty string on failure, must
        // have been written by listDevices and not been there by chance.
        std::memset(description, 'x', sizeof description);
        ASSERT_EQ(listDevices(i, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
        ASSERT_STREQ(description, expected[i]);
    }

    char description[DESCRIPTION_SIZE];
    std::memset(description, 'x', sizeof description);
    // Index 3 is one past the three entries.
    ASSERT_NE(listDevices(3, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
    ASSERT_EQ(description[0], '\0');
    EXPECT_EQ(drivertest::openByDescription(description), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(lastOpenError().empty());
}

// A caller that ignores the status and opens whatever description it was given must still get
// INVALID_HANDLE_VALUE.
TEST_F(DriverHandles, EmptyListGivesEmptyDescription)
{
    char description[DESCRIPTION_SIZE];
    std::memset(description, 'x', sizeof description);
    ASSERT_NE(listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
    ASSERT_EQ(description[0], '\0');
    EXPECT_EQ(drivertest::openByDescription(description), INVALID_HANDLE_VALUE);
}

TEST_F(DriverHandles, LongDescriptionIsCutToTheBuffer)
{
    const std::string longName(100, 'n');
    registerBackend(std::make_shared<ListOnlyBackend>(std::vector<std::string>{longName}));
    // The 8 spare bytes catch a write past the limit inside this array, where the last check can
    // see it. Of the 100 characters, 63 fit in front of the terminator.
    char description[DESCRIPTION_SIZE + 8];
    std::memset(description, 'x', sizeof description);
    ASSERT_EQ(listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
    EXPECT_EQ(std::strlen(description), DESCRIPTION_SIZE - 1);
    EXPECT_EQ(description[DESCRIPTION_SIZE], 'x');  // nothing written past the 64 bytes
}

TEST_F(DriverHandles, BusyInterfaceRefusesWithReason)
{
    const Handle first = openStepped();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_EQ(drivertest::openVirtual(), INVALID_HANDLE_VALUE);
    // Must be read before the next open, since a successful open clears the reason, as the check
    // after the second open shows.
    EXPECT_NE(lastOpenError().find("busy"), std::string::npos) << lastOpenError();
    ASSERT_TRUE(closeHandle(first));
    const Handle second = drivertest::openVirtual();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(lastOpenError().empty()) << lastOpenError();
    EXPECT_TRUE(closeHandle(second));
}

}  // namespace
