// The virtual DMX interface: its pattern frames and line timing, line
// settings, injected faults, unplugging, the call log, and the real-time line.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver_steps.h"
#include "gtest_bytes.h"

using namespace d2xx;
using drivertest::BlockingCall;
using drivertest::OpenInterface;
using drivertest::readLikeReceiver;
using Mode = VirtualDmxInterface::Mode;
using Call = VirtualDmxInterface::Call;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Looks at index 0 alone, so the virtual interface counts as listed only when it comes first. The
// tests here register one backend at a time.
bool listsInterface()
{
    char description[DESCRIPTION_SIZE];
    listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION);
    return std::string(description) == VirtualDmxInterface::kDescription;
}

// The pattern frame k that `frame` is, if it is one exactly: start code 0,
// `slots` slots, slot i = (i + k) mod 256. k is known modulo 256.
std::optional<std::uint8_t> patternFrameNumber(const Bytes& frame, int slots)
{
    // The length is checked before any slot is read, and it is one more than the slots because of
    // the start code.
    if (frame.size() != static_cast<std::size_t>(slots) + 1 || frame[0] != 0) return std::nullopt;
    // Slot 1 holds (1 + k) mod 256, so k is its value less one. A slot 1 of 0 wraps to k = 255,
    // which is right: (1 + 255) mod 256 is 0.
    const auto k = static_cast<std::uint8_t>(frame[1] - 1);
    // k came from slot 1 alone. Comparing the whole frame turns away one that starts as frame k
    // and goes on as another, or that has a damaged slot further on.
    if (frame != drivertest::patternFrame(slots, k)) return std::nullopt;
    return k;
}

// The pattern gives a frame's number modulo 256 only: the full number is
// that of the latest frame with this remainder that has ended by now.
std::uint64_t latestFrameNumbered(const VirtualDmxInterface& dmx, std::uint8_t remainder)
{
    const auto now = std::chrono::steady_clock::now();
    // Frame n ends n frame durations after frame 0, so the whole durations passed since then give
    // the number of the newest frame that has ended.
    const auto sinceFirstEnd = now - dmx.frameEnd(0);
    const auto latest = static_cast<std::uint64_t>(sinceFirstEnd / VirtualDmxInterface::frameDuration(dmx.slots()));
    // Steps back from the newest frame to the nearest number with this remainder. With latest 300
    // and remainder 40, (300 - 40) & 0xFF is 4, giving 296, and 296 mod 256 is 40. The frame must
    // have ended already, or the subtraction could pass below zero and wrap. A frame read 256 or
    // more durations late would be given too high a number.
    return latest - ((latest - remainder) & 0xFF);
}

const char* modeName(Mode mode) { return mode == Mode::Stepped ? "Stepped" : "RealTime"; }

// A case's name in the test list: its row's name.
template <class Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest accepts only letters, digits and underscores in these names and wants them unique
    // within a suite, so the rows' name fields must keep to that.
    return info.param.name;
}

std::string slotsName(const ::testing::TestParamInfo<int>& info)
{
    return std::to_string(info.param) + (info.param == 1 ? "Slot" : "Slots");
}

// Each test leaves no backend registered behind it, even when it fails
// half-way.
class VirtualDmx : public ::testing::Test {
protected:
    void TearDown() override { unregisterAllBackends(); }
};

// The parameter is the number of slots on the line, without the start code.
class SteppedPatternFrames : public VirtualDmx, public ::testing::WithParamInterface<int> {};

