// Kernel serial ports (driver/tty/tty_backend.h) through the driver calls
// the receiver makes: the listing on a fake sysfs tree, the refusal of
// adapters that cannot detect breaks, the line settings on a real
// pseudo-terminal, a pseudo-terminal playing a Pro widget opened as
// tty:/dev/pts/N, and the marked stream read from a pipe (a pseudo-terminal
// cannot carry a break).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_steps.h"
#include "gtest_bytes.h"
#include "other_process.h"
#include "pty_pro_widget.h"
#include "scratch.h"
#include "tty_backend.h"
#include "tty_line.h"
#include "uucp_lock.h"

using namespace d2xx;
using drivertest::BlockingCall;
using drivertest::readLikeReceiver;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// A fake /sys in a temporary directory: ports with their driver and, on
// USB, the USB device's serial number and product. Beside it, the lock
// directory the backends made on it use (for UUCP lock files): the tests
// never touch the machine's /var/lock.
class FakeSysfs {
public:
    FakeSysfs() { fs::create_directories(lockDirectory()); }
    std::string root() const { return root_.string(); }
    fs::path lockDirectory() const { return root_ / "lock"; }
    // The lock file of the port at `node` (LCK..NAME, NAME the node's basename).
    fs::path lockFile(const std::string& node) const
    {
        return lockDirectory() / ("LCK.." + fs::path(node).filename().string());
    }
    // A backend on this tree and its lock directory.
    std::shared_ptr<TtyBackend> backend(const std::string& devDirectory = "/dev", tty::OverrunCounter overruns = {}) const
    {
        return std::make_shared<TtyBackend>(root(), devDirectory, std::move(overruns), lockDirectory().string());
    }

    struct Usb {
        std::string path, serial, product;
    };

    // class/tty/<name>, its device and driver; returns the class directory.
    fs::path port(const std::string& name, const std::string& driver, const std::optional<Usb>& usb = {})
    {
        fs::path device;
        if (usb) {
            const fs::path usbDevice = root_ / "devices" / "usb1" / usb->path;
            fs::create_directories(usbDevice);
            write(usbDevice / "idVendor", "10c4");
            if (!usb->serial.empty()) write(usbDevice / "serial", usb->serial);
            if (!usb->product.empty()) write(usbDevice / "product", usb->product);
            device = usbDevice / (usb->path + ":1.0") / name;
        } else {
            device = root_ / "devices" / "platform" / (name + "-device");
        }
        fs::create_directories(device);
        if (!driver.empty()) {
            const fs::path driverDirectory = root_ / "bus" / "drivers" / driver;
            fs::create_directories(driverDirectory);
            fs::create_directory_symlink(driverDirectory, device / "driver");
        }
        const fs::path classDirectory = root_ / "class" / "tty" / name;
        fs::create_directories(classDirectory);
        fs::create_directory_symlink(device, classDirectory / "device");
        return classDirectory;
    }
    // A UART's port as the serial core shows it since Linux 6.5: the tty's
    // device is a "port" device under a "ctrl" device under the UART's.
    void serialCorePort(const std::string& name, const std::string& uartDriver)
    {
        const fs::path uart = root_ / "devices" / (name + "-uart");
        const fs::path ctrl = uart / (name + "-ctrl");
        const fs::path portDevice = ctrl / (name + "-port");
        fs::create_directories(portDevice);
        const std::pair<fs::path, std::string> bound[] = {{uart, uartDriver}, {ctrl, "ctrl"}, {portDevice, "port"}};
        for (const auto& [device, driver] : bound) {
            const fs::path driverDirectory = root_ / "bus" / "drivers" / driver;
            fs::create_directories(driverDirectory);
            fs::create_directory_symlink(driverDirectory, device / "driver");
        }
        const fs::path classDirectory = root_ / "class" / "tty" / name;
        fs::create_directories(classDirectory);
        fs::create_directory_symlink(portDevice, classDirectory / "device");
    }
    // A port behind the character device of `fd` (dev/char/MAJOR:MINOR), as
    // sysfs links the device numbers of real ports.
    fs::path portOfFd(int fd, const std::string& name, const std::string& driver, const std::optional<Usb>& usb = {})
    {
        const fs::path classDirectory = port(name, driver, usb);
        struct stat st{};
        fstat(fd, &st);
        const fs::path devChar = root_ / "dev" / "char";
        fs::create_directories(devChar);
        fs::create_directory_symlink(classDirectory,
                                     devChar / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))));
        return classDirectory;
    }
    // The adapter is gone: its port's class entry, the device numbers
    // linked to it and its USB device leave sysfs, as on an unplug.
    void unplug(const std::string& name, const std::optional<Usb>& usb = {})
    {
        const fs::path classDirectory = root_ / "class" / "tty" / name;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ / "dev" / "char", ec))
            if (fs::read_symlink(entry.path(), ec) == classDirectory) fs::remove(entry.path(), ec);
        fs::remove_all(classDirectory, ec);
        if (usb) fs::remove_all(root_ / "devices" / "usb1" / usb->path, ec);
    }
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

private:
    scratch::Folder folder_{"dmx2kvn-sysfs"};
    const fs::path& root_ = folder_.path();
};

std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The port's overrun count, as a test raises it: the kernel counts lost
// bytes before the bytes after the gap reach the tty layer.
struct FakeOverruns {
    std::shared_ptr<std::atomic<std::uint64_t>> lost = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Looks to come before the count grows by itself; -1: never.
    std::shared_ptr<std::atomic<int>> growIn = std::make_shared<std::atomic<int>>(-1);
    // The reader looks once when the port opens, then before and after it
    // hands on each read's chunk: an odd count means between reads.
    std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);
    tty::OverrunCounter counter() const
    {
        return [lost = lost, growIn = growIn, looks = looks](int) {
            looks->fetch_add(1);
            if (growIn->load() >= 0 && growIn->fetch_sub(1) == 0) lost->fetch_add(1);
            return std::optional<std::uint64_t>(lost->load());
        };
    }
    void raise() const { lost->fetch_add(1); }
    // The reader looks before and after it hands on each read's chunk: with
    // 1, the loss shows after the next chunk was handed on, as when the
    // kernel counts it while that chunk is being parsed.
    void raiseAtLook(int looksFromNow) const { growIn->store(looksFromNow); }
};

// The backend alone in the registry, an interface selected as --device does,
// then opened and set up the way a Connect and the receiver do.
struct SelectedPort {
    Handle handle = INVALID_HANDLE_VALUE;
    std::string error;

    SelectedPort(const FakeSysfs& sysfs, const std::string& selector, tty::OverrunCounter overruns = {})
    {
        unregisterAllBackends();
        registerBackend(sysfs.backend("/dev", std::move(overruns)));
        const auto selection = Selection::parse(selector, error);
        if (!selection) return;
        char description[DESCRIPTION_SIZE] = {};
        if (listDevices(*selection, 0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION) != OK) {
            error = "not listed";
            return;
        }
        handle = drivertest::openByDescription(description, *selection);
        if (handle == INVALID_HANDLE_VALUE) {
            error = lastOpenError();
            return;
        }
        const DCB line = drivertest::dmxLineState();
        const COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
        if (!setCommState(handle, &line) || !setCommTimeouts(handle, &timeouts) || !setCommMask(handle, EV_ERR))
            error = "the line set-up failed";
    }
    ~SelectedPort()
    {
        closeHandle(handle);
        unregisterAllBackends();
    }
    bool ok() const { return handle != INVALID_HANDLE_VALUE && error.empty(); }
};

