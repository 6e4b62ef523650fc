// UUCP lock files (driver/tty/uucp_lock.h): what a lock file's bytes say,
// on hostile contents, what a take makes of each in a lock directory of
// the test's own, and two takers of the same lock: every order of their
// steps, and two real processes racing.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "other_process.h"
#include "scratch.h"
#include "uucp_lock.h"

using namespace d2xx;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> binary(std::int32_t value)
{
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

struct ParseCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<pid_t> pid;
};

TEST(LockFilePid, HostileContents)
{
    const std::vector<ParseCase> cases{
        {"the ASCII form", bytesOf("      1234\n"), 1234},
        {"no padding, no newline", bytesOf("1234"), 1234},
        {"a name on the next line", bytesOf("      1234\nminicom\nuser\n"), 1234},
        {"CR LF", bytesOf("1234\r\n"), 1234},
        {"the old binary form", binary(4321), 4321},
        {"the largest PID an int holds", bytesOf("2147483647\n"), 2147483647},
        {"empty", {}, std::nullopt},
        {"blanks only", bytesOf("          \n"), std::nullopt},
        {"a newline only", bytesOf("\n"), std::nullopt},
        {"PID 0", bytesOf("         0\n"), std::nullopt},
        {"binary 0", binary(0), std::nullopt},
        {"negative", bytesOf("     -1234\n"), std::nullopt},
        {"binary negative", binary(-1), std::nullopt},
        {"binary INT_MIN", binary(INT32_MIN), std::nullopt},
        {"past an int", bytesOf("2147483648\n"), std::nullopt},
        {"huge", bytesOf(std::string(40, '9') + "\n"), std::nullopt},
        {"not a number", bytesOf("minicom\n"), std::nullopt},
        {"digits then text", bytesOf("1234abc\n"), std::nullopt},
        {"a sign", bytesOf("+1234\n"), std::nullopt},
        {"a NUL inside", std::vector<std::uint8_t>{'1', '2', 0, '4', '\n'}, std::nullopt},
        {"three binary bytes", std::vector<std::uint8_t>{0xD2, 0x04, 0x00}, std::nullopt},
        {"five binary bytes", std::vector<std::uint8_t>{0xD2, 0x04, 0x00, 0x00, 0x00}, std::nullopt},
        {"longer than a lock file", bytesOf(std::string(200, ' ') + "1234\n"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tty::lockFilePid(c.bytes), c.pid) << c.what;
    EXPECT_EQ(tty::lockFileContent(1234), "      1234\n");
    EXPECT_EQ(tty::lockFilePid(bytesOf(tty::lockFileContent(getpid()))), getpid());
}

class LockDirectory {
public:
    std::string path() const { return root_.string(); }
    fs::path file() const { return root_ / "LCK..ttyUSB0"; }
    void write(const std::vector<std::uint8_t>& bytes) const
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string content() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    scratch::Folder folder_{"dmx2kvn-lock"};
    const fs::path& root_ = folder_.path();
};

struct TakeCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* busy;  // what the refusal says; null: taken
};

// A lock file that names a living process, this one, or no process at all
// keeps the port busy and stays as it was; one of a process that has ended
// is taken over and names us after.
TEST(UucpLock, WhatATakeMakesOfEachLockFile)
{
    ttytest::OtherProcess other;
    ASSERT_TRUE(other.ok());
    const pid_t ended = ttytest::OtherProcess::endedPid();
    ASSERT_GT(ended, 0);
    const std::vector<TakeCase> cases{
        {"a living process", bytesOf(tty::lockFileContent(other.pid())), "held by process"},
        {"a living process, binary", binary(other.pid()), "held by process"},
        {"this process", bytesOf(tty::lockFileContent(getpid())), "held by this program"},
        {"this process, binary", binary(getpid()), "held by this program"},
        {"empty", {}, "names no process"},
        {"not a number", bytesOf("locked\n"), "names no process"},
        {"PID 0", bytesOf("         0\n"), "names no process"},
        {"negative", bytesOf("        -1\n"), "names no process"},
        {"huge", bytesOf(std::string(70000, '7')), "names no process"},
        {"an ended process", bytesOf(tty::lockFileContent(ended)), nullptr},
        {"an ended process, binary", binary(ended), nullptr},
    };
    for (const auto& c : cases) {
        LockDirectory directory;
        directory.write(c.bytes);
        const std::string before = directory.content();
        tty::UucpLock lock;
        std::string why;
        const bool taken = lock.take(directory.path(), "ttyUSB0", why);
        if (c.busy) {
            EXPECT_FALSE(taken) << c.what;
            EXPECT_NE(why.find(std::string("busy: ") + directory.file().string()), std::string::npos) << c.what << ": " << why;
            EXPECT_NE(why.find(c.busy), std::string::npos) << c.what << ": " << why;
            EXPECT_EQ(directory.content(), before) << c.what;
        } else {
            EXPECT_TRUE(taken) << c.what << ": " << why;
            EXPECT_TRUE(lock.held()) << c.what;
            EXPECT_EQ(directory.content(), tty::lockFileContent(getpid())) << c.what;
            lock.release();
            EXPECT_FALSE(fs::exists(directory.file())) << c.what;
        }
    }
    const std::string name = std::string(" (") + "sleep" + ")";
    LockDirectory directory;
    directory.write(bytesOf(tty::lockFileContent(other.pid())));
    tty::UucpLock lock;
    std::string why;
    EXPECT_FALSE(lock.take(directory.path(), "ttyUSB0", why));
    EXPECT_NE(why.find("held by process " + std::to_string(other.pid()) + name), std::string::npos) << why;
}

// Something that is no lock file in its place (a FIFO, which a read would
// wait on for ever): busy, untouched. A lock directory that does not exist
// takes no lock, and the port is free.
TEST(UucpLock, OddLockDirectories)
{
    LockDirectory directory;
    ASSERT_EQ(mkfifo(directory.file().c_str(), 0644), 0);
    tty::UucpLock lock;
    std::string why;
    EXPECT_FALSE(lock.take(directory.path(), "ttyUSB0", why));
    EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
    fs::remove(directory.file());

    EXPECT_TRUE(lock.take(directory.path() + "/missing", "ttyUSB0", why)) << why;
    EXPECT_FALSE(lock.held());

    // A lock file that no longer names us (taken over meanwhile) is not
    // removed when we let go.
    ASSERT_TRUE(lock.take(directory.path(), "ttyUSB0", why)) << why;
    ASSERT_TRUE(lock.held());
    directory.write(bytesOf(tty::lockFileContent(1)));
    lock.release();
    EXPECT_EQ(directory.content(), tty::lockFileContent(1));
}

// Other programs read our lock file to learn who holds the port, so it is
// readable by everyone (0644) even under the strict umask the service runs
// with (UMask=0077), which would make it ours alone.
TEST(UucpLock, OursIsReadableByEveryoneUnderAStrictUmask)
{
    LockDirectory directory;
    const mode_t before = umask(077);
    tty::UucpLock lock;
    std::string why;
    const bool taken = lock.take(directory.path(), "ttyUSB0", why);
    umask(before);
    ASSERT_TRUE(taken) << why;
    ASSERT_TRUE(lock.held());
    struct stat st{};
    ASSERT_EQ(stat(directory.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    lock.release();
}

// Two takers of the same lock, each on a thread of its own, stopped before
// every step of its take (TakeStep) until the schedule lets it go on: one
// order of their steps, played exactly. The takers have PIDs of their own
// (both alive; the stale lock's is not).
class TwoTakers {
public:
    static constexpr pid_t kStale = 100;
    static constexpr std::array<pid_t, 2> kPid{101, 102};

    // Plays the schedule: before each step, the taker it names goes on to its
    // next step (or to its end); past the schedule, or when the one named has
    // ended, the first one still taking. `choices` gets, for each step
    // played, who went and how many could have. `look` is called between
    // steps, while both stand still.
    void play(const std::string& directory, const std::vector<int>& schedule, std::vector<std::pair<int, int>>& choices,
              const std::function<void()>& look)
    {
        std::array<std::thread, 2> threads;
        for (int who = 0; who < 2; ++who)
            threads[who] = std::thread([this, who, &directory] {
                d2xx::tty::LockTaker taker;
                taker.pid = kPid[who];
                taker.alive = [](pid_t pid) { return pid == kPid[0] || pid == kPid[1]; };
                taker.beforeStep = [this, who](d2xx::tty::TakeStep) { park(who); };
                std::string why;
                const bool taken = lock[who].take(directory, "ttyUSB0", why, directory + "/no-proc", taker);
                std::lock_guard guard(mutex_);
                took[who] = taken;
                refusal[who] = why;
                state_[who] = State::Ended;
                changed_.notify_all();
            });
        std::size_t next = 0;
        for (;;) {
            std::unique_lock guard(mutex_);
            changed_.wait(guard, [this] { return state_[0] != State::Running && state_[1] != State::Running; });
            look();
            const int open = (state_[0] == State::Parked) + (state_[1] == State::Parked);
            if (open == 0) break;
            int who = next < schedule.size() ? schedule[next] : 0;
            ++next;
            if (state_[who] != State::Parked) who = 1 - who;
            choices.emplace_back(who, open);
            state_[who] = State::Running;
            changed_.notify_all();
        }
        for (auto& t : threads) t.join();
    }

    std::array<d2xx::tty::UucpLock, 2> lock;
    std::array<bool, 2> took{};
    std::array<std::string, 2> refusal;

private:
    enum class State { Running, Parked, Ended };
    void park(int who)
    {
        std::unique_lock guard(mutex_);
        state_[who] = State::Parked;
        changed_.notify_all();
        changed_.wait(guard, [&] { return state_[who] == State::Running; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<State, 2> state_{State::Running, State::Running};
};

struct RaceCase {
    const char* what;
    std::optional<std::vector<std::uint8_t>> before;  // the lock file at the start; none: no file
};

// Every order of the steps of two takers of one lock, from a stale lock file
// (left by a process that ended) and from none: each is played, and between
// any two steps a taker that has the lock finds its own lock file under the
// name (so no one removed it, and the port is never held without it), at
// most one has it, and at the end one does and no temporary file is left.
TEST(UucpLock, TwoTakersInEveryOrderOfTheirSteps)
{
    const std::vector<RaceCase> cases{
        {"a stale lock", bytesOf(tty::lockFileContent(TwoTakers::kStale))},
        {"a stale lock, binary", binary(TwoTakers::kStale)},
        {"no lock", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<int> schedule;  // empty: the first taker runs first throughout
        int orders = 0;
        for (;;) {
            ++orders;
            LockDirectory directory;
            if (c.before) directory.write(*c.before);
            TwoTakers takers;
            std::vector<std::pair<int, int>> choices;
            std::ostringstream seen;  // the order played and what was wrong with it
            auto order = [&] {
                std::string text;
                for (const auto& [who, open] : choices) text += static_cast<char>('A' + who);
                return text;
            };
            auto look = [&] {
                int holders = 0;
                for (int who = 0; who < 2; ++who) {
                    if (!takers.took[who] || !takers.lock[who].held()) continue;
                    ++holders;
                    const std::string content = directory.content();
                    if (!fs::exists(directory.file()))
                        seen << " after " << order() << ": taker " << static_cast<char>('A' + who)
                             << " has the port but there is no lock file;";
                    else if (content != tty::lockFileContent(TwoTakers::kPid[who]))
                        seen << " after " << order() << ": taker " << static_cast<char>('A' + who)
                             << " has the port but the lock file holds \"" << content << "\";";
                }
                if (holders > 1) seen << " after " << order() << ": both have the port;";
            };
            takers.play(directory.path(), schedule, choices, look);
            const int holders = (takers.took[0] && takers.lock[0].held()) + (takers.took[1] && takers.lock[1].held());
            if (holders != 1)
                seen << " at the end " << holders << " have the port (A: " << takers.refusal[0] << "; B: " << takers.refusal[1]
                     << ");";
            for (const auto& entry : fs::directory_iterator(directory.path()))
                if (entry.path() != directory.file()) seen << " left behind: " << entry.path().filename() << ";";
            EXPECT_EQ(seen.str(), "") << c.what << ", order " << order();
            for (auto& lock : takers.lock) lock.release();
            EXPECT_FALSE(fs::exists(directory.file())) << c.what << ", order " << order();
            if (!seen.str().empty()) break;  // one failing order of a case says enough
            // The next order: the last step where the first taker went while
            // the second could have goes to the second instead.
            auto last = std::find_if(choices.rbegin(), choices.rend(), [](const auto& ch) { return ch.first == 0 && ch.second == 2; });
            if (last == choices.rend()) break;
            const std::size_t at = static_cast<std::size_t>(choices.rend() - last) - 1;
            schedule.clear();
            for (std::size_t i = 0; i < at; ++i) schedule.push_back(choices[i].first);
            schedule.push_back(1);
        }
        EXPECT_GT(orders, 1) << c.what;
    }
}

// Two real processes take the same stale lock at the same moment, many
// times: never both have the port, each that has it finds its own lock file
// there all the while it holds it, and one of the two has it each time.
TEST(UucpLock, TwoProcessesRaceForAStaleLock)
{
    const pid_t ended = ttytest::OtherProcess::endedPid();
    ASSERT_GT(ended, 0);
    struct Shared {
        std::atomic<int> holders;
        std::atomic<int> mostHolders;
        std::atomic<int> lockNotOurs;
        std::atomic<int> taken;
    };
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* shared = new (map) Shared{};
    constexpr int kRounds = 200;
    int roundsWithoutTaker = 0;
    for (int round = 0; round < kRounds; ++round) {
        LockDirectory directory;
        directory.write(bytesOf(tty::lockFileContent(ended)));
        shared->taken = 0;
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::array<pid_t, 2> children{};
        for (auto& child : children) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(start[1]);
                char go;
                if (::read(start[0], &go, 1) < 0) _exit(3);
                tty::UucpLock lock;
                std::string why;
                if (lock.take(directory.path(), "ttyUSB0", why) && lock.held()) {
                    ++shared->taken;
                    const int now = ++shared->holders;
                    int most = shared->mostHolders.load();
                    while (now > most && !shared->mostHolders.compare_exchange_weak(most, now)) {}
                    for (int look = 0; look < 20; ++look) {
                        if (directory.content() != tty::lockFileContent(getpid())) ++shared->lockNotOurs;
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                    --shared->holders;
                    lock.release();
                }
                _exit(0);
            }
        }
        ::close(start[0]);
        ::close(start[1]);  // both go
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (shared->taken == 0) ++roundsWithoutTaker;
        EXPECT_FALSE(fs::exists(directory.file())) << "round " << round;
    }
    EXPECT_EQ(shared->mostHolders.load(), 1) << "two processes had the port at once";
    EXPECT_EQ(shared->lockNotOurs.load(), 0) << "looks at the lock file by its holder that found it not its own";
    EXPECT_EQ(roundsWithoutTaker, 0) << "rounds in which neither took the stale lock";
    munmap(map, sizeof(Shared));
}

}  // namespace