TEST_P(SteppedPatternFrames, CarryTheirNumber)
{
    const int slots = GetParam();
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, slots));
    ASSERT_EQ(line.dmx->slots(), slots);
    // The numbers lie on both sides of the wrap at 256: frame 255 has 0 in slot 1, frame 256 has
    // the same bytes as frame 0, and frame 1000 starts with 233, as 1000 mod 256 is 232.
    for (std::uint64_t k : {0ull, 1ull, 2ull, 255ull, 256ull, 1000ull}) {
        SCOPED_TRACE("frame " + std::to_string(k));
        line.dmx->sendPatternFrame(k);
        const auto got = readLikeReceiver(line.handle);
        ASSERT_EQ(got.count, std::uint32_t(slots + 1));
        ASSERT_EQ(got.bytes.size(), std::size_t(slots + 1)) << drivertest::hex(got.bytes);
        ASSERT_EQ(got.bytes[0], std::uint8_t{0});
        // The formula is written out here instead of calling drivertest::patternFrame, so that the
        // pattern other tests compare against is itself checked against the interface.
        for (int i = 1; i <= slots; ++i)
            ASSERT_EQ(int(got.bytes[static_cast<std::size_t>(i)]), int((i + k) % 256)) << "slot " << i;
    }
    // One for each number in the list above; adding a number there changes this count.
    EXPECT_EQ(line.dmx->framesSent(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SteppedPatternFrames, ::testing::Values(512, 24, 1), slotsName);

TEST_F(VirtualDmx, FrameTiming)
{
    // Durations compared in microseconds.
    // Break 100 us, mark after break 12 us, 513 bytes of 44 us.
    EXPECT_EQ(VirtualDmxInterface::frameDuration(512).count(), 22684);
    // Both lower bounds must hold at each size. Up to 23 slots the minimum of 1204 us decides (23
    // slots take only 100 + 12 + 24 * 44 = 1168 us); from 24 slots, at 1212 us, the bytes alone
    // take longer.
    for (int slots = 1; slots <= 512; ++slots) {
        const auto d = VirtualDmxInterface::frameDuration(slots).count();
        ASSERT_GE(d, 1204) << slots << " slots: shorter than the DMX512 minimum break to break";
        ASSERT_GE(d, 100 + 12 + 44 * (slots + 1)) << slots << " slots";
    }
    // Two bytes need only 100 + 12 + 88 = 200 us on the line, so the rest of the 1204 us is
    // padding up to the minimum.
    EXPECT_EQ(VirtualDmxInterface::frameDuration(1).count(), 1204);
}

// A line setting other than 250000 8N2.
struct WrongLine {
    // The change is applied to a correct DMX line state, so a row names only what it spoils.
    // PrintTo makes GoogleTest show the row's name in place of a dump of its bytes.
    const char* name;
    std::function<void(DCB&)> change;
    friend void PrintTo(const WrongLine& w, std::ostream* os) { *os << w.name; }
};

std::vector<WrongLine> wrongLines()
{
    // All rows but the last alter a single field, which shows that the field matters on its own;
    // 250001 baud shows that the rate has to match exactly. The last row replaces the whole state
    // with a default DCB, the one a newly opened interface has.
    return {
        {"9600Baud", [](DCB& d) { d.BaudRate = 9600; }},
        {"250001Baud", [](DCB& d) { d.BaudRate = 250001; }},
        {"7DataBits", [](DCB& d) { d.ByteSize = 7; }},
        {"EvenParity", [](DCB& d) { d.Parity = 2; }},
        {"1StopBit", [](DCB& d) { d.StopBits = ONESTOPBIT; }},
        {"DriverDefaults", [](DCB& d) { d = DCB{}; }},
    };
}

class WrongLineSettings : public VirtualDmx, public ::testing::WithParamInterface<std::tuple<Mode, WrongLine>> {};

TEST_P(WrongLineSettings, GiveNoFrames)
{
    const auto& [mode, wrong] = GetParam();
    DCB line = drivertest::dmxLineState();
    wrong.change(line);
    OpenInterface dmx;
    ASSERT_TRUE(dmx.open(mode, 24, line));
    ASSERT_FALSE(dmx.dmx->lineCarriesDmx());
    // No byte arrives on such a line, so a read that waits for one can end only by its timeout; a
    // short one keeps the three rounds quick.
    dmx.setReadTimeout(5);
    for (std::uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        // A stepped line sends only when told to, while the real-time line runs by itself.
        if (mode == Mode::Stepped) dmx.dmx->sendPatternFrame(k);
        const auto got = readLikeReceiver(dmx.handle);
        ASSERT_TRUE(got.waited);
        // The receiver is still woken, but by a framing error without a break and with nothing
        // queued. That is how a wrong setting differs from a silent line, where the wait would not
        // end.
        ASSERT_TRUE(got.errors & CE_FRAME) << "errors " << got.errors;
        ASSERT_EQ(got.errors & CE_BREAK, 0u);
        ASSERT_EQ(got.count, 0u);
        ASSERT_TRUE(got.bytes.empty()) << drivertest::hex(got.bytes);
    }
    EXPECT_EQ(dmx.dmx->framesSent(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EitherMode, WrongLineSettings,
                         ::testing::Combine(::testing::Values(Mode::Stepped, Mode::RealTime),
                                            ::testing::ValuesIn(wrongLines())),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, WrongLine>>& info) {
                             // Joins both parts of the pair, as in Stepped_9600Baud, because the
                             // row's name alone would occur once per mode.
                             return std::string(modeName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A driver call the interface can be made to fail; true when it succeeds.
struct FailingCall {
    // The field which selects the call to break and call makes that same call through the driver
    // interface. The two must match in a row, or the test would break one call and try another.
    const char* name;
    Call which;
    std::function<bool(Handle)> call;
    friend void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }
};

// Open and CloseHandle are not in this table, since the test needs a handle that is already open;
// they have tests of their own below.
std::vector<FailingCall> failingCalls()
{
    return {
        {"getCommState", Call::GetCommState,
         [](Handle h) {
             DCB dcb;
             return getCommState(h, &dcb);
         }},
        {"setCommState", Call::SetCommState,
         [](Handle h) {
             const DCB dcb = drivertest::dmxLineState();
             return setCommState(h, &dcb);
         }},
        {"purgeComm", Call::PurgeComm, [](Handle h) { return purgeComm(h, PURGE_TXABORT); }},
        {"escapeCommFunction", Call::EscapeCommFunction, [](Handle h) { return escapeCommFunction(h, SETRTS); }},
        {"setCommTimeouts", Call::SetCommTimeouts,
         [](Handle h) {
             const COMMTIMEOUTS t{0, 0, 1000, 0, 200};
             return setCommTimeouts(h, &t);
         }},
        {"setCommMask", Call::SetCommMask, [](Handle h) { return setCommMask(h, EV_ERR); }},
        {"waitCommEvent", Call::WaitCommEvent,
         [](Handle h) {
             std::uint32_t event = 0;
             return waitCommEvent(h, &event, nullptr);
         }},
        {"clearCommError", Call::ClearCommError,
         [](Handle h) {
             std::uint32_t errors = 0;
             return clearCommError(h, &errors, nullptr);
         }},
        {"getQueueStatus", Call::GetQueueStatus,
         [](Handle h) {
             std::uint32_t count = 0;
             return getQueueStatus(h, &count) == OK;
         }},
        {"readFile", Call::ReadFile,
         [](Handle h) {
             std::array<std::uint8_t, 513> buffer{};
             std::uint32_t read = 0;
             // The buffer is larger than the 25 bytes of a 24-slot frame, so a partly filled one
             // counts as success. A read that reports success but brings no bytes does not.
             return readFile(h, buffer.data(), 513, &read, nullptr) && read > 0;
         }},
    };
}

class FailedCall : public VirtualDmx, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(FailedCall, FailsUntilCleared)
{
    const FailingCall& failing = GetParam();
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));

    line.dmx->failCall(failing.which);
    // With a frame already sent, the failure below cannot come from a lack of data.
    line.dmx->sendPatternFrame(0);
    ASSERT_FALSE(failing.call(line.handle));  // fails at once, even where it would block

    line.dmx->failCall(failing.which, false);
    // A fresh frame gives the calls that wait for an event or for bytes something to return with,
    // whatever became of the first one.
    line.dmx->sendPatternFrame(1);
    EXPECT_TRUE(failing.call(line.handle));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FailedCall, ::testing::ValuesIn(failingCalls()), nameOf<FailingCall>);

TEST_F(VirtualDmx, FailedOpen)
{
    // Built by hand instead of through OpenInterface, because the open itself has to fail here and
    // then succeed on the same interface.
    auto dmx = VirtualDmxInterface::create(Mode::Stepped, 24);
    registerBackend(dmx->backend());
    dmx->failCall(Call::Open);
    ASSERT_EQ(drivertest::openVirtual(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(lastOpenError().empty());
    ASSERT_FALSE(dmx->isOpen());
    dmx->failCall(Call::Open, false);
    const Handle h = drivertest::openVirtual();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(closeHandle(h));
}

TEST_F(VirtualDmx, FailedCloseStillReleasesTheInterface)
{
    // Nobody examines the close result: a close made to fail must not
    // leave the interface busy.
    auto dmx = VirtualDmxInterface::create(Mode::Stepped, 24);
    registerBackend(dmx->backend());
    dmx->failCall(Call::CloseHandle);
    const Handle h = drivertest::openVirtual();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    closeHandle(h);
    EXPECT_EQ(dmx->callCount(Call::CloseHandle), 1u);
    ASSERT_FALSE(dmx->isOpen());
    // A second open succeeds only if the failed close let go of the interface. The fault is still
    // set, so the last close is made to fail as well.
    const Handle again = drivertest::openVirtual();
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    closeHandle(again);
}

// What getQueueStatus is made to answer, and what the caller then sees.
struct ForcedAnswer {
    // An empty count or status leaves that part of the answer as it really is. The two are forced
    // separately: StatusError forces only the status, and the caller still sees the 25 queued
    // bytes.
    const char* name;
    std::optional<std::uint32_t> count;
    std::optional<Status> status;
    std::uint32_t expectedCount;
    Status expectedStatus;
    friend void PrintTo(const ForcedAnswer& f, std::ostream* os) { *os << f.name; }
};

class ForcedQueueStatus : public VirtualDmx, public ::testing::WithParamInterface<ForcedAnswer> {};

TEST_P(ForcedQueueStatus, AnswersAsForcedAndKeepsTheFrame)
{
    const ForcedAnswer& forced = GetParam();
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    line.dmx->forceQueueCount(forced.count);
    line.dmx->forceQueueStatus(forced.status);
    line.dmx->sendPatternFrame(0);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(line.handle, &event, nullptr));
    // A value that no row expects, so a call that left n unwritten would be noticed, even where
    // the status is an error.
    std::uint32_t n = 12345;
    ASSERT_EQ(getQueueStatus(line.handle, &n), forced.expectedStatus);
    ASSERT_EQ(n, forced.expectedCount);

    // Forcing the answer changes nothing queued: the frame is still there.
    line.dmx->forceQueueCount(std::nullopt);
    line.dmx->forceQueueStatus(std::nullopt);
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    EXPECT_EQ(n, 25u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ForcedQueueStatus,
                         ::testing::Values(ForcedAnswer{"AsQueued", std::nullopt, std::nullopt, 25u, OK},
                                           ForcedAnswer{"Count0", 0u, std::nullopt, 0u, OK},
                                           ForcedAnswer{"Count600", 600u, std::nullopt, 600u, OK},
                                           ForcedAnswer{"Count1", 1u, std::nullopt, 1u, OK},
                                           ForcedAnswer{"StatusError", std::nullopt, IO_ERROR, 25u, IO_ERROR}),
                         nameOf<ForcedAnswer>);

TEST_F(VirtualDmx, UnplugAndReplug)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    ASSERT_TRUE(listsInterface());
    const Handle h = line.handle;
    // No frame has been sent, so the wait has nothing to return with. It must be seen to block
    // before the unplug; otherwise the test might only show that a wait begun afterwards fails.
    BlockingCall wait([h] {
        std::uint32_t event = 0;
        return waitCommEvent(h, &event, nullptr);
    });
    ASSERT_TRUE(wait.staysBlocked());

    line.dmx->unplug();
    ASSERT_TRUE(wait.finishes()) << "the unplug left the wait blocked";
    EXPECT_FALSE(wait.result());
    // Not only the pending wait fails: new calls on the old handle must fail too, and return
    // instead of blocking.
    std::uint32_t event = 0;
    EXPECT_FALSE(waitCommEvent(h, &event, nullptr));
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    EXPECT_FALSE(readFile(h, &byte, 1, &got, nullptr));
    EXPECT_FALSE(listsInterface());
    ASSERT_EQ(drivertest::openVirtual(), INVALID_HANDLE_VALUE);

    closeHandle(h);
    line.dmx->replug();
    ASSERT_TRUE(listsInterface());
    line.handle = drivertest::openVirtual();
    ASSERT_NE(line.handle, INVALID_HANDLE_VALUE);
    // A new open starts from the driver's defaults, with which the line carries no DMX, so the
    // line state and the event mask have to be set again before a frame can arrive.
    const DCB dcb = drivertest::dmxLineState();
    ASSERT_TRUE(setCommState(line.handle, &dcb));
    ASSERT_TRUE(setCommMask(line.handle, EV_ERR));
    line.dmx->sendPatternFrame(9);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(line.handle).bytes, drivertest::patternFrame(24, 9));
}

TEST_F(VirtualDmx, Observations)
{
    auto dmx = VirtualDmxInterface::create(Mode::Stepped, 24);
    registerBackend(dmx->backend());
    const Handle h = drivertest::openVirtual();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(dmx->lineState(), DCB{});  // every open starts from the driver's defaults

    DCB dcb = drivertest::dmxLineState();
    // Moves two control fields away from the usual line state, so the comparison below also covers
    // them.
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDtrControl = 1;
    ASSERT_TRUE(setCommState(h, &dcb));
    const COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
    ASSERT_TRUE(setCommTimeouts(h, &timeouts));
    ASSERT_EQ(dmx->lineState(), dcb);
    ASSERT_EQ(dmx->timeouts(), timeouts);

    // Drops the open and the set-up calls from the log, so that the list below starts at the first
    // purge.
    dmx->clearCalls();
    purgeComm(h, PURGE_TXABORT | PURGE_RXABORT);
    escapeCommFunction(h, SETRTS);
    setCommMask(h, EV_ERR);
    purgeComm(h, PURGE_TXABORT);
    escapeCommFunction(h, CLRDTR);
    closeHandle(h);

    // The log keeps the order of the calls and the argument of each: 3 is both purge flags
    // together, 1 is PURGE_TXABORT alone, and a close, which has no argument, is logged with 0.
    const std::vector<std::pair<Call, std::uint32_t>> expected{
        {Call::PurgeComm, 3}, {Call::EscapeCommFunction, SETRTS}, {Call::SetCommMask, EV_ERR},
        {Call::PurgeComm, 1}, {Call::EscapeCommFunction, CLRDTR}, {Call::CloseHandle, 0},
    };
    const auto calls = dmx->calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        ASSERT_EQ(static_cast<int>(calls[i].call), static_cast<int>(expected[i].first));
        ASSERT_EQ(calls[i].argument, expected[i].second);
    }
    EXPECT_EQ(dmx->callCount(Call::PurgeComm), 2u);
    // The argument must match as a whole: the first purge contains this flag too, but its value is
    // 3, so only the second one counts.
    EXPECT_EQ(dmx->callCount(Call::PurgeComm, PURGE_TXABORT), 1u);
}

class RealTimeFrames : public VirtualDmx, public ::testing::WithParamInterface<int> {};

TEST_P(RealTimeFrames, AreExact)
{
    const int slots = GetParam();
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::RealTime, slots));
    ASSERT_TRUE(escapeCommFunction(line.handle, SETRTS));
    ASSERT_TRUE(purgeComm(line.handle, PURGE_TXABORT | PURGE_RXABORT));

    std::optional<std::uint64_t> previous;
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        const auto got = readLikeReceiver(line.handle);
        ASSERT_TRUE(got.waited);
        if ((got.errors & (CE_BREAK | CE_FRAME)) == 0) continue;  // the receiver skips it too
        const auto k = patternFrameNumber(got.bytes, slots);
        ASSERT_TRUE(k.has_value()) << "not a pattern frame: " << drivertest::hex(got.bytes);
        const std::uint64_t frame = latestFrameNumbered(*line.dmx, *k);
        // Frames may be missed, as a slow reader will do, but the numbers must rise strictly. They
        // are compared in full, because the remainder alone falls back to 0 after 255.
        if (previous) {
            ASSERT_GT(frame, *previous) << "a frame read twice, or an older one after a newer";
        }
        previous = frame;
        ++frames;
        purgeComm(line.handle, PURGE_TXABORT);
    }
    // A 512-slot line sends about 44 frames a second and a 100-slot line about 219. Asking for
    // just two leaves room for a loaded machine, yet makes sure that the order was compared at
    // least once.
    EXPECT_GT(frames, 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealTimeFrames, ::testing::Values(512, 100), slotsName);

}  // namespace
