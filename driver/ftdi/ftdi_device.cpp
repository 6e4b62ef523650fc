#include "ftdi_device.h"

#include <pthread.h>

#include <cstdio>

#include "capture_recorder.h"
#include "usb_descriptors.h"
#include "ftdi_backend.h"
#include "ftdi_packets.h"
#include "ftdi_sio_port.h"

namespace d2xx {

FtdiDevice::FtdiDevice(ftdi::FtdiContextPtr context, FtdiDeviceInfo info,
                       std::shared_ptr<capture::CaptureRecorder> recorder)
    : ftdi_(std::move(context)),
      info_(std::move(info)),
      recorder_(std::move(recorder)),
      widget_(std::make_unique<pro::ProWidget>(queue(), [this](std::span<const std::uint8_t> bytes) {
          return transfers_.write(bytes, std::chrono::milliseconds(FtdiBackend::kControlTimeoutMs));
      })),
      line_(info_.description, std::chrono::milliseconds(FtdiBackend::kControlTimeoutMs)),
      transfers_(info_.description, *this, [this](const char* why) { markGone(why); }),
      identity_(info_)
{
    line_.attach(ftdi_.get());
}

FtdiDevice::~FtdiDevice() { close(); }

// With --record: the chip's descriptors, then its transfers and purges
// (capture_recorder.h). A chip opened again after a re-plug is recorded
// again, at its new address, as usbmon would show it.
std::optional<ftdi::FtdiTransfers::Recording> FtdiDevice::recording()
{
    if (!recorder_) return std::nullopt;
    libusb_device* device = libusb_get_device(ftdi_->usb_dev);
    const capture::BusAddress where{libusb_get_bus_number(device), libusb_get_device_address(device)};
    // What libftdi's ftdi_tciflush sends (FtdiLine::purgeReceive).
    const capture::SetupPacket purge{capture::kFtdiVendorOut, capture::kFtdiSioReset, capture::kFtdiPurgeReceive,
                                     static_cast<std::uint16_t>(ftdi_->index), 0};
    return ftdi::FtdiTransfers::Recording{recorder_, where, purge, capture::deviceDescriptorBytes(device),
                                          capture::configDescriptorBytes(device)};
}

bool FtdiDevice::startTransfers(std::string& why)
{
    ftdi_context* f = ftdi_.get();
    // libftdi names endpoints from the chip's side: out_ep is the bulk-IN
    // endpoint the host reads, in_ep the one it writes.
    return transfers_.start(f->usb_ctx, f->usb_dev, static_cast<unsigned char>(f->out_ep),
                            static_cast<unsigned char>(f->in_ep), f->max_packet_size, why);
}

// The link to a Pro widget: the chip at the widget's 57600 baud 8N1, its
// buffers purged, the reads passing the bytes to the widget.
bool FtdiDevice::startWidgetLink(std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!line_.setSerialLink(pro::kLinkBaudRate) || !line_.purgeReceive() || !line_.purgeTransmit()) {
        why = "\"" + info_.description + "\" does not take the serial link settings";
        return false;
    }
    widget_->resetStream();  // the reads are stopped: this thread may touch the stream
    widgetLink_.store(true);
    probing_.store(!proMode());  // a widget known (a re-plug) is not probed again
    transfers_.setPassThrough(true);
    return startTransfers(why);
}

// Nothing answered the probe: a plain dongle, read raw as ever. The chip
// goes back to the 9600 baud libftdi's open left it at, and what came in
// meanwhile is dropped; the queue starts without frame sync.
bool FtdiDevice::useRawLine(std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!line_.setBaudRate(9600)) {
        why = "\"" + info_.description + "\" does not take its baud rate";
        return false;
    }
    if (!line_.purgeReceive()) {
        why = "\"" + info_.description + "\" does not purge its receive buffer";
        return false;
    }
    // What came in before the purge was the widget link's; from the next
    // transfer on, the raw line (widgetLink_ goes off there: lineReset).
    queue().clear();
    transfers_.switchToRawLine(recording());
    return true;
}

bool FtdiDevice::start(std::string& why, bool startWidget)
{
    if (!mayBeProWidget(info_)) {
        std::lock_guard lock(mutex_);
        if (!startTransfers(why)) return false;
        if (auto r = recording()) transfers_.record(std::move(*r));
    } else {
        if (!startWidgetLink(why)) return false;
        widgetInfo_ = widget_->probe();
        if (!widgetInfo_) {
            if (!useRawLine(why)) {
                transfers_.stop();
                return false;
            }
        } else {
            std::lock_guard lock(mutex_);
            probing_.store(false);
            if (auto r = recording()) transfers_.record(std::move(*r));
        }
        if (widgetInfo_ && startWidget && !widget_->startReceiving()) {
            why = "the Pro widget \"" + info_.description + "\" does not take the request to send DMX";
            transfers_.stop();
            return false;
        }
    }
    watch_ = std::thread([this] { watch(); });
    return true;
}

