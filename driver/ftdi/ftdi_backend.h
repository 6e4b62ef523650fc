// FTDI USB serial chips (FT232R, FT232H, FT2232, FT4232, FT-X: vendor 0x0403)
// behind the driver layer, through libftdi1 and libusb-1.0: the Backend, and
// the Device that ties one chip's parts together: listing and diagnosis
// (ftdi_listing.h), the line settings (ftdi_line.h) and the raw reads
// (ftdi_transfers.h) feeding a FrameQueue (frame_queue.h), which answers the
// receive-side driver calls exactly as for the virtual interface.
//
// Opening by description: the first listed device with it that can be
// opened. Opening one interface (openInterface, after a selection): only the
// device at that bus path is touched; a listing (interfaces) opens none.
// Either way, libftdi opens the device in AUTO_DETACH_REATACH_SIO_MODULE mode
// (the kernel's ftdi_sio is detached while it is open and bound again when it
// is closed), resets it and sets the latency timer to 1 ms. The receiver
// frames DMX by what arrives around each break, so it needs that timer (with
// the chip's default, often 16 ms, received bytes wait that long in the
// chip): an open whose latency timer cannot be set fails and releases the
// device again. When a listed device cannot be opened (no
// permission, claimed by another program, gone, not answering), open() says
// why.
//
// A chip that stops answering control requests: see ftdi_line.h; close()
// still releases the device.
//
// Thread safety: list(), descriptions() and open() may run on any thread. An
// open device may be called from several threads at once (the receiver's
// calls against the window's close); its control requests are serialised.
//
// Unplugging: when the device goes away (LIBUSB_ERROR_NO_DEVICE, or
// transfers ending with LIBUSB_TRANSFER_NO_DEVICE), waits and reads fail at
// once, line calls fail, and close() still releases everything.
//
// Re-plugging: while the handle stays open, the device looks for the same
// dongle every 250 ms (sysfs only) and, when it is back, reopens it behind
// the handle: line state, latency timer, RTS and DTR as they were, reads
// restarted, the queue usable again without frame sync. The same dongle is
// the same serial number and description; when the serial number does not
// tell it apart (none, or shared by clones), also the same bus path. See
// FtdiDevice in ftdi_backend.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "d2xx.h"
#include "ftdi_listing.h"

namespace d2xx {

class FtdiBackend : public Backend {
public:
    static constexpr unsigned char kLatencyMs = 1;
    // A control request normally takes about a millisecond.
    static constexpr int kControlTimeoutMs = 500;

    FtdiBackend();
    ~FtdiBackend() override;

    std::vector<std::string> descriptions() override;
    std::unique_ptr<Device> open(const std::string& description, std::string& why) override;
    // Kind "ftdi", the bus path as sysfs names it ("1-1.4").
    std::vector<InterfaceInfo> interfaces() override;
    std::unique_ptr<Device> openInterface(const InterfaceInfo& info, std::string& why) override;

    // The FTDI devices present, in listing order.
    static std::vector<FtdiDeviceInfo> list(std::string* error = nullptr);
};

// Registers the FTDI backend with the driver layer.
void registerFtdiBackend();

}  // namespace d2xx
