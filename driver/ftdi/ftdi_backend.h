// FTDI USB serial chips (FT232R, FT232H, FT2232, FT4232, FT-X: vendor 0x0403)
// behind the driver layer, through libftdi1 and libusb-1.0: the Backend, and
// the Device that ties one chip's parts together: listing and diagnosis
// (ftdi_listing.h), the line settings (ftdi_line.h) and the raw reads
// (ftdi_transfers.h) feeding a FrameQueue (frame_queue.h), which answers the
// receive-side driver calls (queue_device.h) exactly as for the virtual
// interface.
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
// Pro widgets: many "Pro"-protocol USB-DMX widgets are an FT232R (0403:6001)
// in front of a microcontroller that finds the breaks itself and sends
// framed messages (driver/pro/). A plain dongle has the same ids. So an open
// of an 0403:6001 chip, after the reset and the latency timer, sets the
// chip's link to the widget's 57600 baud 8N1, purges it, starts the reads
// (passing the bytes, status bytes stripped, to a ProWidget) and probes
// (labels 10 and 3, ProWidget::kProbeWait). A well-formed reply: Pro mode.
// The widget is told to send every packet it receives (label 8) and each
// label-5 message becomes a frame in the queue (bytes the chip lost on the
// link, OE, drop the message they cut and count as CE_OVERRUN); setCommState and
// escapeCommFunction are accepted and kept but never change the chip's link
// (250000 8N2 would cut the widget off), and a receive purge empties the
// queue only. No reply: the chip goes back to 9600 baud, what came in during
// the probe is dropped, and it is read raw exactly as before (the queue
// without frame sync until the first break); the Connect of a plain
// FT232R costs that probe wait once. Chips with other product ids
// (FT232H, FT2232, FT4232, FT-X) are read raw without a probe. A re-plugged
// dongle comes back in the mode it had: a widget gets its link set up and
// label 8 again.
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
// Re-plugging (the fast path): while the handle stays open, the device
// looks for the very same dongle every 250 ms (sysfs only: the same serial
// number and description at the same bus path) and, when it is back,
// reopens it behind the handle: line state, latency timer, RTS and DTR as
// they were, reads restarted, the queue usable again without frame sync.
// Any other interface is taken by the handle's supervisor, by the selection
// (supervised_device.h). See FtdiDevice in ftdi_device.h.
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
    std::unique_ptr<Device> openInterface(const InterfaceInfo& info, const OpenOptions& options,
                                          std::string& why) override;
    // Opens the FT232R at info's bus path briefly, probes it for a Pro widget
    // and releases it again (ftdi_sio bound again, as at close): a widget's
    // kind becomes WidgetInfo::describe(), a plain dongle stays "ftdi". Other
    // chips are not opened. A chip that cannot be opened says why in
    // canOpen and whyNot.
    void probe(InterfaceInfo& info) override;

    // The FTDI devices present, in listing order.
    static std::vector<FtdiDeviceInfo> list(std::string* error = nullptr);
};

// Registers the FTDI backend with the driver layer.
void registerFtdiBackend();

}  // namespace d2xx
