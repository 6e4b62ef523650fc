// Reading a usbmon capture file (pcap or pcapng) event by event, through
// libpcap (the file formats are libpcap's; nothing here reads them by hand).
//
// A file of another link type is refused with one line saying what it is.
// Records that do not add up (usbmon_record.h) are skipped and counted; a
// file that ends in the middle of a record ends the events there, and
// truncated() says so.
//
// Thread safety: one reader per thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "usbmon_record.h"

struct pcap;

namespace d2xx::capture {

struct PcapLibrary;

class CaptureReader {
public:
    CaptureReader() = default;
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // Opens the capture at `path`; false with a one-line `error`.
    bool open(const std::string& path, std::string& error);
    // Reads the capture from `file` (which the reader closes); for captures
    // held in memory (fmemopen).
    bool open(std::FILE* file, std::string& error);

    // The next event; false at the end of the capture.
    bool next(UrbEvent& event);

    // Records skipped, by what was wrong with them.
    const std::map<RecordVerdict, std::uint64_t>& skipped() const { return skipped_; }
    std::uint64_t skippedTotal() const;
    // Why the events ended before the end of the file ("" when they did not).
    const std::string& truncated() const { return truncated_; }

private:
    bool loadLibrary(std::string& error);
    bool checkLinkType(std::string& error);

    const PcapLibrary* lib_ = nullptr;  // pcap_library.h: loaded at the first open
    ::pcap* pcap_ = nullptr;
    int linkType_ = 0;
    std::map<RecordVerdict, std::uint64_t> skipped_;
    std::string truncated_;
};

}  // namespace d2xx::capture
