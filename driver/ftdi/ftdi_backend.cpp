#include "ftdi_backend.h"

#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "frame_queue.h"
#include "ftdi_packets.h"

namespace d2xx {

namespace {

constexpr int kFtdiVendor = 0x0403;
constexpr auto kStopTimeout = std::chrono::seconds(3);
constexpr int kMaxTransferErrorsInARow = 20;

std::string hex4(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

std::string usbfsPath(int bus, int address)
{
    char path[40];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, address);
    return path;
}

// The first line of a sysfs attribute, or "" when it cannot be read.
std::string readSysfsLine(const std::string& location, const char* attribute)
{
    std::ifstream in("/sys/bus/usb/devices/" + location + "/" + attribute);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

struct FtdiContextDeleter {
    void operator()(ftdi_context* f) const { ftdi_free(f); }
};
using FtdiContextPtr = std::unique_ptr<ftdi_context, FtdiContextDeleter>;

struct DeviceListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceListPtr = std::unique_ptr<ftdi_device_list, DeviceListDeleter>;

struct Listed {
    libusb_device* device = nullptr;  // owned by the ftdi_device_list
    FtdiDeviceInfo info;
};

// The product string over USB, for when sysfs does not have it. Needs access
// to the device; "" when that fails.
std::string productStringOverUsb(libusb_device* device, int index)
{
    if (index == 0) return {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return {};
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, static_cast<std::uint8_t>(index), text, sizeof text);
    libusb_close(handle);
    return n > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)) : std::string();
}

// The FTDI devices of one libftdi context, in listing order. The
// libusb_device pointers stay valid as long as `list` lives.
std::vector<Listed> enumerate(ftdi_context* f, DeviceListPtr& list, std::string* error)
{
    ftdi_device_list* raw = nullptr;
    const int n = ftdi_usb_find_all(f, &raw, 0, 0);  // 0, 0: FTDI's own PIDs 6001/6010/6011/6014/6015
    list.reset(raw);
    std::vector<Listed> found;
    if (n < 0) {
        if (error) *error = std::string("cannot list USB devices: ") + ftdi_get_error_string(f);
        return found;
    }
    for (ftdi_device_list* entry = raw; entry; entry = entry->next) {
        Listed item;
        item.device = entry->dev;
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(entry->dev, &descriptor) != 0) continue;
        if (descriptor.idVendor != kFtdiVendor) continue;
        item.info.vendor = descriptor.idVendor;
        item.info.product = descriptor.idProduct;
        item.info.bus = libusb_get_bus_number(entry->dev);
        item.info.address = libusb_get_device_address(entry->dev);
        std::uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(entry->dev, ports, sizeof ports);
        for (int i = 0; i < depth; ++i) item.info.ports.push_back(ports[i]);
        item.info.description = readSysfsLine(item.info.location(), "product");
        if (item.info.description.empty())
            item.info.description = productStringOverUsb(entry->dev, descriptor.iProduct);
        if (item.info.description.empty())
            item.info.description = "FTDI " + hex4(item.info.vendor) + ":" + hex4(item.info.product) + " at " +
                                    item.info.location();
        found.push_back(std::move(item));
    }
    std::stable_sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
        if (a.info.bus != b.info.bus) return a.info.bus < b.info.bus;
        if (a.info.ports != b.info.ports) return a.info.ports < b.info.ports;
        return a.info.address < b.info.address;
    });
    return found;
}

// Why libftdi could not open a listed device, in words a user can act on.
std::string explainOpenFailure(ftdi_context* f, int result, libusb_device* device, const FtdiDeviceInfo& info)
{
    const std::string where = "\"" + info.description + "\" (" + usbfsPath(info.bus, info.address) + ")";
    const std::string detail = std::string(" [libftdi: ") + ftdi_get_error_string(f) + "]";
    int usbError = 0;
    if (result == -4) {
        libusb_device_handle* handle = nullptr;
        usbError = libusb_open(device, &handle);
        if (usbError == 0) libusb_close(handle);
    }
    if (usbError == LIBUSB_ERROR_ACCESS || result == -8 ||
        (result == -4 && access(usbfsPath(info.bus, info.address).c_str(), R_OK | W_OK) != 0 && errno == EACCES))
        return "no permission to open " + where +
               "; install the udev rule that comes with dmx2kvn (70-dmx2kvn-ftdi.rules), then unplug and "
               "re-plug the interface" + detail;
    if (usbError == LIBUSB_ERROR_NO_DEVICE) return where + " was unplugged" + detail;
    if (usbError == LIBUSB_ERROR_BUSY || result == -5 || result == -3)
        return where + " is busy: another program (or this one) has it open" + detail;
    if (result == -4)
        return "cannot open " + where + ": " + libusb_error_name(usbError) + detail;
    if (result == -6 || result == -7) return where + " does not answer" + detail;
    return "cannot open " + where + detail;
}

