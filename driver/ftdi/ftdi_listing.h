// Finding FTDI chips on the USB bus, and saying why one could not be opened.
//
// Listing: the FTDI devices present (vendor 0x0403, FTDI's own product ids),
// ordered by bus number and then by port path, so device 0 is always the
// same dongle while nothing is re-plugged. A device's description is its USB
// product string ("FT232R USB UART") and its serial number its USB serial
// string, both read from sysfs: listing opens no device, so it never
// disturbs one it was not asked to use. A device whose product string sysfs
// does not have is listed as "FTDI <vid>:<pid> at <bus>-<ports>".
//
// Diagnosis: whether a listed device can be opened, as far as can be told
// without opening it (checkOpenable); when libftdi cannot open the chosen
// device, explainOpenFailure turns its result into words a user can act on
// (no permission, busy, gone, not answering).
//
// Thread safety: free functions without shared state; each call uses the
// libftdi context it is given.
#pragma once

#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>

#include <memory>
#include <string>
#include <vector>

namespace d2xx {

struct FtdiDeviceInfo {
    int bus = 0;
    std::vector<int> ports;  // port path from the root hub
    int address = 0;
    int vendor = 0;
    int product = 0;
    std::string description;
    std::string serial;  // "" when the device has none
    std::string location() const;  // "1-1.2", the sysfs name
};

namespace ftdi {

struct FtdiContextDeleter {
    void operator()(ftdi_context* f) const { ftdi_free(f); }
};
using FtdiContextPtr = std::unique_ptr<ftdi_context, FtdiContextDeleter>;

// A new libftdi context (with its own libusb context), or null when libusb
// cannot start. The first call also starts one libusb context that lives
// until the program ends, with a thread that handles its events: libusb runs
// its udev device monitor (a socket and a thread) while any context exists,
// so without it every listing and every re-plug poll would start and stop a
// monitor. Thread safe.
FtdiContextPtr newFtdiContext();

struct DeviceListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceListPtr = std::unique_ptr<ftdi_device_list, DeviceListDeleter>;

struct ListedDevice {
    libusb_device* device = nullptr;  // owned by the ftdi_device_list
    FtdiDeviceInfo info;
};

// "/dev/bus/usb/BBB/DDD"
std::string usbfsPath(int bus, int address);

// The first line of a sysfs attribute of the USB device at `location`
// ("1-1.2"), or "" when it cannot be read.
std::string readSysfsLine(const std::string& location, const char* attribute);

// The FTDI devices of one libftdi context, in listing order. The
// libusb_device pointers stay valid as long as `list` lives.
std::vector<ListedDevice> enumerate(ftdi_context* f, DeviceListPtr& list, std::string* error);

// Whether this user may open `info`'s device, without opening it: the
// device node's permissions (access(2)), a claim by another program where
// sysfs shows one (interface 0 bound to usbfs), and the kernel's serial port
// on it open in another process (ftdi_sio_port.h). False with `whyNot`.
// `sysfsRoot` and `procRoot` are "/sys" and "/proc" but in tests.
bool checkOpenable(const FtdiDeviceInfo& info, std::string& whyNot, const std::string& sysfsRoot = "/sys",
                   const std::string& procRoot = "/proc");

// ftdi_usb_open_dev's results for a chip that did not take its reset or its
// first baud rate: by then it had claimed the interface.
inline constexpr int kResetFailed = -6;
inline constexpr int kFirstBaudRateFailed = -7;

// Why libftdi could not open a listed device (`result` from
// ftdi_usb_open_dev), in words a user can act on.
std::string explainOpenFailure(ftdi_context* f, int result, libusb_device* device, const FtdiDeviceInfo& info);
std::string explainLatencyFailure(ftdi_context* f, const FtdiDeviceInfo& info, unsigned char latencyMs);

// libftdi gives up on a chip that fails its reset or first baud rate by
// closing its handle without releasing the interface: the kernel drops the
// claim, but ftdi_sio stays detached. This binds it again, as a release
// would have. (No control request is involved.)
void bindKernelDriverAgain(libusb_device* device);

}  // namespace ftdi
}  // namespace d2xx