// --- Listing ----------------------------------------------------------------

// Listed: the drivers known to carry DMX (cdc_acm first, for Pro widgets;
// then cp210x and the PL011), and the adapters that cannot detect breaks,
// as such. Any other port (a laptop's UART, an unknown USB serial driver)
// is left out, so that Connect's first interface is never one of them.
TEST(TtyListing, OrderAndSkipRulesOnAFakeTree)
{
    FakeSysfs sysfs;
    sysfs.port("ttyUSB10", "cp210x", FakeSysfs::Usb{"1-3", "0003", "CP2102 USB to UART Bridge Controller"});
    sysfs.port("ttyUSB1", "cp210x", FakeSysfs::Usb{"1-2", "0001", "CP2102 USB to UART Bridge Controller"});
    sysfs.port("ttyUSB0", "ftdi_sio", FakeSysfs::Usb{"1-1", "A50285BI", "FT232R USB UART"});  // the FTDI backend's
    sysfs.port("ttyUSB2", "ch341", FakeSysfs::Usb{"1-4", "", "USB Serial"});
    sysfs.port("ttyUSB3", "pl2303", FakeSysfs::Usb{"1-5", "", ""});
    sysfs.port("ttyUSB4", "usb_serial_generic", FakeSysfs::Usb{"1-6", "", "Modem"});
    sysfs.port("ttyACM1", "cdc_acm", FakeSysfs::Usb{"2-1", "6A0XXXX1", "ultraDMX Micro"});
    sysfs.port("ttyACM0", "cdc_acm", FakeSysfs::Usb{"2-2", "EN123456", "DMX USB PRO"});
    sysfs.port("ttyAMA0", "uart-pl011");
    sysfs.port("ttyAMA2", "uart-pl011");  // the kernel's console
    fs::create_directories(fs::path(sysfs.root()) / "class" / "tty" / "console");
    FakeSysfs::write(fs::path(sysfs.root()) / "class" / "tty" / "console" / "active", "tty0 ttyAMA2");
    // Linux 6.5 on: the tty's device is the serial core's port, under its ctrl.
    sysfs.serialCorePort("ttyAMA1", "uart-pl011");  // listed
    sysfs.serialCorePort("ttyS4", "serial");        // a laptop's UART
    sysfs.serialCorePort("ttyS5", "serial8250");    // the 8250 driver's placeholder
    sysfs.port("ttyS0", "serial8250");
    sysfs.port("ttyS1", "serial");
    sysfs.port("ttyS3", "dw-apb-uart");
    sysfs.port("tty0", "");  // a virtual console: no device driver
    sysfs.port("ttyprintk", "");

    const auto backend = sysfs.backend();
    const auto listed = backend->interfaces();
    std::vector<std::string> nodes;
    for (const auto& info : listed) nodes.push_back(info.node);
    EXPECT_EQ(nodes, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyAMA0", "/dev/ttyAMA1",
                                               "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB10"}));
    ASSERT_EQ(listed.size(), 8u);
    EXPECT_EQ(listed[0].kind, "tty cdc_acm (Pro widget?)");
    EXPECT_EQ(listed[0].description, "DMX USB PRO (ttyACM0)");
    EXPECT_EQ(listed[0].serial, "EN123456");
    EXPECT_EQ(listed[0].busPath, "2-2");
    EXPECT_EQ(listed[2].kind, "tty uart-pl011");
    EXPECT_EQ(listed[2].description, "ttyAMA0");
    EXPECT_TRUE(listed[2].serial.empty() && listed[2].busPath.empty());
    EXPECT_EQ(listed[3].kind, "tty uart-pl011");
    EXPECT_EQ(listed[4].kind, "tty cp210x");
    EXPECT_EQ(listed[4].busPath, "1-2");
    EXPECT_EQ(listed[4].description, "CP2102 USB to UART Bridge Controller (ttyUSB1)");
    for (const std::size_t cannot : {5u, 6u}) {  // ch341, pl2303
        EXPECT_FALSE(listed[cannot].canOpen) << listed[cannot].node;
        EXPECT_EQ(listed[cannot].whyNot, "this adapter cannot detect DMX breaks");
    }
    for (const std::size_t can : {0u, 1u, 2u, 3u, 4u, 7u}) EXPECT_TRUE(listed[can].canOpen) << listed[can].node;
}

// A port left out of the list is still reached by its path, on any driver.
TEST(TtyListing, AnUnlistedPortIsReachedByItsPath)
{
    ttytest::PtyProWidget silent(false);
    ASSERT_TRUE(silent.ok());
    FakeSysfs sysfs;
    sysfs.portOfFd(silent.slaveFd(), "ttyS1", "serial");
    const auto backend = sysfs.backend();
    EXPECT_TRUE(backend->interfaces().empty());
    SelectedPort port(sysfs, "tty:" + silent.slavePath());
    ASSERT_TRUE(port.ok()) << port.error;
    EXPECT_EQ(tty::readLineSettings(silent.slaveFd())->inputSpeed, 250000u);
}

// --- Refusal ----------------------------------------------------------------

class RefusedDriver : public ::testing::TestWithParam<const char*> {};