// ftdi_usb_open_dev's results for a chip that did not take its reset or its
// first baud rate: by then it had claimed the interface.
constexpr int kResetFailed = -6;
constexpr int kFirstBaudRateFailed = -7;

// libftdi gives up on such a chip by closing its handle without releasing
// the interface: the kernel drops the claim, but ftdi_sio stays detached.
// Bind it again, as a release would have. (No control request is involved.)
void bindKernelDriverAgain(libusb_device* device)
{
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return;
    libusb_attach_kernel_driver(handle, 0);
    libusb_close(handle);
}

std::string explainLatencyFailure(ftdi_context* f, const FtdiDeviceInfo& info)
{
    return "cannot set the latency timer of \"" + info.description + "\" (" + usbfsPath(info.bus, info.address) +
           ") to " + std::to_string(FtdiBackend::kLatencyMs) +
           " ms (received bytes would wait in the chip for its default latency) [libftdi: " + ftdi_get_error_string(f) + "]";
}

// --- The open device ------------------------------------------------------------

class FtdiDevice : public Device, private ftdi::LineSink {
public:
    FtdiDevice(FtdiContextPtr context, FtdiDeviceInfo info) : ftdi_(std::move(context)), info_(std::move(info)) {}
    ~FtdiDevice() override { close(); }

    // Starts the raw reads. False (with `why`) when they cannot be started.
    bool start(std::string& why);

    bool getCommState(DCB& dcb) override;
    bool setCommState(const DCB& dcb) override;
    bool purgeComm(std::uint32_t mask) override;
    bool escapeCommFunction(std::uint32_t function) override;
    bool setCommTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool setCommMask(std::uint32_t mask) override;
    bool waitCommEvent(std::uint32_t& event) override;
    bool clearCommError(std::uint32_t& errors, COMSTAT* stat) override;
    Status getQueueStatus(std::uint32_t& count) override;
    bool readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read) override;
    void close() override;
    bool lineCounters(LineCounters& counters) override { counters = queue_.counters(); return true; }

private:
    // LineSink: parsed packets go into the queue.
    void lineBytes(const std::uint8_t* data, std::size_t count) override { queue_.receiveBytes(data, count); }
    void lineBreak() override { queue_.receiveBreak(); }
    void lineError(std::uint32_t ceBits) override { queue_.receiveLineError(ceBits); }

    static void LIBUSB_CALL onTransfer(libusb_transfer* transfer);
    void transferDone(libusb_transfer* transfer);
    void runEvents();
    void stopReading();
    void markGone(const char* why);
    // Runs one libftdi control request (mutex_ held): false when it fails,
    // and at once when an earlier one timed out.
    template <typename Request>
    bool control(Request request);
    // Neither closed nor gone. Code that uses ftdi_ checks it under mutex_ too.
    bool usable() const { return !closed_.load() && !gone_.load(); }
    bool usableLocked() const { return usable() && ftdi_ != nullptr; }

    std::mutex mutex_;  // libftdi calls and the line state
    FtdiContextPtr ftdi_;
    const FtdiDeviceInfo info_;
    DCB dcb_{};
    FrameQueue queue_;

    // Raw reading.
    ftdi::PacketParser parser_;  // event thread only
    std::atomic<bool> resetParser_{false};
    std::mutex transfersMutex_;  // submit/cancel against stopping_
    std::condition_variable transfersIdle_;
    std::vector<libusb_transfer*> transfers_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t maxPacketSize_ = 64;
    int active_ = 0;  // transfers in flight, under transfersMutex_
    bool stopping_ = false;
    int errorsInARow_ = 0;  // event thread only
    std::thread events_;
    std::atomic<bool> eventsRunning_{false};

    std::atomic<bool> gone_{false};
    std::atomic<bool> closed_{false};
    bool notAnswering_ = false;  // under mutex_
};