void FtdiDevice::markGone(const char* why)
{
    if (gone_.exchange(true)) return;
    std::fprintf(stderr, "dmx2kvn: \"%s\": %s\n", info_.description.c_str(), why);
    queue().setFailed(true);
    wakeWatch();
}

void FtdiDevice::wakeWatch()
{
    { std::lock_guard lock(watchMutex_); }  // a watch about to wait sees the flag, or gets the notification
    watchWake_.notify_all();
}

void FtdiDevice::watch()
{
    pthread_setname_np(pthread_self(), "ftdi-replug");
    for (;;) {
        {
            std::unique_lock lock(watchMutex_);
            watchWake_.wait(lock, [this] { return closed_.load() || gone_.load(); });
        }
        if (closed_.load()) return;
        releaseChip();
        reopenFailureReported_ = false;
        while (!reopen()) {
            std::unique_lock lock(watchMutex_);
            if (watchWake_.wait_for(lock, kReplugPoll, [this] { return closed_.load(); })) return;
        }
    }
}

// Ends the reads on the chip and lets go of it: the interface is released
// and ftdi_sio is bound again. Used when the chip went away and at close.
void FtdiDevice::releaseChip()
{
    const bool stopped = transfers_.stop();
    std::lock_guard lock(mutex_);
    line_.attach(nullptr);
    if (!stopped) {
        // Transfers left behind live in this context: leave it alone.
        (void)ftdi_.release();
        return;
    }
    if (ftdi_) {
        ftdi_usb_close(ftdi_.get());
        ftdi_.reset();
    }
}

const ftdi::ListedDevice* FtdiDevice::findSameDongle(const std::vector<ftdi::ListedDevice>& listed) const
{
    for (const auto& item : listed)
        if (item.info.description == identity_.description && item.info.serial == identity_.serial &&
            item.info.location() == identity_.location())
            return &item;
    return nullptr;
}

// One look for the dongle; true when it is back and in use again, or when
// it went away again while being reopened (then gone_ is set, and the watch
// releases it and looks again).
bool FtdiDevice::reopen()
{
    std::string why;
    ftdi::FtdiContextPtr f = newFtdiDeviceContext(why);
    if (!f) return false;
    ftdi::DeviceListPtr devices;
    const auto listed = ftdi::enumerate(f.get(), devices, nullptr);
    const ftdi::ListedDevice* found = findSameDongle(listed);
    if (!found || closed_.load()) return false;
    if (!openChip(f.get(), *found, why)) {
        if (!reopenFailureReported_) std::fprintf(stderr, "dmx2kvn: %s\n", why.c_str());
        reopenFailureReported_ = true;
        return false;
    }
    identity_ = found->info;
    devices.reset();  // the open handle keeps its own reference to the device

    std::lock_guard lock(mutex_);
    ftdi_ = std::move(f);
    line_.attach(ftdi_.get());
    line_.forgetNotAnswering();
    bool ready = false;
    if (proMode()) {
        // The widget it was: the link set up again, the widget told again to
        // send every packet (it forgot at power-up); the record set through
        // setCommState never reaches the chip.
        ready = line_.setSerialLink(pro::kLinkBaudRate) && line_.purgeReceive() && line_.purgeTransmit();
        if (ready) {
            widget_->resetStream();
            ready = startTransfers(why);
        }
        if (ready && !widget_->startReceiving()) {
            transfers_.stop();
            ready = false;
        }
    } else {
        ready = !dcbSet_ || line_.setLineState(dcb_);
        if (ready && rts_) ready = line_.escape(*rts_);
        if (ready && dtr_) ready = line_.escape(*dtr_);
        if (ready) ready = startTransfers(why);
    }
    if (ready)
        if (auto r = recording()) transfers_.record(std::move(*r));
    ftdi_context* c = ftdi_.get();
    if (!ready) {
        line_.attach(nullptr);
        ftdi_usb_close(c);
        ftdi_.reset();
        return false;
    }
    // Usable again, the next frame starts at a break. The queue first: a
    // loss reported from here on fails it after this, not before.
    queue().setFailed(false);
    gone_.store(false);
    // Unplugged again since the reads started: their report found gone_
    // still set and was dropped. Gone once more, and the watch looks again.
    if (transfers_.goneReported()) {
        markGone("the interface was unplugged");
        return true;
    }
    std::fprintf(stderr, "dmx2kvn: \"%s\": the interface is back (%s)\n", info_.description.c_str(),
                 identity_.location().c_str());
    return true;
}

