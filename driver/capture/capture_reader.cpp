/*
 * Pulls USB events out of a capture file through libpcap. Either open() first loads the function
 * table, then gets a pcap handle and checks its link type, which next() passes to the record
 * decoder with each packet. next() loops past records the decoder refuses, counting them by
 * verdict, and keeps libpcap's error text when reading stops short of the end.
 */
#include "capture_reader.h"

#include "pcap_library.h"

namespace d2xx::capture {

namespace {

std::string linkTypeName(const PcapLibrary& lib, int linkType)
{
    const char* name = lib.datalinkName(linkType);
    return name ? std::string(name) + " (" + std::to_string(linkType) + ")" : std::to_string(linkType);
}

}  // namespace

CaptureReader::~CaptureReader()
{
    // pcap_ is only set through lib_, so a non-null handle implies a loaded library.
    if (pcap_) lib_->close(pcap_);
}

bool CaptureReader::loadLibrary(std::string& error)
{
    if (!lib_) lib_ = pcapLibrary(error);
    return lib_ != nullptr;
}

bool CaptureReader::open(const std::string& path, std::string& error)
{
    if (!loadLibrary(error)) return false;
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_ = lib_->openOffline(path.c_str(), message);
    if (!pcap_) {
        error = path + ": " + message;
        return false;
    }
    if (!checkLinkType(error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool CaptureReader::open(std::FILE* file, std::string& error)
{
    if (!loadLibrary(error)) {
        // The reader owns the file from the call on, so failures close it here; once libpcap has
        // accepted it, closing the handle closes the file too.
        std::fclose(file);
        return false;
    }
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_ = lib_->fopenOffline(file, message);
    if (!pcap_) {
        std::fclose(file);
        error = message;
        return false;
    }
    return checkLinkType(error);
}

bool CaptureReader::checkLinkType(std::string& error)
{
    linkType_ = lib_->datalink(pcap_);
    if (linkType_ == kLinkTypeUsbLinux || linkType_ == kLinkTypeUsbLinuxMmapped) return true;
    error = "not a usbmon capture: its link type is " + linkTypeName(*lib_, linkType_) + ", not USB_LINUX (189) or " +
            "USB_LINUX_MMAPPED (220)";
    return false;
}

bool CaptureReader::next(UrbEvent& event)
{
    if (!pcap_) return false;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        const int result = lib_->nextEx(pcap_, &header, &bytes);
        if (result == PCAP_ERROR_BREAK) return false;  // the end of the file
        // 1 means a packet was read; anything else here ends the events for good.
        if (result != 1) {
            truncated_ = lib_->geterr(pcap_);
            return false;
        }
        // caplen is what the file holds of the packet, which can be less than its length on the
        // wire.
        const RecordVerdict verdict = decodeUsbmonRecord(linkType_, {bytes, header->caplen}, event);
        if (verdict == RecordVerdict::Event) return true;
        ++skipped_[verdict];
    }
}

std::uint64_t CaptureReader::skippedTotal() const
{
    std::uint64_t total = 0;
    for (const auto& [verdict, count] : skipped_) total += count;
    return total;
}

}  // namespace d2xx::capture