// Chosen by path, a port on a driver that never reports breaks is refused
// with the reason, and nothing is written to it (no probe).
TEST_P(RefusedDriver, IsRefusedAtOpenWithTheReason)
{
    ttytest::PtyProWidget widget;
    ASSERT_TRUE(widget.ok());
    FakeSysfs sysfs;
    sysfs.portOfFd(widget.slaveFd(), "ttyUSB7", GetParam());
    SelectedPort port(sysfs, "tty:" + widget.slavePath());
    EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(port.error.find("this adapter cannot detect DMX breaks"), std::string::npos) << port.error;
    EXPECT_EQ(widget.probesAnswered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RefusedDriver, ::testing::Values("ch341", "pl2303"));

// --- Taking a port and giving it back ------------------------------------------

// A bare pseudo-terminal: the port is its slave side, which this process
// keeps open to read the port's settings; nothing reads the master side
// but the test, so every byte written to the port stays there to be seen.
struct BarePty {
    int master = -1, slave = -1;
    std::string path;
    BarePty()
    {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~BarePty()
    {
        closeSlave();
        hangUp();
    }
    bool ok() const { return master >= 0 && !path.empty(); }
    // Bytes written to the port, waiting a little for them: none when nothing was written.
    std::size_t bytesWritten() const
    {
        pollfd in{master, POLLIN, 0};
        if (::poll(&in, 1, 200) <= 0) return 0;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    void closeSlave()
    {
        if (slave >= 0) ::close(slave);
        slave = -1;
    }
    // The port hangs up, as when unplugged.
    void hangUp()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

std::array<std::uint8_t, 64> rawLine(int fd)
{
    const auto saved = tty::saveLine(fd);
    return saved ? saved->raw : std::array<std::uint8_t, 64>{};
}

std::string fileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Who holds the port besides us.
enum class HeldBy {
    UucpLockFile,       // a living process's LCK..NAME, as minicom or a lighting program makes it
    ExclusiveMode,      // TIOCEXCL, set by another open (root's open passes it)
    Flock,              // an exclusive flock on another open
    OpenInAnotherProcess,  // no lock at all: another process simply has it open
};

class HeldPort : public ::testing::TestWithParam<HeldBy> {};

// A port someone else holds is busy, says who, and is left exactly as it
// was: not one byte written (no probe), its settings unchanged, no lock
// file of ours left behind. So for a Connect and for --list-devices' probe.
TEST_P(HeldPort, IsBusyAndLeftUntouched)
{
    BarePty pty;
    ASSERT_TRUE(pty.ok());
    FakeSysfs sysfs;
    const auto before = rawLine(pty.slave);
    std::unique_ptr<ttytest::OtherProcess> other;  // not optional: GCC 12 warns falsely at -O1
    int secondOpen = -1;
    std::string expected;
    switch (GetParam()) {
    case HeldBy::UucpLockFile:
        other = std::make_unique<ttytest::OtherProcess>();
        ASSERT_TRUE(other->ok());
        std::ofstream(sysfs.lockFile(pty.path)) << tty::lockFileContent(other->pid());
        expected = "busy: " + sysfs.lockFile(pty.path).string() + " held by process " + std::to_string(other->pid()) +
                   " (sleep)";
        break;
    case HeldBy::ExclusiveMode:
        ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
        expected = "busy: another program has it in exclusive mode (TIOCEXCL)";
        break;
    case HeldBy::Flock:
        secondOpen = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(secondOpen, 0);
        ASSERT_EQ(flock(secondOpen, LOCK_EX), 0);
        expected = "busy: another program (or this one) holds its lock (flock)";
        break;
    case HeldBy::OpenInAnotherProcess:
        other = std::make_unique<ttytest::OtherProcess>(pty.path);
        ASSERT_TRUE(other->ok());
        expected = "busy: process " + std::to_string(other->pid()) + " (sleep) has it open";
        break;
    }
    const std::string lockBefore = fileText(sysfs.lockFile(pty.path));

    {
        SelectedPort port(sysfs, "tty:" + pty.path);
        EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
        EXPECT_NE(port.error.find(expected), std::string::npos) << port.error;
    }
    unregisterAllBackends();
    registerBackend(sysfs.backend());
    std::string error;
    auto selection = Selection::parse("tty:" + pty.path, error);
    ASSERT_TRUE(selection) << error;
    const auto probed = selection->probe(false, nullptr);
    unregisterAllBackends();
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_FALSE(probed[0].canOpen);
    EXPECT_NE(probed[0].whyNot.find(expected), std::string::npos) << probed[0].whyNot;

    EXPECT_EQ(pty.bytesWritten(), 0u) << "bytes were written to a port another program holds";
    EXPECT_EQ(rawLine(pty.slave), before) << "the settings of a port another program holds were changed";
    EXPECT_EQ(fileText(sysfs.lockFile(pty.path)), lockBefore) << "the lock file was touched";
    if (GetParam() == HeldBy::ExclusiveMode) ioctl(pty.slave, TIOCNXCL);
    if (secondOpen >= 0) ::close(secondOpen);
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldPort,
                         ::testing::Values(HeldBy::UucpLockFile, HeldBy::ExclusiveMode, HeldBy::Flock,
                                           HeldBy::OpenInAnotherProcess),
                         [](const auto& info) {
                             switch (info.param) {
                             case HeldBy::UucpLockFile: return std::string("UucpLockFile");
                             case HeldBy::ExclusiveMode: return std::string("ExclusiveMode");
                             case HeldBy::Flock: return std::string("Flock");
                             case HeldBy::OpenInAnotherProcess: return std::string("OpenInAnotherProcess");
                             }
                             return std::string("unknown");
                         });

// The lock file of a process that has ended is stale: the port is taken
// and the lock file becomes ours (our PID, ten characters and a newline)
// while we hold the port; another open of ours is then busy. It is gone
// once the port is let go: closed, at the end of a probe, at a hang-up.
TEST(TakingAPort, AStaleLockIsTakenOverAndOursLastsWhileWeHoldThePort)
{
    BarePty pty;
    ASSERT_TRUE(pty.ok());
    FakeSysfs sysfs;
    const fs::path lockFile = sysfs.lockFile(pty.path);
    const pid_t ended = ttytest::OtherProcess::endedPid();
    ASSERT_GT(ended, 0);
    std::ofstream(lockFile) << tty::lockFileContent(ended);
    {
        SelectedPort port(sysfs, "tty:" + pty.path);
        ASSERT_TRUE(port.ok()) << port.error;
        EXPECT_EQ(fileText(lockFile), tty::lockFileContent(getpid()));
        EXPECT_EQ(fileText(lockFile).size(), 11u);
        const auto again = sysfs.backend()->openInterface(*sysfs.backend()->interfaceAtPath(pty.path), port.error);
        EXPECT_FALSE(again);
        EXPECT_NE(port.error.find("busy"), std::string::npos) << port.error;
        EXPECT_EQ(fileText(lockFile), tty::lockFileContent(getpid())) << "a refused open let go of our lock";
    }
    EXPECT_FALSE(fs::exists(lockFile)) << "closed";

    unregisterAllBackends();
    registerBackend(sysfs.backend());
    std::string error;
    auto selection = Selection::parse("tty:" + pty.path, error);
    ASSERT_TRUE(selection) << error;
    ASSERT_EQ(selection->probe(false, nullptr).size(), 1u);
    unregisterAllBackends();
    EXPECT_FALSE(fs::exists(lockFile)) << "probed";

    {
        SelectedPort port(sysfs, "tty:" + pty.path);
        ASSERT_TRUE(port.ok()) << port.error;
        EXPECT_TRUE(fs::exists(lockFile));
        pty.closeSlave();
        pty.hangUp();
        std::uint32_t event = 0;
        ASSERT_TRUE(drivertest::waitUntil([&] { return !waitCommEvent(port.handle, &event, nullptr); }));
        EXPECT_TRUE(drivertest::waitUntil([&] { return !fs::exists(lockFile); })) << "hung up";
    }

    // No lock directory: the port is used without a lock file of ours.
    BarePty second;
    ASSERT_TRUE(second.ok());
    unregisterAllBackends();
    registerBackend(std::make_shared<TtyBackend>(sysfs.root(), "/dev", tty::OverrunCounter{},
                                                 (sysfs.lockDirectory() / "missing").string()));
    selection = Selection::parse("tty:" + second.path, error);
    ASSERT_TRUE(selection) << error;
    const auto probed = selection->probe(false, nullptr);
    unregisterAllBackends();
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_TRUE(probed[0].canOpen) << probed[0].whyNot;
}

// A port probed, or opened and closed, is left with the settings it had.
TEST(TakingAPort, APortProbedOrLetGoKeepsItsSettings)
{
    FakeSysfs sysfs;
    ttytest::PtyProWidget silent(false);
    ASSERT_TRUE(silent.ok());
    const auto silentBefore = tty::readLineSettings(silent.slaveFd());
    unregisterAllBackends();
    registerBackend(sysfs.backend());
    std::string error;
    auto selection = Selection::parse("tty:" + silent.slavePath(), error);
    ASSERT_TRUE(selection) << error;
    ASSERT_EQ(selection->probe(false, nullptr).size(), 1u);
    EXPECT_EQ(tty::readLineSettings(silent.slaveFd()), silentBefore) << "after the probe";
    unregisterAllBackends();
    {
        SelectedPort port(sysfs, "tty:" + silent.slavePath());
        ASSERT_TRUE(port.ok()) << port.error;
        EXPECT_EQ(tty::readLineSettings(silent.slaveFd())->inputSpeed, 250000u);
    }
    EXPECT_EQ(tty::readLineSettings(silent.slaveFd()), silentBefore) << "after the close";
}

// --- Line settings on a pseudo-terminal ---------------------------------------

struct DriverCase {
    const char* driver;  // "" : no sysfs entry, as a pseudo-terminal
    bool checkParity;
};

class MarkedLineSettings : public ::testing::TestWithParam<DriverCase> {};

TEST_P(MarkedLineSettings, AreTheDmxLineWithBreakMarks)
{
    ttytest::PtyProWidget silent(false);
    ASSERT_TRUE(silent.ok());
    FakeSysfs sysfs;
    fs::path classDirectory;
    if (*GetParam().driver) {
        classDirectory = sysfs.portOfFd(silent.slaveFd(), "ttyUSB7", GetParam().driver);
        FakeSysfs::write(classDirectory / "device" / "latency_timer", "16");
    }
    SelectedPort port(sysfs, "tty:" + silent.slavePath());
    ASSERT_TRUE(port.ok()) << port.error;

    const auto s = tty::readLineSettings(silent.slaveFd());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->exactSpeed);
    EXPECT_EQ(s->inputSpeed, 250000u);
    EXPECT_EQ(s->outputSpeed, 250000u);
    EXPECT_EQ(s->dataBits, 8u);
    EXPECT_TRUE(s->twoStopBits);
    EXPECT_FALSE(s->parity);
    EXPECT_TRUE(s->receiverOn && s->ignoreModem);
    EXPECT_FALSE(s->hardwareFlow || s->softwareFlow);
    EXPECT_TRUE(s->markErrors);
    EXPECT_FALSE(s->ignoreBreak);
    EXPECT_FALSE(s->breakInterrupts);
    EXPECT_FALSE(s->stripBit8);
    EXPECT_FALSE(s->ignoreErrors);
    EXPECT_EQ(s->checkParity, GetParam().checkParity);
    EXPECT_FALSE(s->mapsCr || s->canonical || s->echoes || s->signals || s->postProcesses);
    if (std::string(GetParam().driver) == "ftdi_sio") {
        EXPECT_EQ(firstLine(classDirectory / "device" / "latency_timer"), "1");
    }

    // The port is set to what the receiver asks, and refuses what it cannot do.
    DCB dcb{};
    ASSERT_TRUE(getCommState(port.handle, &dcb));
    EXPECT_EQ(dcb, drivertest::dmxLineState());
    DCB slower = dcb;
    slower.BaudRate = 115200;
    slower.StopBits = ONESTOPBIT;
    ASSERT_TRUE(setCommState(port.handle, &slower));
    EXPECT_EQ(tty::readLineSettings(silent.slaveFd())->inputSpeed, 115200u);
    EXPECT_FALSE(tty::readLineSettings(silent.slaveFd())->twoStopBits);
    for (auto refuse : {+[](DCB& d) { d.StopBits = 1; }, +[](DCB& d) { d.BaudRate = 0; },
                        +[](DCB& d) { d.Parity = 3; }, +[](DCB& d) { d.fOutxCtsFlow = 1; }}) {
        DCB bad = drivertest::dmxLineState();
        refuse(bad);
        EXPECT_FALSE(setCommState(port.handle, &bad));
    }
    ASSERT_TRUE(getCommState(port.handle, &dcb));
    EXPECT_EQ(dcb, slower);  // a refused state leaves the last one
}

INSTANTIATE_TEST_SUITE_P(Drivers, MarkedLineSettings,
                         ::testing::Values(DriverCase{"", true}, DriverCase{"cp210x", true},
                                           DriverCase{"uart-pl011", true}, DriverCase{"ftdi_sio", false}),
                         [](const auto& info) {
                             return *info.param.driver ? std::string(info.param.driver) == "uart-pl011"
                                                             ? std::string("pl011")
                                                             : std::string(info.param.driver)
                                                       : std::string("pty");
                         });

TEST(ProLink, IsRaw57600WithoutMarks)
{
    ttytest::PtyProWidget widget(false);
    ASSERT_TRUE(widget.ok());
    std::string why;
    ASSERT_TRUE(tty::setProLink(widget.slaveFd(), why)) << why;
    const auto s = tty::readLineSettings(widget.slaveFd());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->inputSpeed, 57600u);
    EXPECT_EQ(s->dataBits, 8u);
    EXPECT_FALSE(s->twoStopBits || s->parity || s->markErrors || s->checkParity || s->stripBit8);
    EXPECT_FALSE(s->canonical || s->echoes || s->signals || s->postProcesses || s->softwareFlow);
}

// --- A Pro widget on a pseudo-terminal, by path --------------------------------

Bytes frameOf(std::size_t length, std::uint8_t startCode, std::uint8_t seed)
{
    Bytes frame(length);
    frame[0] = startCode;
    for (std::size_t i = 1; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 37);
    if (length > 3) frame[1] = 0xFF, frame[2] = 0x7E, frame[3] = 0xE7;  // bytes the link must pass as they are
    return frame;
}

TEST(ProWidgetOnPty, FramesArriveExactThroughTheReceiversCalls)
{
    ttytest::PtyProWidget widget;
    ASSERT_TRUE(widget.ok());
    FakeSysfs sysfs;  // empty: a pseudo-terminal has no sysfs entry

    // --list-devices --device tty:PATH probes only that one.
    {
        unregisterAllBackends();
        registerBackend(sysfs.backend());
        std::string error;
        auto selection = Selection::parse("tty:" + widget.slavePath(), error);
        ASSERT_TRUE(selection) << error;
        const auto probed = selection->probe(false, nullptr);
        ASSERT_EQ(probed.size(), 1u);
        EXPECT_EQ(probed[0].kind, "Pro widget on tty, firmware 1.44, serial 12345678");
        EXPECT_EQ(probed[0].node, widget.slavePath());
        unregisterAllBackends();
    }

    SelectedPort port(sysfs, "tty:" + widget.slavePath());
    ASSERT_TRUE(port.ok()) << port.error;
    ASSERT_TRUE(drivertest::waitUntil([&] { return widget.sendAlwaysRequested(); }));
    // The receiver's line state and RTS are kept, the widget's link not touched.
    EXPECT_EQ(tty::readLineSettings(widget.slaveFd())->inputSpeed, 57600u);
    EXPECT_TRUE(escapeCommFunction(port.handle, SETRTS));

    for (const Bytes& frame : {frameOf(513, 0x00, 1), frameOf(200, 0x00, 2), frameOf(25, 0x00, 3),
                               frameOf(513, 0xCC, 4), frameOf(1, 0x00, 5)}) {
        widget.sendDmx(frame);
        const auto got = readLikeReceiver(port.handle);
        EXPECT_TRUE(got.waited);
        EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, frame);
    }

    // A packet the widget reports as overrun is dropped; the error reaches
    // the receiver with the next frame.
    widget.sendDmx(frameOf(100, 0x00, 6), 0x02);
    const Bytes next = frameOf(100, 0x00, 7);
    widget.sendDmx(next);
    // The error raises its own event: a pass may wake for it before the
    // next frame is in, and then reads nothing.
    drivertest::ReadFrame got;
    std::uint32_t errors = 0;
    for (int pass = 0; pass < 2 && got.bytes.empty(); ++pass) {
        got = readLikeReceiver(port.handle);
        errors |= got.errors;
    }
    EXPECT_NE(errors & CE_OVERRUN, 0u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, next);

    // Unplugged: the port hangs up, waits fail at once.
    BlockingCall wait([h = port.handle] {
        std::uint32_t event = 0;
        return waitCommEvent(h, &event, nullptr);
    });
    ASSERT_TRUE(wait.staysBlocked());
    widget.hangUp();
    ASSERT_TRUE(wait.finishes());
    EXPECT_FALSE(wait.result());
}

// Whether a device node was opened (inotify IN_OPEN) since the watch began.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watch_(inotify_add_watch(fd_, path.c_str(), IN_OPEN))
    {
    }
    ~OpenWatch() { ::close(fd_); }
    bool ok() const { return fd_ >= 0 && watch_ >= 0; }
    bool opened() const
    {
        alignas(inotify_event) char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
    int watch_;
};

// Serial ports are another program's until named: without --device, a
// CDC-ACM port (an Arduino resets when opened, a printer takes the probe's
// bytes for commands) is listed for --list-devices but never listed as a
// device to connect to, never opened and never probed. Named with tty:, it is.
TEST(TakingAPort, APortIsOpenedOnlyWhenNamed)
{
    ttytest::PtyProWidget widget;
    ASSERT_TRUE(widget.ok());
    FakeSysfs sysfs;
    const fs::path dev = fs::path(sysfs.root()) / "dev";
    fs::create_directories(dev);
    sysfs.portOfFd(widget.slaveFd(), "ttyACM0", "cdc_acm", FakeSysfs::Usb{"2-2", "EN123456", "DMX USB PRO"});
    fs::create_symlink(widget.slavePath(), dev / "ttyACM0");
    OpenWatch opens(widget.slavePath());
    ASSERT_TRUE(opens.ok());

    unregisterAllBackends();
    registerBackend(sysfs.backend(dev.string()));
    char description[DESCRIPTION_SIZE] = {};
    EXPECT_EQ(listDevices(0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), DEVICE_NOT_FOUND);
    EXPECT_EQ(drivertest::openByDescription("DMX USB PRO (ttyACM0)"), INVALID_HANDLE_VALUE);
    const auto listed = Selection{}.probe(false, nullptr);  // --list-devices
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].node, (dev / "ttyACM0").string());
    EXPECT_FALSE(opens.opened()) << "a port nobody named was opened";
    EXPECT_EQ(widget.probesAnswered(), 0);

    std::string error;
    auto selection = Selection::parse("tty:" + (dev / "ttyACM0").string(), error);
    ASSERT_TRUE(selection) << error;
    ASSERT_EQ(selection->probe(false, nullptr).size(), 1u);
    EXPECT_GT(widget.probesAnswered(), 0) << "named, the port is probed";
    unregisterAllBackends();
}