template <typename Request>
bool FtdiDevice::control(Request request)
{
    if (notAnswering_) return false;
    const auto started = std::chrono::steady_clock::now();
    if (request(ftdi_.get()) == 0) return true;
    // libftdi does not pass on why libusb failed; a failure that took the
    // whole timeout was one.
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(FtdiBackend::kControlTimeoutMs)) {
        notAnswering_ = true;
        std::fprintf(stderr, "dmx2kvn: \"%s\": the interface does not answer control requests\n",
                     info_.description.c_str());
    }
    return false;
}

bool FtdiDevice::start(std::string& why)
{
    ftdi_context* f = ftdi_.get();
    maxPacketSize_ = f->max_packet_size > static_cast<unsigned int>(ftdi::kStatusBytes) ? f->max_packet_size : 64;
    const std::size_t length = maxPacketSize_ * FtdiBackend::kPacketsPerTransfer;
    buffers_.resize(FtdiBackend::kTransfersInFlight);
    for (auto& buffer : buffers_) {
        buffer.assign(length, 0);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) {
            why = "out of memory for USB transfers";
            return false;
        }
        libusb_fill_bulk_transfer(transfer, f->usb_dev, static_cast<unsigned char>(f->out_ep), buffer.data(),
                                  static_cast<int>(length), &FtdiDevice::onTransfer, this, 0);
        transfers_.push_back(transfer);
    }
    {
        std::lock_guard lock(transfersMutex_);
        for (libusb_transfer* transfer : transfers_) {
            const int r = libusb_submit_transfer(transfer);
            if (r != 0) {
                why = std::string("cannot start reading from \"") + info_.description + "\": " + libusb_error_name(r);
                stopping_ = true;
                for (libusb_transfer* t : transfers_) libusb_cancel_transfer(t);
                break;
            }
            ++active_;
        }
    }
    eventsRunning_.store(true);
    events_ = std::thread([this] { runEvents(); });
    if (!why.empty()) {
        stopReading();
        return false;
    }
    return true;
}

void LIBUSB_CALL FtdiDevice::onTransfer(libusb_transfer* transfer)
{
    static_cast<FtdiDevice*>(transfer->user_data)->transferDone(transfer);
}

void FtdiDevice::transferDone(libusb_transfer* transfer)
{
    bool resubmit = true;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        errorsInARow_ = 0;
        if (resetParser_.exchange(false)) parser_.reset();
        parser_.transfer(transfer->buffer, static_cast<std::size_t>(transfer->actual_length), maxPacketSize_, *this);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        resubmit = false;
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
        markGone("the interface was unplugged");
        resubmit = false;
        break;
    default:  // ERROR, STALL, OVERFLOW
        if (++errorsInARow_ >= kMaxTransferErrorsInARow) {
            markGone("the interface keeps failing to deliver data");
            resubmit = false;
        }
        break;
    }

    std::lock_guard lock(transfersMutex_);
    if (resubmit && !stopping_) {
        const int r = libusb_submit_transfer(transfer);
        if (r == 0) return;
        markGone(r == LIBUSB_ERROR_NO_DEVICE ? "the interface was unplugged" : "reading from the interface failed");
    }
    --active_;
    transfersIdle_.notify_all();
}

void FtdiDevice::runEvents()
{
    pthread_setname_np(pthread_self(), "ftdi-usb-events");
    libusb_context* context = ftdi_->usb_ctx;
    for (;;) {
        {
            std::lock_guard lock(transfersMutex_);
            if (stopping_ && active_ == 0) break;
        }
        if (!eventsRunning_.load()) break;  // gave up waiting for cancelled transfers
        timeval timeout{0, 100000};
        libusb_handle_events_timeout_completed(context, &timeout, nullptr);
    }
}

void FtdiDevice::stopReading()
{
    {
        std::lock_guard lock(transfersMutex_);
        stopping_ = true;
        for (libusb_transfer* transfer : transfers_) libusb_cancel_transfer(transfer);
    }
    bool idle = false;
    {
        std::unique_lock lock(transfersMutex_);
        idle = transfersIdle_.wait_for(lock, kStopTimeout, [this] { return active_ == 0; });
    }
    if (!idle) eventsRunning_.store(false);
    if (ftdi_) libusb_interrupt_event_handler(ftdi_->usb_ctx);
    if (events_.joinable()) events_.join();
    if (!idle) {
        // A transfer never came back: keep the transfers, their buffers and
        // the libusb context they live in, rather than free memory the
        // kernel may still write to. (No thread handles that context's
        // events any more, so no callback can reach this object.)
        std::fprintf(stderr, "dmx2kvn: \"%s\": USB transfers did not stop; leaving them behind\n",
                     info_.description.c_str());
        transfers_.clear();
        (void)new std::vector<std::vector<std::uint8_t>>(std::move(buffers_));
        std::lock_guard lock(mutex_);
        (void)ftdi_.release();
        return;
    }
    for (libusb_transfer* transfer : transfers_) libusb_free_transfer(transfer);
    transfers_.clear();
}

