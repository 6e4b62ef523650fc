#include "capture_reader.h"

#include <pcap/pcap.h>

namespace d2xx::capture {

namespace {

std::string linkTypeName(int linkType)
{
    const char* name = pcap_datalink_val_to_name(linkType);
    return name ? std::string(name) + " (" + std::to_string(linkType) + ")" : std::to_string(linkType);
}

}  // namespace

CaptureReader::~CaptureReader()
{
    if (pcap_) pcap_close(pcap_);
}

bool CaptureReader::open(const std::string& path, std::string& error)
{
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_ = pcap_open_offline(path.c_str(), message);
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
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_ = pcap_fopen_offline(file, message);
    if (!pcap_) {
        std::fclose(file);
        error = message;
        return false;
    }
    return checkLinkType(error);
}

bool CaptureReader::checkLinkType(std::string& error)
{
    linkType_ = pcap_datalink(pcap_);
    if (linkType_ == kLinkTypeUsbLinux || linkType_ == kLinkTypeUsbLinuxMmapped) return true;
    error = "not a usbmon capture: its link type is " + linkTypeName(linkType_) + ", not USB_LINUX (189) or " +
            "USB_LINUX_MMAPPED (220)";
    return false;
}

bool CaptureReader::next(UrbEvent& event)
{
    if (!pcap_) return false;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        const int result = pcap_next_ex(pcap_, &header, &bytes);
        if (result == PCAP_ERROR_BREAK) return false;  // the end of the file
        if (result != 1) {
            truncated_ = pcap_geterr(pcap_);
            return false;
        }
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
