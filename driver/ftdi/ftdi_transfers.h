// The raw bulk-IN reads of an open FTDI chip.
//
// libftdi's own read calls drop the two status bytes at the start of every
// USB packet, and the break with them. So the reads are raw: several libusb
// asynchronous transfers stay in flight on the chip's device handle, an event
// thread completes and resubmits them, and each packet is parsed
// (ftdi_packets.h) into a LineSink.
//
// With pass-through on (a Pro widget behind the chip), each packet's data
// bytes go to the sink as they are, status bytes stripped, instead (an
// overrun, OE, told before them: stripStatusBytes).
//
// Writes (to a device behind the chip) are bulk-OUT transfers completed on
// the event thread too; the writer waits for its own completion and never
// handles the context's events itself, so the sink never runs on a thread
// inside write().
//
// When the chip goes away (transfers ending with LIBUSB_TRANSFER_NO_DEVICE,
// a resubmit failing, or too many errors in a row), the transfers end and
// `gone` is called once, on the event thread, with the reason.
//
// Thread safety: start() and stop() from one thread at a time (the owning
// device's); requestParserReset(), setPassThrough() and write() from any
// thread (writes are serialised), but write() not from the sink. The sink and `gone` run on
// the event thread.
#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture_recorder.h"
#include "ftdi_packets.h"

namespace d2xx::ftdi {

class FtdiTransfers {
public:
    // Each transfer completes at the chip's next short packet (about every
    // millisecond with the latency timer at 1 ms), so 16 in flight let the
    // host be 16 ms late before the chip's own 256-byte buffer fills.
    static constexpr int kTransfersInFlight = 16;
    static constexpr int kPacketsPerTransfer = 8;

    FtdiTransfers(std::string description, LineSink& sink, std::function<void(const char* why)> gone);
    ~FtdiTransfers();
    FtdiTransfers(const FtdiTransfers&) = delete;
    FtdiTransfers& operator=(const FtdiTransfers&) = delete;

    // Submits the transfers on `handle` (endpoint `endpoint`, packets of
    // `maxPacketSize`) and starts the event thread for `context`; writes go
    // to `writeEndpoint`. False (with `why`) when they cannot be started;
    // then nothing is left running.
    bool start(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint,
               unsigned char writeEndpoint, std::size_t maxPacketSize, std::string& why);

    // Cancels the transfers and ends the event thread. False when a transfer
    // did not come back in time: then the transfers and their buffers are
    // left behind on purpose (the kernel may still write to them), and the
    // caller must leave the libusb context they live in alone too.
    bool stop();

    // The chip's receive buffer was purged: before the next transfer is
    // parsed, the parser forgets its packet history, the sink drops the
    // frame begun (LineSink::lineReset), and a recording gets the purge, in
    // its place among the transfers. So the bytes after a purge are read
    // the same live and in a replay of the recording.
    void requestParserReset() { resetParser_.store(true); }

    // From the next completed transfer on, every completed bulk-IN
    // transfer and every purge also go to `recorder`, as the device at
    // `where` with its descriptors (recorded first) and whose purge is the
    // control request `purge`.
    struct Recording {
        std::shared_ptr<capture::CaptureRecorder> recorder;
        capture::BusAddress where;
        capture::SetupPacket purge;
        std::vector<std::uint8_t> deviceDescriptor, configDescriptor;
    };
    void record(Recording recording);
    // Pass-through off after a probe found no widget (the chip's receive
    // buffer purged): at the next completed transfer, all at once, the
    // parser starts afresh, the sink drops what it holds
    // (LineSink::lineReset), and `recording` (if any) starts with the
    // purge. So a recording holds only what was read as the raw line.
    void switchToRawLine(std::optional<Recording> recording);

    // Pass-through on: packets' data bytes go to the sink unparsed (from the
    // next completed transfer on).
    void setPassThrough(bool on) { passThrough_.store(on); }

    // Whether the transfers started last have called `gone` (any thread).
    bool goneReported();

    // Writes `bytes` on the chip's bulk-OUT endpoint; false when they were
    // not all taken within `timeout`, or the reads are not running.
    bool write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);

private:
    static void LIBUSB_CALL onTransfer(libusb_transfer* transfer);
    static void LIBUSB_CALL onWriteDone(libusb_transfer* transfer);
    void transferDone(libusb_transfer* transfer);
    void runEvents();
    void reportGone(const char* why);

    const std::string description_;
    LineSink& sink_;
    const std::function<void(const char*)> gone_;

    libusb_context* context_ = nullptr;
    // A completion runs on whichever thread handles the context's events:
    // the event thread, or a thread waiting in a synchronous control request
    // (libusb lets that one handle events too). libusb runs one at a time;
    // this lock says so in our own code, and guards what completions share.
    std::mutex completionMutex_;
    PacketParser parser_;  // under completionMutex_
    Recording recording_;  // under completionMutex_
    std::optional<Recording> pendingRecording_;  // under completionMutex_
    std::atomic<bool> switchToRaw_{false};
    void startRecording(Recording recording);  // under completionMutex_
    unsigned char endpoint_ = 0;
    std::atomic<bool> resetParser_{false};
    std::atomic<bool> passThrough_{false};
    // Writes: one at a time; its transfer counts in active_.
    std::mutex writeMutex_;
    libusb_device_handle* handle_ = nullptr;  // under mutex_
    unsigned char outEndpoint_ = 0;           // under mutex_
    libusb_transfer* writing_ = nullptr;      // under mutex_
    bool writeDone_ = false;                  // under mutex_
    // Writes given up on while in flight, with their buffers, until they
    // come back; under mutex_.
    std::map<libusb_transfer*, std::vector<std::uint8_t>> givenUp_;
    std::mutex mutex_;  // submit/cancel against stopping_
    std::condition_variable idle_;
    std::vector<libusb_transfer*> transfers_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t maxPacketSize_ = 64;
    int active_ = 0;  // transfers in flight, under mutex_
    bool stopping_ = false;
    bool goneReported_ = false;  // under completionMutex_
    int errorsInARow_ = 0;       // under completionMutex_
    std::thread events_;
    std::atomic<bool> eventsRunning_{false};
};

}  // namespace d2xx::ftdi
