/*
 * Keeps a set of bulk-IN transfers circulating and hands what they bring to the sink, parsed or
 * merely stripped of status bytes. start() submits them and starts the event thread; each
 * completion handles its data under completionMutex_, then resubmits itself under mutex_, until
 * stop() sets stopping_, cancels them and waits for active_ to reach 0. Where both locks are held,
 * completionMutex_ is taken first. Writes count in active_ too, so the event thread runs on until
 * reads and writes have both come back.
 */
#include "ftdi_transfers.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>

namespace d2xx::ftdi {

namespace {
// Also the margin write() adds to its caller's timeout: with 100 ms it waits up to 3.1 s.
constexpr auto kStopTimeout = std::chrono::seconds(3);
// Counted over all the transfers together; only a completed one sets the count back to 0.
constexpr int kMaxTransferErrorsInARow = 20;
}  // namespace

FtdiTransfers::FtdiTransfers(std::string description, LineSink& sink, std::function<void(const char*)> gone)
    : description_(std::move(description)), sink_(sink), gone_(std::move(gone))
{
}

// Destroying a std::thread that is still joinable ends the program, and callbacks use this object,
// so both must be finished here.
FtdiTransfers::~FtdiTransfers() { stop(); }

bool FtdiTransfers::start(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint,
                          unsigned char writeEndpoint, std::size_t maxPacketSize, std::string& why)
{
    std::string failure;
    context_ = context;
    maxPacketSize_ = maxPacketSize > kStatusBytes ? maxPacketSize : 64;
    endpoint_ = endpoint;
    // Requests left from an earlier run are dropped; passThrough_ is kept, so it may be set before
    // start().
    resetParser_.store(false);
    switchToRaw_.store(false);
    {
        std::lock_guard completion(completionMutex_);
        // A start counts as a purge: a break of BI alone in the first data packet is not reported.
        parser_.reset();
        recording_ = {};
        pendingRecording_.reset();
        errorsInARow_ = 0;
        goneReported_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        active_ = 0;
        handle_ = handle;
        outEndpoint_ = writeEndpoint;
    }
    // A whole number of packets, so that a full last packet still fits: 8 x 64 = 512 bytes, or 8 x
    // 512 = 4096.
    const std::size_t length = maxPacketSize_ * kPacketsPerTransfer;
    buffers_.resize(kTransfersInFlight);
    for (auto& buffer : buffers_) {
        buffer.assign(length, 0);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) {
            why = "out of memory for USB transfers";
            stop();
            return false;
        }
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer.data(), static_cast<int>(length),
                                  &FtdiTransfers::onTransfer, this, 0);
        transfers_.push_back(transfer);
    }
    {
        // Held over the whole loop, so that an early completion cannot lower active_ before its
        // transfer is counted.
        std::lock_guard lock(mutex_);
        for (libusb_transfer* transfer : transfers_) {
            const int r = libusb_submit_transfer(transfer);
            if (r != 0) {
                failure = std::string("cannot start reading from \"") + description_ + "\": " + libusb_error_name(r);
                stopping_ = true;
                // Transfers already submitted must still come back. If the fifth submit fails,
                // active_ is 4, and the event thread is started below all the same to collect
                // those four before stop() frees them.
                for (libusb_transfer* t : transfers_) libusb_cancel_transfer(t);
                break;
            }
            ++active_;
        }
    }
    // Set before the thread starts, since runEvents() leaves as soon as it reads false.
    eventsRunning_.store(true);
    events_ = std::thread([this] { runEvents(); });
    if (!failure.empty()) {
        why = failure;
        stop();
        return false;
    }
    return true;
}

void FtdiTransfers::record(Recording recording)
{
    std::lock_guard completion(completionMutex_);
    startRecording(std::move(recording));
}

void FtdiTransfers::startRecording(Recording recording)
{
    recording_ = std::move(recording);
    if (recording_.recorder)
        recording_.recorder->deviceOpened(recording_.where, recording_.deviceDescriptor, recording_.configDescriptor);
}

