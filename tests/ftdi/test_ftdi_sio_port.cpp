// The kernel's serial port on an FTDI chip and whether another program has
// it open (driver/ftdi/ftdi_sio_port.h), on a fake sysfs tree whose ttyUSB0
// has the device numbers of a real pseudo-terminal, which another process
// holds; and the "dev" attribute's parser on hostile texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ftdi_listing.h"
#include "ftdi_sio_port.h"
#include "scratch.h"
#include "tty/other_process.h"

using namespace d2xx;
namespace fs = std::filesystem;

namespace {

using scratch::Pty;

// bus/usb/devices/<location>:1.0 bound to ftdi_sio with its port ttyUSBn,
// as the kernel lays them out; the port's "dev" in its own folder or only
// in class/tty.
class FakeUsbSysfs {
public:
    std::string root() const { return root_.string(); }
    void sioPort(const std::string& location, const std::string& name, const std::string& dev, bool inClassOnly = false)
    {
        const fs::path interface = root_ / "devices" / "usb1" / location / (location + ":1.0");
        fs::create_directories(interface / name / "tty" / name);
        fs::create_directories(root_ / "bus" / "usb" / "drivers" / "ftdi_sio");
        fs::create_directory_symlink(root_ / "bus" / "usb" / "drivers" / "ftdi_sio", interface / "driver");
        fs::create_directories(root_ / "bus" / "usb" / "devices");
        fs::create_directory_symlink(interface, root_ / "bus" / "usb" / "devices" / (location + ":1.0"));
        const fs::path devFile = inClassOnly ? root_ / "class" / "tty" / name / "dev" : interface / name / "tty" / name / "dev";
        fs::create_directories(devFile.parent_path());
        std::ofstream(devFile) << dev << "\n";
    }

private:
    scratch::Folder folder_{"dmx2kvn-usb-sysfs"};
    const fs::path& root_ = folder_.path();
};

std::string devText(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

TEST(FtdiSioPort, ParseDevNumbers)
{
    EXPECT_EQ(ftdi::parseDevNumbers("188:0\n"), makedev(188, 0));
    EXPECT_EQ(ftdi::parseDevNumbers("136:12"), makedev(136, 12));
    EXPECT_EQ(ftdi::parseDevNumbers("4095:1048575"), makedev(4095, 1048575));
    for (const char* hostile : {"", "\n", ":", "188:", ":0", "188", "188:0:1", "-1:0", "188:-1", "4096:0",
                                "0:1048576", "99999999:1", "188 :0", "1 88:0", "0x10:1", "188:0\n\n"})
        EXPECT_FALSE(ftdi::parseDevNumbers(hostile)) << '"' << hostile << '"';
    EXPECT_FALSE(ftdi::parseDevNumbers(std::string("188\0:0", 6)));
}

// The chip's port open in another process: busy, saying who and which
// port. Free when no one has it open, when ftdi_sio made no port of it, or
// when another chip's port is the one held. The port's numbers are found
// in its own folder and, failing that, in class/tty.
TEST(FtdiSioPort, APortOpenInAnotherProcessMakesTheChipBusy)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    for (const bool inClassOnly : {false, true}) {
        FakeUsbSysfs sysfs;
        sysfs.sioPort("1-1", "ttyUSB0", devText(pty.rdev), inClassOnly);
        sysfs.sioPort("1-2", "ttyUSB1", "188:1");
        const auto port = ftdi::sioPortOf("1-1", sysfs.root());
        ASSERT_TRUE(port);
        EXPECT_EQ(port->name, "ttyUSB0");
        EXPECT_EQ(port->rdev, pty.rdev);

        std::string why;
        EXPECT_TRUE(ftdi::sioPortFree("1-1", why, sysfs.root())) << "only this process has it open: " << why;
        ttytest::OtherProcess other(pty.path);
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(ftdi::sioPortFree("1-1", why, sysfs.root()));
        EXPECT_EQ(why, "busy: process " + std::to_string(other.pid()) + " (sleep) has /dev/ttyUSB0 open");
        EXPECT_TRUE(ftdi::sioPortFree("1-2", why, sysfs.root()));
        EXPECT_TRUE(ftdi::sioPortFree("1-3", why, sysfs.root())) << "no ftdi_sio port";
        EXPECT_FALSE(ftdi::sioPortOf("1-3", sysfs.root()));
    }
}

}  // namespace