void FtdiDevice::close()
{
    if (closed_.exchange(true)) return;
    queue().close();  // wakes a receiver blocked in waitCommEvent or readFile
    wakeWatch();
    if (watch_.joinable()) watch_.join();
    releaseChip();
}

bool FtdiDevice::getCommState(DCB& dcb)
{
    std::lock_guard lock(mutex_);
    if (!usableLocked()) return false;
    dcb = dcb_;
    return true;
}

bool FtdiDevice::setCommState(const DCB& dcb)
{
    std::lock_guard lock(mutex_);
    if (!usableLocked()) return false;
    // A Pro widget's link stays at its own speed: the DMX line settings
    // (250000 8N2) would cut the widget off. The record is kept for
    // getCommState.
    if (!proMode() && !line_.setLineState(dcb)) return false;
    dcb_ = dcb;
    dcbSet_ = true;
    // The record sets DTR and RTS: escapes before it no longer count.
    rts_.reset();
    dtr_.reset();
    return true;
}

bool FtdiDevice::purgeBuffers(std::uint32_t mask)
{
    std::lock_guard lock(mutex_);
    if (!usableLocked()) return false;
    if ((mask & PURGE_TXCLEAR) && !proMode() && !line_.purgeTransmit()) return false;
    if (mask & PURGE_RXCLEAR) {
        // The widget's link is a stream of messages: a purge of the chip
        // would cut one. The queue alone is emptied.
        if (proMode()) {
            queue().clear();
            return true;
        }
        if (!line_.purgeReceive()) return false;
        // The queue now, for this purge's caller; again before the next
        // transfer is parsed, with the parser's history (requestParserReset).
        queue().clear();
        transfers_.requestParserReset();
    }
    return true;
}

bool FtdiDevice::escapeCommFunction(std::uint32_t function)
{
    std::lock_guard lock(mutex_);
    if (!usableLocked()) return false;
    if (proMode()) {
        // Kept, never sent: the widget's link needs no modem lines.
        if (function != SETRTS && function != CLRRTS && function != SETDTR && function != CLRDTR) return false;
    } else if (!line_.escape(function)) {
        return false;
    }
    if (function == SETRTS || function == CLRRTS) rts_ = function;
    if (function == SETDTR || function == CLRDTR) dtr_ = function;
    return true;
}


// A libftdi context for one device, with control requests that give up
// after kControlTimeoutMs; null (with `why`) when libftdi cannot start.
ftdi::FtdiContextPtr newFtdiDeviceContext(std::string& why)
{
    ftdi::FtdiContextPtr f = ftdi::newFtdiContext();
    if (!f) {
        why = "libftdi could not start (libusb_init failed)";
        return nullptr;
    }
    f->usb_read_timeout = FtdiBackend::kControlTimeoutMs;  // control requests; the raw reads have no timeout
    f->usb_write_timeout = FtdiBackend::kControlTimeoutMs;
    return f;
}

// Opens one listed device in `f` (detaching ftdi_sio, resetting the chip)
// and sets its latency timer. False, with `why` and the device released,
// when either fails. A chip whose serial port another program has open
// (ftdi_sio_port.h) is not touched at all: detaching ftdi_sio would pull
// the port from under that program.
bool openChip(ftdi_context* f, const ftdi::ListedDevice& item, std::string& why)
{
    std::string busy;
    if (!ftdi::sioPortFree(item.info.location(), busy)) {
        why = "\"" + item.info.description + "\" (" + item.info.location() + ") is " + busy;
        return false;
    }
    ftdi_set_interface(f, INTERFACE_A);
    f->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    const int result = ftdi_usb_open_dev(f, item.device);
    if (result != 0) {
        why = ftdi::explainOpenFailure(f, result, item.device, item.info);
        if (result == ftdi::kResetFailed || result == ftdi::kFirstBaudRateFailed)
            ftdi::bindKernelDriverAgain(item.device);
        return false;
    }
    if (ftdi_set_latency_timer(f, FtdiBackend::kLatencyMs) != 0) {
        why = ftdi::explainLatencyFailure(f, item.info, FtdiBackend::kLatencyMs);
        ftdi_usb_close(f);  // releases the interface; ftdi_sio is bound again
        return false;
    }
    return true;
}

// The device of an opened chip, its reads started; null with `why`.
std::unique_ptr<FtdiDevice> startDevice(ftdi::FtdiContextPtr f, const FtdiDeviceInfo& info, std::string& why,
                                        bool startWidget, std::shared_ptr<capture::CaptureRecorder> recorder)
{
    auto device = std::make_unique<FtdiDevice>(std::move(f), info, std::move(recorder));
    if (!device->start(why, startWidget)) return nullptr;
    return device;
}


}  // namespace d2xx