void FtdiTransfers::switchToRawLine(std::optional<Recording> recording)
{
    {
        std::lock_guard completion(completionMutex_);
        // Stored before the flag is raised, so the completion that sees the flag finds the
        // recording.
        pendingRecording_ = std::move(recording);
    }
    switchToRaw_.store(true);
}

void LIBUSB_CALL FtdiTransfers::onTransfer(libusb_transfer* transfer)
{
    static_cast<FtdiTransfers*>(transfer->user_data)->transferDone(transfer);
}

void FtdiTransfers::reportGone(const char* why)
{
    // An unplugged chip fails many transfers in turn; only the first gets through. `gone_` runs
    // with completionMutex_ held, and sometimes mutex_ too, so it must not call back into
    // goneReported(), write() or stop().
    if (goneReported_) return;
    goneReported_ = true;
    gone_(why);
}

bool FtdiTransfers::goneReported()
{
    std::lock_guard completion(completionMutex_);
    return goneReported_;
}

void FtdiTransfers::transferDone(libusb_transfer* transfer)
{
    std::lock_guard completion(completionMutex_);
    bool resubmit = true;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        errorsInARow_ = 0;
        // The recording starts before the reset is requested, so the block below writes the purge
        // after the device's descriptors and before this transfer's data.
        if (switchToRaw_.exchange(false)) {
            passThrough_.store(false);
            if (pendingRecording_) startRecording(std::move(*pendingRecording_));
            pendingRecording_.reset();
            resetParser_.store(true);
        }
        // The exchange takes the request, so several purges between two completions give one reset
        // and one recorded purge.
        if (resetParser_.exchange(false)) {
            parser_.reset();
            sink_.lineReset();
            if (recording_.recorder) recording_.recorder->controlOut(recording_.where, recording_.purge);
        }
        if (recording_.recorder)
            recording_.recorder->bulkIn(recording_.where, endpoint_, transfer->buffer,
                                        static_cast<std::size_t>(transfer->actual_length));
        if (passThrough_.load())
            stripStatusBytes(transfer->buffer, static_cast<std::size_t>(transfer->actual_length), maxPacketSize_, sink_);
        else
            parser_.transfer(transfer->buffer, static_cast<std::size_t>(transfer->actual_length), maxPacketSize_, sink_);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        resubmit = false;
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
        reportGone("the interface was unplugged");
        resubmit = false;
        break;
    default:  // ERROR, STALL, OVERFLOW
        // The first 19 failures are resubmitted. From the 20th on, each failing transfer retires,
        // until a completed one clears the count.
        if (++errorsInARow_ >= kMaxTransferErrorsInARow) {
            reportGone("the interface keeps failing to deliver data");
            resubmit = false;
        }
        break;
    }

    std::lock_guard lock(mutex_);
    // Tested under the lock stop() cancels under; otherwise a transfer resubmitted just after the
    // cancel would miss it and keep active_ above 0.
    if (resubmit && !stopping_) {
        const int r = libusb_submit_transfer(transfer);
        // Still in flight, so active_ keeps counting it.
        if (r == 0) return;
        reportGone(r == LIBUSB_ERROR_NO_DEVICE ? "the interface was unplugged" : "reading from the interface failed");
    }
    --active_;
    idle_.notify_all();
}

