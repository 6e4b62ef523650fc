// UUCP lock files (driver/tty/uucp_lock.h): what a lock file's bytes say,
// on hostile contents, and what a take makes of each in a lock directory of
// the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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

}  // namespace