void FtdiDevice::markGone(const char* why)
{
    if (gone_.exchange(true)) return;
    std::fprintf(stderr, "dmx2kvn: \"%s\": %s\n", info_.description.c_str(), why);
    queue_.setFailed(true);
}

void FtdiDevice::close()
{
    if (closed_.exchange(true)) return;
    queue_.close();  // wakes a receiver blocked in waitCommEvent or readFile
    stopReading();
    std::lock_guard lock(mutex_);
    if (ftdi_) {
        ftdi_usb_close(ftdi_.get());  // releases the interface; ftdi_sio is bound again
        ftdi_.reset();
    }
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

    ftdi_bits_type bits;
    switch (dcb.ByteSize) {
    case 7: bits = BITS_7; break;
    case 8: bits = BITS_8; break;
    default: return false;
    }
    ftdi_stopbits_type stop;
    switch (dcb.StopBits) {
    case ONESTOPBIT: stop = STOP_BIT_1; break;
    case 1: stop = STOP_BIT_15; break;
    case TWOSTOPBITS: stop = STOP_BIT_2; break;
    default: return false;
    }
    ftdi_parity_type parity;
    switch (dcb.Parity) {
    case NOPARITY: parity = NONE; break;
    case 1: parity = ODD; break;
    case 2: parity = EVEN; break;
    case 3: parity = MARK; break;
    case 4: parity = SPACE; break;
    default: return false;
    }
    if (dcb.BaudRate == 0 || dcb.BaudRate > 12000000u) return false;
    if (!control([&](ftdi_context* c) { return ftdi_set_baudrate(c, static_cast<int>(dcb.BaudRate)); })) return false;
    if (!control([&](ftdi_context* c) { return ftdi_set_line_property(c, bits, stop, parity); })) return false;

    constexpr std::uint32_t kHandshake = 2;
    int flow = SIO_DISABLE_FLOW_CTRL;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == kHandshake)
        flow = SIO_RTS_CTS_HS;
    else if (dcb.fOutxDsrFlow || dcb.fDtrControl == kHandshake)
        flow = SIO_DTR_DSR_HS;
    if (dcb.fOutX || dcb.fInX) {
        const auto xon = static_cast<unsigned char>(dcb.XonChar), xoff = static_cast<unsigned char>(dcb.XoffChar);
        if (!control([&](ftdi_context* c) { return ftdi_setflowctrl_xonxoff(c, xon, xoff); })) return false;
    } else if (!control([&](ftdi_context* c) { return ftdi_setflowctrl(c, flow); })) {
        return false;
    }
    // DTR and RTS as the record asks: disabled low, enabled high; under
    // handshake the chip drives them itself.
    const int dtr = dcb.fDtrControl == 1 ? 1 : 0, rts = dcb.fRtsControl == 1 ? 1 : 0;
    if (dcb.fDtrControl != kHandshake && dcb.fRtsControl != kHandshake) {
        if (!control([&](ftdi_context* c) { return ftdi_setdtr_rts(c, dtr, rts); })) return false;
    } else if (dcb.fDtrControl != kHandshake) {
        if (!control([&](ftdi_context* c) { return ftdi_setdtr(c, dtr); })) return false;
    } else if (dcb.fRtsControl != kHandshake) {
        if (!control([&](ftdi_context* c) { return ftdi_setrts(c, rts); })) return false;
    }
    dcb_ = dcb;
    return true;
}