bool FtdiTransfers::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout)
{
    std::lock_guard writing(writeMutex_);
    // A copy, because after a timeout the transfer may outlive the caller's bytes. Moving the
    // vector into givenUp_ keeps its storage where libusb expects it.
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (!transfer) return false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !handle_ || !eventsRunning_.load()) {
            libusb_free_transfer(transfer);
            return false;
        }
        // To libusb a timeout of 0 means no limit; the wait below then gives up after 3 s.
        libusb_fill_bulk_transfer(transfer, handle_, outEndpoint_, buffer.data(), static_cast<int>(buffer.size()),
                                  &FtdiTransfers::onWriteDone, this, static_cast<unsigned>(timeout.count()));
        // Submitted under mutex_, so onWriteDone() cannot run its check before writing_ is set.
        if (libusb_submit_transfer(transfer) != 0) {
            libusb_free_transfer(transfer);
            return false;
        }
        ++active_;
        writing_ = transfer;
        writeDone_ = false;
    }
    // libusb's own timeout (or stop()'s cancel) completes the transfer; the
    // margin covers an event thread that is slow to get to it.
    std::unique_lock lock(mutex_);
    if (!idle_.wait_for(lock, timeout + kStopTimeout, [this] { return writeDone_; })) {
        // Not back yet: the kernel may still read the buffer. Both stay
        // until it comes back (onWriteDone), if ever.
        givenUp_.emplace(transfer, std::move(buffer));
        // With this cleared, a late completion is looked up in givenUp_; active_ counts it until
        // then.
        writing_ = nullptr;
        return false;
    }
    writing_ = nullptr;
    // A partly taken write counts as failed.
    const bool written = transfer->status == LIBUSB_TRANSFER_COMPLETED &&
                         transfer->actual_length == static_cast<int>(bytes.size());
    libusb_free_transfer(transfer);
    return written;
}

void LIBUSB_CALL FtdiTransfers::onWriteDone(libusb_transfer* transfer)
{
    auto* self = static_cast<FtdiTransfers*>(transfer->user_data);
    std::lock_guard lock(self->mutex_);
    // A write given up on (write() timed out) may still come back, later,
    // during the next one: only the write under way is done by its own
    // completion. (One given up on is freed only here, so no write under
    // way can have its address.)
    if (transfer == self->writing_) {
        self->writeDone_ = true;
    } else if (const auto late = self->givenUp_.find(transfer); late != self->givenUp_.end()) {
        libusb_free_transfer(transfer);
        self->givenUp_.erase(late);
    }
    --self->active_;
    self->idle_.notify_all();
}

void FtdiTransfers::runEvents()
{
    pthread_setname_np(pthread_self(), "ftdi-usb-events");
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // stopping_ alone is not enough: cancelled transfers come back only while events are
            // being handled.
            if (stopping_ && active_ == 0) break;
        }
        if (!eventsRunning_.load()) break;  // gave up waiting for cancelled transfers
        timeval timeout{0, 100000};
        libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
    }
}

bool FtdiTransfers::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Cancelling only asks; each transfer still completes through its callback, which lowers
        // active_.
        for (libusb_transfer* transfer : transfers_) libusb_cancel_transfer(transfer);
        if (writing_) libusb_cancel_transfer(writing_);
    }
    bool idle = false;
    {
        std::unique_lock lock(mutex_);
        idle = idle_.wait_for(lock, kStopTimeout, [this] { return active_ == 0; });
    }
    // Lets the event thread leave although active_ is not 0, so that the join below can end.
    if (!idle) eventsRunning_.store(false);
    // Wakes the event thread at once instead of after its wait of up to 100 ms.
    if (context_) libusb_interrupt_event_handler(context_);
    // Joined before anything is freed, as the last callback may still be returning.
    if (events_.joinable()) events_.join();
    if (!idle) {
        // A transfer never came back: keep the transfers and their buffers
        // rather than free memory the kernel may still write to. (No thread
        // handles that context's events any more, so no callback can reach
        // this object.)
        std::fprintf(stderr, "dmx2kvn: \"%s\": USB transfers did not stop; leaving them behind\n",
                     description_.c_str());
        // Drops only the pointers; the transfers themselves stay allocated.
        transfers_.clear();
        (void)new std::vector<std::vector<std::uint8_t>>(std::move(buffers_));
        buffers_.clear();
        (void)new std::map<libusb_transfer*, std::vector<std::uint8_t>>(std::move(givenUp_));
        givenUp_.clear();
        context_ = nullptr;
        return false;
    }
    for (libusb_transfer* transfer : transfers_) libusb_free_transfer(transfer);
    transfers_.clear();
    context_ = nullptr;
    return true;
}

}  // namespace d2xx::ftdi
