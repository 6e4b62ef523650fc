// libpcap, loaded when a capture is first read or written (--device
// replay:FILE, --record, the capture survey), not when the program starts:
// libpcap brings libdbus and libsystemd with it, about 1 MB of a bridge's
// resident memory that a bridge without captures never uses. It is loaded
// by its soname from the system's library path, as the dynamic linker would
// have loaded it at start, and the few functions the capture code calls are
// looked up once.
//
// Thread safety: any thread; the first call loads, under the guard of a
// function-local static (the binding to a system library, like the USB
// context: nothing of a connection's). The table never changes after.
#pragma once

#include <pcap/pcap.h>

#include <string>

namespace d2xx::capture {

struct PcapLibrary {
    decltype(&::pcap_open_offline) openOffline;
    decltype(&::pcap_fopen_offline) fopenOffline;
    decltype(&::pcap_open_dead) openDead;
    decltype(&::pcap_close) close;
    decltype(&::pcap_datalink) datalink;
    decltype(&::pcap_datalink_val_to_name) datalinkName;
    decltype(&::pcap_next_ex) nextEx;
    decltype(&::pcap_geterr) geterr;
    decltype(&::pcap_dump_open) dumpOpen;
    decltype(&::pcap_dump) dump;
    decltype(&::pcap_dump_flush) dumpFlush;
    decltype(&::pcap_dump_close) dumpClose;
};

// The soname looked for (Debian's libpcap0.8 package).
inline constexpr const char* kPcapSoname = "libpcap.so.0.8";

// libpcap's functions; null, with why, when it cannot be loaded.
const PcapLibrary* pcapLibrary(std::string& why);

}  // namespace d2xx::capture