// A pseudo-terminal named with tty: hangs up, and another program's terminal
// gets its number: it is never opened, set, written to or taken
// exclusively; the handle stays gone (the port has no USB identity to tell
// it by).
TEST(TakingAPort, AHungUpPortWithNoUsbIdentityIsNeverOpenedAgain)
{
    FakeSysfs sysfs;
    auto first = std::make_unique<ttytest::PtyProWidget>(false);
    ASSERT_TRUE(first->ok());
    const std::string path = first->slavePath();
    SelectedPort port(sysfs, "tty:" + path);
    ASSERT_TRUE(port.ok()) << port.error;
    first.reset();  // hangs up
    ASSERT_TRUE(drivertest::waitUntil([&] { return interfaceGone(port.handle); }));

    // The next terminals made take the lowest free numbers: one is ours.
    std::vector<std::unique_ptr<ttytest::PtyProWidget>> others;
    ttytest::PtyProWidget* holder = nullptr;
    for (int i = 0; i < 32 && !holder; ++i) {
        others.push_back(std::make_unique<ttytest::PtyProWidget>());
        if (others.back()->slavePath() == path) holder = others.back().get();
    }
    ASSERT_NE(holder, nullptr) << "no new terminal got " << path;
    const auto settings = tty::readLineSettings(holder->slaveFd());
    OpenWatch opens(path);
    ASSERT_TRUE(opens.ok());

    std::this_thread::sleep_for(std::chrono::seconds(4));  // the grace and several looks
    EXPECT_FALSE(opens.opened()) << "another program's terminal was opened";
    EXPECT_EQ(tty::readLineSettings(holder->slaveFd()), settings);
    EXPECT_EQ(holder->probesAnswered(), 0);
    EXPECT_FALSE(holder->sendAlwaysRequested());
    int exclusive = 0;
    EXPECT_EQ(ioctl(holder->slaveFd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_TRUE(interfaceGone(port.handle));
}

// Re-plugging: a Pro widget on ftdi_sio, opened through its
// /dev/serial/by-id link, hangs up (unplugged). While the link names another
// adapter (another USB serial number and port), that one is never opened.
// When it names the same adapter again, under another tty name, the device
// opens it behind the same handle, sets that port's latency timer, asks the
// widget for its packets again, and frames arrive as before.
TEST(ProWidgetOnPty, IsTakenUpAgainWhenItsByIdLinkIsBack)
{
    FakeSysfs sysfs;
    const fs::path dev = fs::path(sysfs.root()) / "dev";
    fs::create_directories(dev / "serial" / "by-id");
    const fs::path link = dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const FakeSysfs::Usb adapter{"1-1", "A50285BI", "FT232R USB UART"};
    auto widget = std::make_unique<ttytest::PtyProWidget>();
    ASSERT_TRUE(widget->ok());
    sysfs.portOfFd(widget->slaveFd(), "ttyUSB0", "ftdi_sio", adapter);
    fs::create_symlink(widget->slavePath(), link);

    unregisterAllBackends();
    registerBackend(sysfs.backend(dev.string()));
    std::string error;
    auto selection = Selection::parse("tty:" + link.string(), error);
    ASSERT_TRUE(selection) << error;
    char description[DESCRIPTION_SIZE] = {};
    ASSERT_EQ(listDevices(*selection, 0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
    const Handle h = drivertest::openByDescription(description, *selection);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << lastOpenError();
    const COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
    ASSERT_TRUE(setCommTimeouts(h, &timeouts) && setCommMask(h, EV_ERR));
    ASSERT_TRUE(drivertest::waitUntil([&] { return widget->sendAlwaysRequested(); }));
    const Bytes before = frameOf(100, 0x00, 1);
    widget->sendDmx(before);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(h).bytes, before);

    widget->hangUp();
    std::uint32_t event = 0;
    ASSERT_TRUE(drivertest::waitUntil([&] { return !waitCommEvent(h, &event, nullptr); }));

    ttytest::PtyProWidget stranger;
    ASSERT_TRUE(stranger.ok());
    sysfs.portOfFd(stranger.slaveFd(), "ttyUSB1", "ftdi_sio", FakeSysfs::Usb{"1-2", "B0000001", "FT232R USB UART"});
    OpenWatch strangerOpens(stranger.slavePath());
    ASSERT_TRUE(strangerOpens.ok());
    fs::remove(link);
    fs::create_symlink(stranger.slavePath(), link);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // about four looks for the port
    EXPECT_FALSE(strangerOpens.opened()) << "another adapter was opened";
    EXPECT_FALSE(stranger.sendAlwaysRequested());

    auto back = std::make_unique<ttytest::PtyProWidget>();
    ASSERT_TRUE(back->ok());
    const fs::path backPort = sysfs.portOfFd(back->slaveFd(), "ttyUSB2", "ftdi_sio", adapter);
    FakeSysfs::write(backPort / "device" / "latency_timer", "16");
    fs::remove(link);
    fs::create_symlink(back->slavePath(), link);
    ASSERT_TRUE(drivertest::waitUntil([&] { return back->sendAlwaysRequested(); }));
    // The widget hears "send always" just before the port is usable again.
    ASSERT_TRUE(drivertest::waitUntil([&] { return !interfaceGone(h); }));
    EXPECT_EQ(firstLine(backPort / "device" / "latency_timer"), "1");
    const Bytes after = frameOf(200, 0x00, 2);
    back->sendDmx(after);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(h).bytes, after);
    EXPECT_TRUE(closeHandle(h));
    unregisterAllBackends();
}

// What a tty: path stands for once its port is lost, past the backend's
// grace, with the supervisor looking every 50 ms. A kernel name and a
// by-id link stand for the adapter that had them: another adapter that
// gets the name is never opened, probed or set, however many looks pass,
// and the adapter itself is taken back under whatever name the kernel
// gives it next. A by-path link stands for the socket: a spare plugged
// into it is taken.
struct StandingCase {
    const char* name;
    const char* link;  // under dev/; empty: the kernel name itself
    FakeSysfs::Usb newcomer;
    bool newcomerIsTaken;
};

void PrintTo(const StandingCase& c, std::ostream* os) { *os << c.name; }

class TtyStandingAfterLoss : public ::testing::TestWithParam<StandingCase> {};

TEST_P(TtyStandingAfterLoss, OnlyWhatThePathStandsForIsTakenAgain)
{
    const StandingCase& c = GetParam();
    FakeSysfs sysfs;
    const fs::path dev = fs::path(sysfs.root()) / "dev";
    fs::create_directories(dev / "serial" / "by-id");
    fs::create_directories(dev / "serial" / "by-path");
    const FakeSysfs::Usb adapter{"2-2", "EN123456", "DMX USB PRO"};
    const fs::path kernelName = dev / "ttyACM0";
    const fs::path named = std::string(c.link).empty() ? kernelName : dev / c.link;
    // The node under a name, as udev makes it: the kernel name, and the link.
    const auto nameNode = [&](const std::string& slave, const fs::path& node) {
        std::error_code ec;
        fs::remove(node, ec);
        fs::create_symlink(slave, node);
        if (named != kernelName && node == kernelName) {
            fs::remove(named, ec);
            fs::create_symlink(slave, named);
        }
    };

    auto first = std::make_unique<ttytest::PtyProWidget>();
    ASSERT_TRUE(first->ok());
    sysfs.portOfFd(first->slaveFd(), "ttyACM0", "cdc_acm", adapter);
    nameNode(first->slavePath(), kernelName);
    unregisterAllBackends();
    registerBackend(sysfs.backend(dev.string()));
    setSupervisionTiming(std::chrono::milliseconds(50), 2);
    std::string error;
    auto selection = Selection::parse("tty:" + named.string(), error);
    ASSERT_TRUE(selection) << error;
    char description[DESCRIPTION_SIZE] = {};
    ASSERT_EQ(listDevices(*selection, 0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), OK);
    const Handle h = drivertest::openByDescription(description, *selection);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << lastOpenError();
    const DCB line = drivertest::dmxLineState();
    const COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
    ASSERT_TRUE(setCommState(h, &line) && setCommTimeouts(h, &timeouts) && setCommMask(h, EV_ERR));
    ASSERT_TRUE(drivertest::waitUntil([&] { return first->sendAlwaysRequested(); }));

    // Unplugged; another adapter gets the name.
    first->hangUp();
    ASSERT_TRUE(drivertest::waitUntil([&] { return interfaceGone(h); }));
    sysfs.unplug("ttyACM0", adapter);
    ttytest::PtyProWidget newcomer;
    ASSERT_TRUE(newcomer.ok());
    const auto settings = tty::readLineSettings(newcomer.slaveFd());
    OpenWatch opens(newcomer.slavePath());
    ASSERT_TRUE(opens.ok());
    sysfs.portOfFd(newcomer.slaveFd(), "ttyACM0", "cdc_acm", c.newcomer);
    nameNode(newcomer.slavePath(), kernelName);

    if (c.newcomerIsTaken) {
        ASSERT_TRUE(drivertest::waitUntil([&] { return newcomer.sendAlwaysRequested(); }));
        ASSERT_TRUE(drivertest::waitUntil([&] { return !interfaceGone(h); }));
        const Bytes frame = frameOf(100, 0x00, 3);
        newcomer.sendDmx(frame);
        EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(h).bytes, frame);
        EXPECT_TRUE(closeHandle(h));
        unregisterAllBackends();
        return;
    }

    std::this_thread::sleep_for(std::chrono::seconds(1));  // the grace, then about eighteen looks
    EXPECT_FALSE(opens.opened()) << "another adapter under " << named << " was opened";
    EXPECT_EQ(newcomer.probesAnswered(), 0);
    EXPECT_FALSE(newcomer.sendAlwaysRequested());
    EXPECT_EQ(tty::readLineSettings(newcomer.slaveFd()), settings);
    EXPECT_TRUE(interfaceGone(h));

    // The adapter itself comes back, numbered ttyACM1 by the kernel: taken.
    ttytest::PtyProWidget back;
    ASSERT_TRUE(back.ok());
    sysfs.portOfFd(back.slaveFd(), "ttyACM1", "cdc_acm", adapter);
    fs::create_symlink(back.slavePath(), dev / "ttyACM1");
    if (named != kernelName) {
        fs::remove(named);
        fs::create_symlink(back.slavePath(), named);
    }
    ASSERT_TRUE(drivertest::waitUntil([&] { return back.sendAlwaysRequested(); }));
    ASSERT_TRUE(drivertest::waitUntil([&] { return !interfaceGone(h); }));
    const Bytes frame = frameOf(100, 0x00, 4);
    back.sendDmx(frame);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(h).bytes, frame);
    EXPECT_FALSE(opens.opened()) << "another adapter under " << named << " was opened";
    EXPECT_TRUE(closeHandle(h));
    unregisterAllBackends();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TtyStandingAfterLoss,
    ::testing::Values(StandingCase{"KernelName", "", {"2-3", "OTHER001", "Arduino Uno"}, false},
                      StandingCase{"ByIdLink", "serial/by-id/usb-DMX_USB_PRO_EN123456-if00",
                                   {"2-3", "OTHER001", "Arduino Uno"}, false},
                      StandingCase{"ByPathLinkSpareInTheSocket", "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0",
                                   {"2-2", "SPARE001", "DMX USB PRO"}, true}),
    [](const ::testing::TestParamInfo<StandingCase>& info) { return std::string(info.param.name); });

