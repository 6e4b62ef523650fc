// Who else has a device node open (driver/device_holders.h), on a fake /proc
// tree and on the real one with another process holding a pseudo-terminal;
// and the process name read from a comm file, on hostile bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_holders.h"
#include "scratch.h"
#include "tty/other_process.h"

using namespace d2xx;
namespace fs = std::filesystem;

namespace {

using scratch::Pty;

// A fake /proc: process folders with fd links and a comm file.
class FakeProc {
public:
    std::string root() const { return root_.string(); }
    void process(const std::string& pid, const std::string& comm, const std::vector<std::string>& links)
    {
        const fs::path dir = root_ / pid;
        fs::create_directories(dir / "fd");
        std::ofstream(dir / "comm", std::ios::binary) << comm;
        int fd = 0;
        for (const auto& target : links) fs::create_symlink(target, dir / "fd" / std::to_string(fd++));
    }

private:
    scratch::Folder folder_{"dmx2kvn-proc"};
    const fs::path& root_ = folder_.path();
};

// The holder is found by the device numbers behind its links, whatever
// else the tree holds; the process asking is left out.
TEST(DeviceHolders, FakeProcTree)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    FakeProc proc;
    proc.process("100", "bash\n", {"/dev/null", "socket:[1234]", "pipe:[99]", "/dev/pts/../null"});
    proc.process("150", "lost\n", {"/dev/nonexistent", "anon_inode:[eventfd]"});
    fs::create_directories(fs::path(proc.root()) / "160");                  // no fd folder: another user's
    proc.process("self", "x\n", {pty.path});                                // not a process
    proc.process("0123x", "x\n", {pty.path});                               // not a PID
    proc.process("99999999999", "x\n", {pty.path});                         // longer than a PID
    proc.process("200", "minicom\n", {"/dev/null", pty.path});
    const auto found = otherHolderOf(pty.rdev, proc.root(), 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(describeHolder(*found), "process 200 (minicom)");

    FakeProc oddName;
    oddName.process("300", "\x1b[31mred\nsecond line", {pty.path});
    const auto odd = otherHolderOf(pty.rdev, oddName.root(), 1);
    ASSERT_TRUE(odd);
    EXPECT_EQ(describeHolder(*odd), "process 300 (?[31mred)");

    FakeProc onlyUs;
    onlyUs.process("200", "minicom\n", {pty.path});
    onlyUs.process("100", "bash\n", {"/dev/null"});
    EXPECT_FALSE(otherHolderOf(pty.rdev, onlyUs.root(), 200)) << "the process asking is not another";
    EXPECT_FALSE(otherHolderOf(pty.rdev, onlyUs.root() + "/missing", 1));
}

// On the real /proc: this process's own opens do not count; another
// process's do, with its name; once it is gone, no one holds the port.
TEST(DeviceHolders, AnotherProcessOnTheRealProc)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    EXPECT_FALSE(otherHolderOf(pty.rdev));
    {
        ttytest::OtherProcess other(pty.path);
        ASSERT_TRUE(other.ok());
        const auto found = otherHolderOf(pty.rdev);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, other.pid());
        EXPECT_EQ(found->name, "sleep");
    }
    EXPECT_FALSE(otherHolderOf(pty.rdev));
}

TEST(ProcessName, HostileCommBytes)
{
    const struct {
        std::string bytes, name;
    } cases[] = {
        {"", ""},
        {"\n", ""},
        {"minicom\n", "minicom"},
        {"minicom", "minicom"},
        {"two\nlines\n", "two"},
        {std::string("a\0b\n", 4), "a?b"},
        {"\x1b[2J\x07", "?[2J?"},
        {"\xc3\xa9t\xc3\xa9", "??t??"},
        {std::string(1000, 'x'), std::string(64, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(processName(c.bytes), c.name) << c.bytes.size() << " bytes";
}

}  // namespace
