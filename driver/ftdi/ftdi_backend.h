// FTDI USB serial chips (FT232R, FT232H, FT2232, FT4232, FT-X: vendor 0x0403)
// behind the driver layer, through libftdi1 and libusb-1.0.
//
// Listing: the FTDI devices present, ordered by bus number and then by port
// path, so device 0 is always the same dongle while nothing is re-plugged.
// A device's description is its USB product string ("FT232R USB UART"),
// read from sysfs so that listing needs no access to the device itself; a
// device whose product string cannot be read is listed as
// "FTDI <vid>:<pid> at <bus>-<ports>".
//
// Opening (by description, the first listed device with it that can be
// opened): libftdi opens the device in AUTO_DETACH_REATACH_SIO_MODULE mode
// (the kernel's ftdi_sio is detached while it is open and bound again when it
// is closed), resets it and sets the latency timer to 1 ms. The receiver
// frames DMX by what arrives around each break, so it needs that timer (with
// the chip's default, often 16 ms, received bytes wait that long in the
// chip): an open whose latency timer cannot be set fails and releases the
// device again. When a listed device cannot be opened (no
// permission, claimed by another program, gone, not answering), open() says
// why.
//
// A chip that stops answering: every control request (line set-up, RTS and
// DTR, purges of the chip's buffers, the latency timer) gives up after
// kControlTimeoutMs instead of libftdi's 5 s. Once one has timed out, the
// device counts as not answering and its later control requests fail at
// once, so a Connect, a Disconnect or a close waits for at most one timeout;
// close() still releases the device.
//
// Thread safety: list(), descriptions() and open() may run on any thread. An
// open device may be called from several threads at once (the receiver's
// calls against the window's close); its control requests are serialised.
//
// Line set-up: setCommState maps the line-state record onto libftdi's baud
// rate, line properties (data bits, parity, stop bits), flow control and the
// DTR and RTS lines; escapeCommFunction sets or clears RTS and DTR.
//
// Receiving: libftdi's own read calls drop the two status bytes at the start
// of every USB packet, and the break with them. So the backend reads the raw
// bulk packets itself: several libusb asynchronous transfers stay in flight
// on the device handle libftdi opened (endpoint ftdi->out_ep), an event
// thread completes and resubmits them, and each packet is parsed
// (ftdi_packets.h) into a FrameQueue (frame_queue.h), which answers the
// receive-side driver calls exactly as for the virtual interface.
//
// Unplugging: when the device goes away (LIBUSB_ERROR_NO_DEVICE, or
// transfers ending with LIBUSB_TRANSFER_NO_DEVICE), waits and reads fail at
// once, line calls fail, and close() still releases everything. A later open
// after re-plugging starts afresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "d2xx.h"

namespace d2xx {

struct FtdiDeviceInfo {
    int bus = 0;
    std::vector<int> ports;  // port path from the root hub
    int address = 0;
    int vendor = 0;
    int product = 0;
    std::string description;
    std::string location() const;  // "1-1.2", the sysfs name
};

class FtdiBackend : public Backend {
public:
    // Each transfer completes at the chip's next short packet (about every
    // millisecond with the latency timer at 1 ms), so 16 in flight let the
    // host be 16 ms late before the chip's own 256-byte buffer fills.
    static constexpr int kTransfersInFlight = 16;
    static constexpr int kPacketsPerTransfer = 8;
    static constexpr unsigned char kLatencyMs = 1;
    // A control request normally takes about a millisecond.
    static constexpr int kControlTimeoutMs = 500;

    FtdiBackend();
    ~FtdiBackend() override;

    std::vector<std::string> descriptions() override;
    std::unique_ptr<Device> open(const std::string& description, std::string& why) override;

    // The FTDI devices present, in listing order.
    static std::vector<FtdiDeviceInfo> list(std::string* error = nullptr);
};

// Registers the FTDI backend with the driver layer.
void registerFtdiBackend();

}  // namespace d2xx