// Bytes lost on the link between two messages: the head of one and the
// whole of the next would read as one message (the next one's 0xE7 ending
// the first), a frame of spliced bytes. When the port counts lost bytes the
// message begun is forgotten and the frame that follows is dropped; the
// first clean one arrives exact.
TEST(ProWidgetOnPty, LostBytesOnTheLinkNeverSpliceTwoMessages)
{
    ttytest::PtyProWidget widget;
    ASSERT_TRUE(widget.ok());
    FakeSysfs sysfs;
    FakeOverruns overruns;
    SelectedPort port(sysfs, "tty:" + widget.slavePath(), overruns.counter());
    ASSERT_TRUE(port.ok()) << port.error;
    ASSERT_TRUE(drivertest::waitUntil([&] { return widget.sendAlwaysRequested(); }));

    const Bytes next = frameOf(25, 0x00, 2);
    Bytes nextMessage{0x00};
    nextMessage.insert(nextMessage.end(), next.begin(), next.end());
    nextMessage = pro::encodeMessage(pro::ReceivedDmxPacket, nextMessage);
    // The head of a message long enough to take in all of the next but its 0xE7.
    const std::size_t headSlots = 100;
    const std::size_t length = 2 + headSlots + nextMessage.size() - 1;
    Bytes head{0x7E, pro::ReceivedDmxPacket, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
               0x00, 0x00};
    head.resize(head.size() + headSlots, 0x55);
    widget.sendRaw(head);
    overruns.raise();
    widget.sendRaw(nextMessage);
    drivertest::ReadFrame got = readLikeReceiver(port.handle);
    std::uint32_t errors = got.errors;
    EXPECT_TRUE(got.bytes.empty()) << got.bytes.size() << " bytes passed as a frame";

    const Bytes clean = frameOf(513, 0x00, 3);
    widget.sendDmx(clean);
    for (int pass = 0; pass < 8; ++pass) {  // each loss report may wake a pass of its own
        got = readLikeReceiver(port.handle);
        errors |= got.errors;
        if (!got.bytes.empty()) break;
    }
    EXPECT_NE(errors & CE_OVERRUN, 0u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, clean);
    LineCounters counters;
    ASSERT_TRUE(getLineCounters(port.handle, &counters));
    EXPECT_EQ(counters.overruns, 1u) << "one loss the port counted, reported as many";
}

