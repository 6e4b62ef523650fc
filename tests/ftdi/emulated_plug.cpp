// An emulated FT232R on its bus port: plugging it in (a new address and
// device node at every plug-in) and pulling it out, at once or as the host's
// next write goes through; interface 0 and the kernel driver bound to it
// (claims, detaching and re-attaching the driver, another program's claim);
// and the serial port ftdi_sio shows for a bound chip, in the testbed's sysfs.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "emulated_ftdi.h"
#include "emulated_ftdi_state.h"

namespace ftdiemu {

using detail::location;
using detail::deviceText;
using detail::nodeName;
using detail::syspath;

// --- Plugging ----------------------------------------------------------------------

void EmulatedFtdi::State::plugIn()  // mutex not held
{
    std::string node;
    {
        std::lock_guard lock(mutex);
        node = nodeName(id.bus, address);
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed.raw(), deviceText(id, address).c_str(), &error)) {
        std::string message = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("umockdev: cannot add the FT232R: " + message);
    }
    const int fd = makeNode(node);
    std::lock_guard lock(mutex);
    adoptNode(fd);
    currentNode = node;
    plugged = true;
    inTestbed = true;
    kernelDriverBound = true;
    claimedBy = nullptr;
    powerUp();
    changed.notify_all();
}

// The chip leaves the bus: every URB in flight fails with ENODEV, and every
// later ioctl of this plug-in's clients. Its sysfs device and node stay until
// pullOut().
void EmulatedFtdi::State::cutOff()  // mutex held
{
    if (!plugged) return;
    plugged = false;
    ++generation;
    failUrbsInFlight();
    wake();
    claimedBy = nullptr;
}

void EmulatedFtdi::State::pullOut()  // mutex not held
{
    std::string node;
    {
        std::lock_guard lock(mutex);
        if (!inTestbed) return;
        cutOff();
        inTestbed = false;
        node = currentNode;
    }
    umockdev_testbed_detach_ioctl(testbed.raw(), ("/dev/" + node).c_str(), nullptr);
    umockdev_testbed_remove_device(testbed.raw(), ("/sys" + syspath(id)).c_str());
}

// --- Interface 0 and its kernel driver ---------------------------------------------

// The kernel releases what a client claimed when it closes the node, as
// libusb_close does without releasing first. umockdev 0.17 does not always
// tell when a client goes: ask it when it matters.
void EmulatedFtdi::State::releaseClaimOfClosedClient()
{
    if (claimedBy && !umockdev_ioctl_client_get_connected(claimedBy)) {
        ioctls.push_back("CLOSED WITH A CLAIM");
        claimedBy = nullptr;
    }
}

// USBDEVFS_CLAIMINTERFACE, or USBDEVFS_DISCONNECT_CLAIM (the kernel driver
// detached in the same step).
gboolean EmulatedFtdi::State::claimInterface(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg,
                                             bool stale)
{
    if (stale) return finish(client, -1, ENODEV);
    const bool withDetach = request == USBDEVFS_DISCONNECT_CLAIM;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(
        arg, 0, withDetach ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned int), nullptr);
    unsigned int interface = 0;
    if (d) {
        std::memcpy(&interface, d->data, sizeof interface);
        g_object_unref(d);
    }
    ioctls.push_back(std::string(withDetach ? "DISCONNECT_CLAIM " : "CLAIM ") + std::to_string(interface));
    if (interface != 0) return finish(client, -1, ENOENT);
    releaseClaimOfClosedClient();
    if (busyElsewhere || (claimedBy && claimedBy != client)) return finish(client, -1, EBUSY);
    if (!withDetach && kernelDriverBound) return finish(client, -1, EBUSY);
    claimedBy = client;
    kernelDriverBound = false;
    return finish(client, 0, 0);
}

gboolean EmulatedFtdi::State::releaseInterface(UMockdevIoctlClient* client, bool stale)
{
    ioctls.push_back("RELEASE 0");
    if (stale) return finish(client, -1, ENODEV);
    if (claimedBy != client) return finish(client, -1, EINVAL);
    claimedBy = nullptr;
    return finish(client, 0, 0);
}

