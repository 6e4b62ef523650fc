// Recording what an interface delivers as a usbmon capture (--record FILE):
// link type USB_LINUX_MMAPPED, one record per URB as the kernel's usbmon
// would show it, so that Wireshark and tshark open it and replay: plays it.
// Written: the device's descriptors when it is opened (GET_DESCRIPTOR
// submissions and completions), each completed bulk-IN transfer, and each
// purge of the chip's receive buffer (the vendor request, submission and
// completion): a replay needs the purges to read the bytes after them as
// they were read live.
//
// The reading thread never waits for the disk: it hands each record to a
// bounded queue, and a writer thread of the recorder writes them (through
// libpcap). When the queue is full the record is dropped and counted; at
// the size limit the recording stops and says so once.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usbmon_record.h"

struct pcap;
struct pcap_dumper;

namespace d2xx::capture {

struct PcapLibrary;

inline constexpr std::uint64_t kDefaultRecordLimit = 100ull * 1000 * 1000;  // bytes

class CaptureRecorder {
public:
    // Pending records beyond these are dropped (about a second of a full
    // rate line's transfers, many times over).
    static constexpr std::size_t kMaxPendingRecords = 16384;
    static constexpr std::size_t kMaxPendingBytes = 8u << 20;

    // Creates `path` (its pcap header written at once); null with `error`.
    static std::shared_ptr<CaptureRecorder> create(const std::string& path, std::uint64_t limitBytes,
                                                   std::string& error);
    ~CaptureRecorder();
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

    // The device at `where` was opened: its descriptors, as read at
    // enumeration.
    void deviceOpened(BusAddress where, const std::vector<std::uint8_t>& deviceDescriptor,
                      const std::vector<std::uint8_t>& configDescriptor);
    // A bulk-IN transfer from `endpoint` completed with `count` bytes.
    void bulkIn(BusAddress where, std::uint8_t endpoint, const std::uint8_t* data, std::size_t count);
    // A control request without data went to the device and was done.
    void controlOut(BusAddress where, const SetupPacket& setup);

    // Writes what is pending, closes the file and takes no more.
    void finish();

    std::uint64_t recordsDropped() const;
    std::uint64_t bytesWritten() const;
    bool limitReached() const;

private:
    CaptureRecorder(std::string path, std::uint64_t limitBytes, const PcapLibrary& lib, ::pcap* dead,
                    pcap_dumper* dumper);
    void push(UrbEvent&& event);
    void pushPair(UrbEvent submission, UrbEvent completion);
    UrbEvent stamped(BusAddress where, EventType type, TransferType transfer, std::uint8_t endpoint);
    void write();
    bool writeOne(const UrbEvent& event);  // writer thread; false at the limit

    const std::string path_;
    const std::uint64_t limit_;
    const PcapLibrary& lib_;  // pcap_library.h
    ::pcap* dead_;
    pcap_dumper* dumper_;  // writer thread, then finish()

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<UrbEvent> pending_;  // under mutex_
    std::size_t pendingBytes_ = 0;  // under mutex_
    std::uint64_t dropped_ = 0;     // under mutex_
    std::uint64_t written_ = 0;     // under mutex_
    std::uint64_t nextId_ = 1;      // under mutex_
    bool limitReached_ = false;     // under mutex_
    bool finishing_ = false;        // under mutex_
    std::thread writer_;
};

}  // namespace d2xx::capture