TEST(ProWidgetOnPty, ASilentPortIsTheRawLine)
{
    ttytest::PtyProWidget silent(false);
    ASSERT_TRUE(silent.ok());
    FakeSysfs sysfs;
    unregisterAllBackends();
    registerBackend(sysfs.backend());
    std::string error;
    auto selection = Selection::parse("tty:" + silent.slavePath(), error);
    ASSERT_TRUE(selection) << error;
    const auto probed = selection->probe(false, nullptr);
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].kind, "tty, raw line with break marks");
    unregisterAllBackends();

    // A path that is no serial device is refused by name, never opened.
    registerBackend(sysfs.backend());
    EXPECT_FALSE(Selection::parse("tty:/dev/null", error));
    EXPECT_NE(error.find("not a serial device"), std::string::npos) << error;
    // One that is not there (yet) is waited for: listed as nothing.
    const auto absent = Selection::parse("tty:/nonexistent/ttyUSB0", error);
    EXPECT_TRUE(absent) << error;
    char description[DESCRIPTION_SIZE] = {};
    EXPECT_EQ(listDevices(*absent, 0, description, LIST_BY_INDEX | OPEN_BY_DESCRIPTION), DEVICE_NOT_FOUND);
    unregisterAllBackends();
}

// --- The marked stream through the reader --------------------------------------

struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() { closeWriteEnd(); }
    void send(const Bytes& bytes) const { ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void closeWriteEnd()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

Bytes marked(const Bytes& frame)
{
    Bytes out{0xFF, 0x00, 0x00};
    for (const std::uint8_t b : frame) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0xFF);
    }
    return out;
}

// The receiver's steps straight on a device (openMarkedStream is not in
// the registry).
drivertest::ReadFrame readFrom(Device& device)
{
    drivertest::ReadFrame f;
    std::uint32_t event = 0;
    if (!device.waitCommEvent(event)) return f;
    f.waited = true;
    device.clearCommError(f.errors, nullptr);
    device.getQueueStatus(f.count);
    if (f.count == 0 || f.count > 513) return f;
    Bytes buffer(f.count);
    std::uint32_t start = 0, slots = 0;
    device.readFile(buffer.data(), 1, start);
    device.readFile(buffer.data() + start, f.count - 1, slots);
    buffer.resize(start + slots);
    f.bytes = std::move(buffer);
    return f;
}

// The marked stream from `line`, opened with the port's overrun count
// `overruns` and set up as the receiver sets it, with one frame read:
// in frame sync. Null when it cannot be opened or set up.
std::unique_ptr<Device> openInFrameSync(Pipe& line, const FakeOverruns& overruns)
{
    auto device = openMarkedStream(line.read, overruns.counter());
    if (!device || !device->setCommMask(EV_ERR) || !device->setCommTimeouts(COMMTIMEOUTS{0, 0, 1000, 0, 200}))
        return nullptr;
    const Bytes synced = frameOf(100, 0x00, 1);
    line.send(marked(synced));
    line.send({0xFF, 0x00, 0x00});
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readFrom(*device).bytes, synced);
    return device;
}

