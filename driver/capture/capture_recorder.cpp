/*
 * Turns opened devices, bulk-IN completions and control requests into usbmon records and writes
 * them to a pcap file from its own thread. Callers build their events outside the lock, and push()
 * queues them under mutex_ within fixed bounds. write() takes them out one by one and has
 * writeOne() encode and dump them with the mutex released, so slow writes hold up only the writer.
 * finish() stops and joins that thread before it closes the dumper the thread uses.
 */
#include "capture_recorder.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>

#include "pcap_library.h"
#include "usb_descriptors.h"

namespace d2xx::capture {

namespace {

constexpr int kSnapLength = 65535;
// The pcap format puts 24 bytes before the first record and 16 before each record; counting both
// keeps written_ in step with the file's size.
constexpr std::uint64_t kFileHeaderBytes = 24;
constexpr std::uint64_t kRecordHeaderBytes = 16;
constexpr auto kFlushEvery = std::chrono::seconds(1);
// The writer takes what is pending this often (or when much is pending):
// not woken at every transfer, it costs the reading thread no wake-up.
constexpr auto kWriteEvery = std::chrono::milliseconds(50);
constexpr std::size_t kWakeAtRecords = 512;

// Wall-clock time since the epoch, as pcap timestamps need; the flush interval uses the steady
// clock instead.
std::chrono::microseconds now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace

std::shared_ptr<CaptureRecorder> CaptureRecorder::create(const std::string& path, std::uint64_t limitBytes,
                                                         std::string& error)
{
    const PcapLibrary* lib = pcapLibrary(error);
    if (!lib) return nullptr;
    ::pcap* dead = lib->openDead(kLinkTypeUsbLinuxMmapped, kSnapLength);
    if (!dead) {
        error = "libpcap cannot start";
        return nullptr;
    }
    pcap_dumper_t* dumper = lib->dumpOpen(dead, path.c_str());
    if (!dumper) {
        error = path + ": " + lib->geterr(dead);
        // The dumper does not exist yet, so only the dead handle needs closing.
        lib->close(dead);
        return nullptr;
    }
    lib->dumpFlush(dumper);
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<CaptureRecorder>(new CaptureRecorder(path, limitBytes, *lib, dead, dumper));
}

CaptureRecorder::CaptureRecorder(std::string path, std::uint64_t limitBytes, const PcapLibrary& lib, ::pcap* dead,
                                 pcap_dumper* dumper)
    : path_(std::move(path)), limit_(limitBytes), lib_(lib), dead_(dead), dumper_(dumper), written_(kFileHeaderBytes)
{
    // Started in the body, when every member is initialized, because write() uses the mutex, the
    // queue and the dumper at once.
    writer_ = std::thread([this] { write(); });
}

CaptureRecorder::~CaptureRecorder() { finish(); }

// The id stays unset here: it is given under mutex_ together with the push, so ids rise in queue
// order.
UrbEvent CaptureRecorder::stamped(BusAddress where, EventType type, TransferType transfer, std::uint8_t endpoint)
{
    UrbEvent e;
    e.type = type;
    e.transfer = transfer;
    e.endpoint = endpoint;
    e.device = where;
    e.time = now();
    return e;
}

void CaptureRecorder::deviceOpened(BusAddress where, const std::vector<std::uint8_t>& deviceDescriptor,
                                   const std::vector<std::uint8_t>& configDescriptor)
{
    const std::pair<std::uint8_t, const std::vector<std::uint8_t>*> descriptors[] = {
        {kDeviceDescriptorType, &deviceDescriptor}, {kConfigDescriptorType, &configDescriptor}};
    for (const auto& [type, bytes] : descriptors) {
        if (bytes->empty()) continue;
        UrbEvent submission = stamped(where, EventType::Submit, TransferType::Control, 0x80);
        const auto length = static_cast<std::uint16_t>(bytes->size());
        // The descriptor type sits in the high byte of the setup value: type 1, the device
        // descriptor, gives 0x0100. CaptureSurvey::add() shifts it back down to learn what was
        // asked.
        submission.setup = SetupPacket{0x80, kGetDescriptor, static_cast<std::uint16_t>(type << 8), 0, length};
        submission.urbLength = length;
        UrbEvent completion = stamped(where, EventType::Complete, TransferType::Control, 0x80);
        completion.urbLength = length;
        completion.data = *bytes;
        pushPair(std::move(submission), std::move(completion));
    }
}

void CaptureRecorder::bulkIn(BusAddress where, std::uint8_t endpoint, const std::uint8_t* data, std::size_t count)
{
    UrbEvent e = stamped(where, EventType::Complete, TransferType::Bulk, endpoint);
    e.urbLength = static_cast<std::uint32_t>(count);
    // Copied before the lock is taken, so the caller may reuse its buffer on return and the mutex
    // is held only briefly.
    e.data.assign(data, data + count);
    std::lock_guard lock(mutex_);
    e.id = nextId_++;
    push(std::move(e));
}

void CaptureRecorder::controlOut(BusAddress where, const SetupPacket& setup)
{
    UrbEvent submission = stamped(where, EventType::Submit, TransferType::Control, 0x00);
    submission.setup = setup;
    UrbEvent completion = stamped(where, EventType::Complete, TransferType::Control, 0x00);
    pushPair(std::move(submission), std::move(completion));
}

// Both halves are pushed under one lock, so no other thread's record comes between them, and they
// share the id by which a reader matches completion to submission.
void CaptureRecorder::pushPair(UrbEvent submission, UrbEvent completion)
{
    std::lock_guard lock(mutex_);
    submission.id = completion.id = nextId_++;
    push(std::move(submission));
    push(std::move(completion));
}

// Under mutex_.
void CaptureRecorder::push(UrbEvent&& event)
{
    // Records arriving after the end or the limit are discarded without counting as dropped.
    if (finishing_ || limitReached_) return;
    // The byte bound counts payload only, and reaching it exactly is allowed: with 8388000 bytes
    // pending, a 512-byte event makes 8388512 and fits under 8388608, but a second one would not.
    if (pending_.size() >= kMaxPendingRecords || pendingBytes_ + event.data.size() > kMaxPendingBytes) {
        ++dropped_;
        return;
    }
    pendingBytes_ += event.data.size();
    pending_.push_back(std::move(event));
    // Equality, not at least: the writer is notified as the queue grows to 512, not again for each
    // record beyond that.
    if (pending_.size() == kWakeAtRecords) wake_.notify_one();
}

// Called without mutex_ held, since it takes the lock itself for the accounting and then does the
// file output unlocked.
bool CaptureRecorder::writeOne(const UrbEvent& event)
{
    const std::vector<std::uint8_t> record = encodeUsbmonRecord(event);
    const std::uint64_t size = kRecordHeaderBytes + record.size();
    {
        std::lock_guard lock(mutex_);
        // A record is written whole or not at all: with a limit of 1000 and 900 written, a
        // 100-byte record needs 116 and ends the recording. The flag and the emptied queue change
        // under one lock, so nothing can be queued afterwards.
        if (written_ + size > limit_) {
            limitReached_ = true;
            pending_.clear();
            pendingBytes_ = 0;
            return false;
        }
        written_ += size;
    }
    pcap_pkthdr header{};
    // pcap wants seconds and microseconds apart: 1500000 becomes 1 s and 500000 us.
    header.ts.tv_sec = static_cast<time_t>(event.time.count() / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(event.time.count() % 1000000);
    header.caplen = header.len = static_cast<bpf_u_int32>(record.size());
    // pcap_dump has the signature of a packet callback, so the dumper travels as its u_char user
    // argument.
    lib_.dump(reinterpret_cast<u_char*>(dumper_), &header, record.data());
    return true;
}

void CaptureRecorder::write()
{
    pthread_setname_np(pthread_self(), "record");
    auto flushed = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Returns early on finish() or a long queue, and otherwise after 50 ms, when whatever is
        // pending is written.
        wake_.wait_for(lock, kWriteEvery, [this] { return finishing_ || pending_.size() >= kWakeAtRecords; });
        while (!pending_.empty()) {
            // Moved out before unlocking, because writeOne() may clear the queue; the byte count
            // is then taken from the moved event, which now owns the data.
            UrbEvent event = std::move(pending_.front());
            pending_.pop_front();
            pendingBytes_ -= event.data.size();
            lock.unlock();
            const bool fits = writeOne(event);
            lock.lock();
            if (!fits) {
                std::fprintf(stderr, "dmx2kvn: --record: %s reached its limit of %llu bytes; recording stopped\n",
                             path_.c_str(), static_cast<unsigned long long>(limit_));
                // push() refuses everything from here on, so this message appears once; the thread
                // itself stays until finish().
                break;
            }
        }
        if (std::chrono::steady_clock::now() - flushed >= kFlushEvery || finishing_) {
            lock.unlock();
            lib_.dumpFlush(dumper_);
            lock.lock();
            flushed = std::chrono::steady_clock::now();
        }
        // The queue is checked again because the flush released the lock: records queued
        // meanwhile, just before finishing_ was set, get another round.
        if (finishing_ && pending_.empty()) return;
    }
}

void CaptureRecorder::finish()
{
    {
        std::lock_guard lock(mutex_);
        // The first caller does the joining and closing; later ones, such as the destructor after
        // an explicit finish(), return here, so the handles are closed once.
        if (finishing_) return;
        finishing_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    lib_.dumpClose(dumper_);
    lib_.close(dead_);
    std::lock_guard lock(mutex_);
    if (dropped_ != 0)
        std::fprintf(stderr, "dmx2kvn: --record: %llu records were dropped (the disk did not keep up)\n",
                     static_cast<unsigned long long>(dropped_));
}

std::uint64_t CaptureRecorder::recordsDropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Includes the file and record headers, and may run slightly ahead of the file because writeOne()
// counts a record before dumping it.
std::uint64_t CaptureRecorder::bytesWritten() const
{
    std::lock_guard lock(mutex_);
    return written_;
}

bool CaptureRecorder::limitReached() const
{
    std::lock_guard lock(mutex_);
    return limitReached_;
}

}  // namespace d2xx::capture