// USBDEVFS_IOCTL: re-attaching (CONNECT) or detaching (DISCONNECT) the
// kernel driver.
gboolean EmulatedFtdi::State::driverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool stale)
{
    if (stale) return finish(client, -1, ENODEV);
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    usbdevfs_ioctl command{};
    if (d) {
        std::memcpy(&command, d->data, sizeof command);
        g_object_unref(d);
    }
    if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        ioctls.push_back("CONNECT " + std::to_string(command.ifno));
        releaseClaimOfClosedClient();
        if (claimedBy) return finish(client, -1, EBUSY);
        kernelDriverBound = true;
        return finish(client, 1, 0);
    }
    if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        ioctls.push_back("DISCONNECT " + std::to_string(command.ifno));
        if (!kernelDriverBound) return finish(client, -1, ENODATA);
        kernelDriverBound = false;
        return finish(client, 0, 0);
    }
    return finish(client, -1, ENOTTY);
}

// USBDEVFS_GETDRIVER: ftdi_sio while bound, usbfs while a client claims it.
gboolean EmulatedFtdi::State::getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool stale)
{
    if (stale) return finish(client, -1, ENODEV);
    if (!kernelDriverBound && claimedBy) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        if (d) {
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            std::strcpy(g->driver, "usbfs");
            g_object_unref(d);
        }
        return finish(client, 0, 0);
    }
    if (!kernelDriverBound) return finish(client, -1, ENODATA);
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    if (d) {
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::strcpy(g->driver, "ftdi_sio");
        g_object_unref(d);
    }
    return finish(client, 0, 0);
}

// --- The test's side ---------------------------------------------------------------

std::string EmulatedFtdi::devnode() const
{
    std::lock_guard lock(s_->mutex);
    return "/dev/" + s_->currentNode;
}

bool EmulatedFtdi::kernelDriverBound() const { std::lock_guard lock(s_->mutex); return s_->kernelDriverBound; }
bool EmulatedFtdi::claimed() const { std::lock_guard lock(s_->mutex); return s_->claimedBy != nullptr; }
bool EmulatedFtdi::plugged() const { std::lock_guard lock(s_->mutex); return s_->plugged; }

void EmulatedFtdi::unplug() { s_->pullOut(); }

void EmulatedFtdi::replug()
{
    {
        std::lock_guard lock(s_->mutex);
        if (s_->plugged) return;
    }
    s_->pullOut();  // what a cut-off left of the last plug-in
    {
        std::lock_guard lock(s_->mutex);
        s_->address = s_->testbed.allocateAddress(s_->id.bus);
    }
    s_->plugIn();
}

void EmulatedFtdi::unplugAtNextWrite()
{
    std::lock_guard lock(s_->mutex);
    s_->cutOffAtNextWrite = true;
}

void EmulatedFtdi::holdClaimElsewhere(bool busy)
{
    std::lock_guard lock(s_->mutex);
    s_->busyElsewhere = busy;
}

void EmulatedFtdi::bindSerialPort(const std::string& ttyName, dev_t rdev)
{
    gchar* root = umockdev_testbed_get_root_dir(s_->testbed.raw());
    const std::string sys = std::string(root) + "/sys";
    g_free(root);
    const std::string name = location(s_->id) + ":1.0";
    const std::string interface = sys + syspath(s_->id) + "/" + name;
    const std::string port = interface + "/" + ttyName + "/tty/" + ttyName;
    for (const std::string& dir : {sys + "/bus/usb/drivers/ftdi_sio", port, sys + "/bus/usb/devices"})
        if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir);
    if (symlink((sys + "/bus/usb/drivers/ftdi_sio").c_str(), (interface + "/driver").c_str()) != 0 ||
        symlink(interface.c_str(), (sys + "/bus/usb/devices/" + name).c_str()) != 0)
        throw std::runtime_error("cannot link the serial port's interface: " + std::string(std::strerror(errno)));
    const std::string dev = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)) + "\n";
    if (!g_file_set_contents((port + "/dev").c_str(), dev.c_str(), static_cast<gssize>(dev.size()), nullptr))
        throw std::runtime_error("cannot write " + port + "/dev");
}

void EmulatedFtdi::unbindSerialPort()
{
    gchar* root = umockdev_testbed_get_root_dir(s_->testbed.raw());
    const std::string sys = std::string(root) + "/sys";
    g_free(root);
    const std::string name = location(s_->id) + ":1.0";
    std::error_code ec;
    std::filesystem::remove(sys + "/bus/usb/devices/" + name, ec);
    std::filesystem::remove_all(sys + syspath(s_->id) + "/" + name, ec);
}

void EmulatedFtdi::setNodeMode(mode_t mode)
{
    gchar* root = umockdev_testbed_get_root_dir(s_->testbed.raw());
    const std::string path = std::string(root) + devnode();
    g_free(root);
    chmod(path.c_str(), mode);
}

}  // namespace ftdiemu