// After one loss of bytes: the rest of what the loss cut (`rest`), then a
// clean full frame and its break. The clean frame is the first to arrive,
// the loss was reported (in `errorsSoFar` or on the way) and counted once.
void expectCleanFrameAfterOneLoss(Pipe& line, Device& device, Bytes rest, std::uint32_t errorsSoFar)
{
    const Bytes clean = frameOf(513, 0x00, 5);
    const Bytes cleanMarked = marked(clean);
    rest.insert(rest.end(), cleanMarked.begin(), cleanMarked.end());
    rest.insert(rest.end(), {0xFF, 0x00, 0x00});
    line.send(rest);
    std::uint32_t errors = errorsSoFar;
    drivertest::ReadFrame got;
    for (int pass = 0; pass < 8; ++pass) {  // each loss report may wake a pass of its own
        got = readFrom(device);
        errors |= got.errors;
        if (!got.bytes.empty()) break;
    }
    EXPECT_NE(errors & CE_OVERRUN, 0u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, clean);
    LineCounters counters;
    ASSERT_TRUE(device.lineCounters(counters));
    EXPECT_EQ(counters.overruns, 1u) << "one loss the port counted, reported as many";
}

TEST(MarkedStreamReader, FramesBetweenBreaksArriveExact)
{
    Pipe line;
    ASSERT_GE(line.read, 0);
    auto device = openMarkedStream(line.read);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->setCommMask(EV_ERR));
    ASSERT_TRUE(device->setCommTimeouts(COMMTIMEOUTS{0, 0, 1000, 0, 200}));

    line.send({0x12, 0xFF, 0xFF, 0x34});  // mid-frame: dropped at the first break
    const Bytes first = frameOf(513, 0x00, 1);
    line.send(marked(first));
    line.send({0xFF, 0x00});  // the next break, cut inside its mark
    line.send({0x00});
    auto got = readFrom(*device);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, first);

    // A byte received with a framing error is no level: its frame is dropped
    // at its break. The pass the error wakes finds no frame; the next frame
    // is read whole.
    Bytes second = marked(frameOf(25, 0x00, 2));
    second.insert(second.begin() + 10, {0xFF, 0x00});  // marks the slot at offset 10 as received with an error
    line.send(Bytes(second.begin() + 3, second.end()));  // its break was sent above
    line.send({0xFF, 0x00, 0x00});
    got = readFrom(*device);
    EXPECT_NE(got.errors & CE_FRAME, 0u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, Bytes{}) << "the frame with the bad slot was read";
    const Bytes third = frameOf(25, 0x00, 3);
    const Bytes thirdMarked = marked(third);
    line.send(Bytes(thirdMarked.begin() + 3, thirdMarked.end()));  // its break closed the second
    line.send({0xFF, 0x00, 0x00});
    got = readFrom(*device);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, third);
    LineCounters counters;
    ASSERT_TRUE(device->lineCounters(counters));
    EXPECT_EQ(counters.breaks, 4u);
    EXPECT_EQ(counters.framingErrors, 1u);
    EXPECT_EQ(counters.framesDropped, 1u);

    // The line goes away (end of stream): a blocked wait fails at once.
    BlockingCall wait([&device] {
        std::uint32_t event = 0;
        return device->waitCommEvent(event);
    });
    ASSERT_TRUE(wait.staysBlocked());
    line.closeWriteEnd();
    ASSERT_TRUE(wait.finishes());
    EXPECT_FALSE(wait.result());
    device->close();
}

// Bytes were lost somewhere in one read's chunk, which holds the end of one
// frame, a whole frame and the start of a third: none of them may pass as
// a frame, and the first clean frame after them arrives exact.
TEST(MarkedStreamReader, LostBytesDropEveryFrameTheirReadTouches)
{
    Pipe line;
    FakeOverruns overruns;
    auto device = openInFrameSync(line, overruns);
    ASSERT_TRUE(device);

    // One write up to PIPE_BUF is one read. The open frame's end, a break,
    // a whole frame, the next one's start.
    const Bytes first = marked(frameOf(100, 0x00, 2));
    Bytes chunk(first.begin() + 3, first.end());
    const Bytes whole = marked(frameOf(200, 0x00, 3));
    chunk.insert(chunk.end(), whole.begin(), whole.end());
    const Bytes third = marked(frameOf(300, 0x00, 4));
    chunk.insert(chunk.end(), third.begin(), third.begin() + 150);
    overruns.raise();
    line.send(chunk);
    // Its two breaks are in: what follows is another read.
    ASSERT_TRUE(drivertest::waitUntil([&] {
        LineCounters counters;
        return device->lineCounters(counters) && counters.breaks >= 4;
    }));
    const drivertest::ReadFrame got = readFrom(*device);
    EXPECT_TRUE(got.bytes.empty()) << got.bytes.size() << " bytes passed as a frame";

    expectCleanFrameAfterOneLoss(line, *device, Bytes(third.begin() + 150, third.end()), got.errors);
    device->close();
}

// The loss shows only after a read's chunk was handed on: the gap lies
// before bytes not read yet. The frame still open is dropped, and so is
// every frame the next read touches; the loss is counted once.
TEST(MarkedStreamReader, ALossSeenAfterAReadIsCountedOnce)
{
    Pipe line;
    FakeOverruns overruns;
    auto device = openInFrameSync(line, overruns);
    ASSERT_TRUE(device);

    // A frame's head; the loss shows once it is handed on.
    const Bytes cut = marked(frameOf(200, 0x00, 2));
    ASSERT_TRUE(drivertest::waitUntil([&] { return overruns.looks->load() % 2 == 1; }));
    overruns.raiseAtLook(1);
    line.send(Bytes(cut.begin(), cut.begin() + 100));
    ASSERT_TRUE(drivertest::waitUntil([&] {
        LineCounters counters;
        return device->lineCounters(counters) && counters.overruns == 1;
    }));
    // The rest of it, a whole frame and the next one's head: one read.
    Bytes chunk(cut.begin() + 100, cut.end());
    const Bytes whole = marked(frameOf(300, 0x00, 3));
    chunk.insert(chunk.end(), whole.begin(), whole.end());
    const Bytes fourth = marked(frameOf(100, 0x00, 4));
    chunk.insert(chunk.end(), fourth.begin(), fourth.begin() + 50);
    line.send(chunk);
    ASSERT_TRUE(drivertest::waitUntil([&] {
        LineCounters counters;
        return device->lineCounters(counters) && counters.breaks >= 5;
    }));
    std::uint32_t ready = 0;
    ASSERT_EQ(device->getQueueStatus(ready), OK);
    EXPECT_EQ(ready, 0u) << ready << " bytes passed as a frame";

    expectCleanFrameAfterOneLoss(line, *device, Bytes(fourth.begin() + 50, fourth.end()), 0);
    device->close();
}

TEST(MarkedStreamReader, CloseWakesABlockedRead)
{
    Pipe line;
    auto device = openMarkedStream(line.read);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->setCommTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0}));  // reads wait for ever
    BlockingCall read([&device] {
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        return device->readFile(&byte, 1, got);
    });
    ASSERT_TRUE(read.staysBlocked());
    device->close();
    ASSERT_TRUE(read.finishes());
    EXPECT_FALSE(read.result());
}

}  // namespace