bool FtdiDevice::purgeComm(std::uint32_t mask)
{
    if (!usable()) return false;
    if (mask & PURGE_RXABORT) queue_.abortReads();
    if (mask & (PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        std::lock_guard lock(mutex_);
        if (!usableLocked()) return false;
        if ((mask & PURGE_TXCLEAR) && !control(ftdi_tcoflush)) return false;
        if (mask & PURGE_RXCLEAR) {
            if (!control(ftdi_tciflush)) return false;
            resetParser_.store(true);
            queue_.clear();
        }
    }
    return true;  // PURGE_TXABORT: nothing is ever written
}

bool FtdiDevice::escapeCommFunction(std::uint32_t function)
{
    std::lock_guard lock(mutex_);
    if (!usableLocked()) return false;
    switch (function) {
    case SETRTS: return control([](ftdi_context* c) { return ftdi_setrts(c, 1); });
    case CLRRTS: return control([](ftdi_context* c) { return ftdi_setrts(c, 0); });
    case SETDTR: return control([](ftdi_context* c) { return ftdi_setdtr(c, 1); });
    case CLRDTR: return control([](ftdi_context* c) { return ftdi_setdtr(c, 0); });
    default: return false;
    }
}

bool FtdiDevice::setCommTimeouts(const COMMTIMEOUTS& timeouts)
{
    if (!usable()) return false;
    queue_.setReadTimeouts(timeouts);
    return true;
}

bool FtdiDevice::setCommMask(std::uint32_t mask)
{
    if (!usable()) return false;
    queue_.setEventMask(mask);
    return true;
}

bool FtdiDevice::waitCommEvent(std::uint32_t& event)
{
    return queue_.waitEvent(event);  // fails at once when closed or gone
}

bool FtdiDevice::clearCommError(std::uint32_t& errors, COMSTAT* stat)
{
    if (!usable()) return false;
    errors = queue_.clearErrors();
    if (stat) *stat = COMSTAT{};
    return true;
}

Status FtdiDevice::getQueueStatus(std::uint32_t& count)
{
    if (!usable()) return IO_ERROR;
    count = queue_.queueStatus();
    return OK;
}

bool FtdiDevice::readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read)
{
    return queue_.read(buffer, toRead, read);  // fails at once when closed or gone
}

}  // namespace

// --- Listing and opening ------------------------------------------------------------

std::string FtdiDeviceInfo::location() const
{
    std::string text = std::to_string(bus);
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return text;
}

FtdiBackend::FtdiBackend() = default;
FtdiBackend::~FtdiBackend() = default;

std::vector<FtdiDeviceInfo> FtdiBackend::list(std::string* error)
{
    std::vector<FtdiDeviceInfo> infos;
    FtdiContextPtr f(ftdi_new());
    if (!f) {
        if (error) *error = "libftdi could not start (libusb_init failed)";
        return infos;
    }
    DeviceListPtr devices;
    for (auto& item : enumerate(f.get(), devices, error)) infos.push_back(std::move(item.info));
    return infos;
}

std::vector<std::string> FtdiBackend::descriptions()
{
    std::vector<std::string> names;
    for (auto& info : list()) names.push_back(std::move(info.description));
    return names;
}

std::unique_ptr<Device> FtdiBackend::open(const std::string& description, std::string& why)
{
    FtdiContextPtr f(ftdi_new());
    if (!f) {
        why = "libftdi could not start (libusb_init failed)";
        return nullptr;
    }
    f->usb_read_timeout = kControlTimeoutMs;  // control requests; the raw reads have no timeout
    f->usb_write_timeout = kControlTimeoutMs;
    DeviceListPtr devices;
    std::string listError;
    const auto listed = enumerate(f.get(), devices, &listError);
    std::string firstWhy;
    for (const auto& item : listed) {
        if (item.info.description != description) continue;
        ftdi_set_interface(f.get(), INTERFACE_A);
        f->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        const int result = ftdi_usb_open_dev(f.get(), item.device);
        if (result != 0) {
            if (firstWhy.empty()) firstWhy = explainOpenFailure(f.get(), result, item.device, item.info);
            if (result == kResetFailed || result == kFirstBaudRateFailed) bindKernelDriverAgain(item.device);
            continue;
        }
        if (ftdi_set_latency_timer(f.get(), kLatencyMs) != 0) {
            if (firstWhy.empty()) firstWhy = explainLatencyFailure(f.get(), item.info);
            ftdi_usb_close(f.get());  // releases the interface; ftdi_sio is bound again
            continue;
        }
        devices.reset();  // the open handle keeps its own reference to the device
        auto device = std::make_unique<FtdiDevice>(std::move(f), item.info);
        std::string startWhy;
        if (!device->start(startWhy)) {
            why = startWhy;
            return nullptr;
        }
        return device;
    }
    why = !firstWhy.empty() ? firstWhy
          : !listError.empty() ? listError
                               : "no FTDI device with description \"" + description + "\"";
    return nullptr;
}

void registerFtdiBackend() { registerBackend(std::make_shared<FtdiBackend>()); }

}  // namespace d2xx
