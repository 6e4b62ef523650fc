/*
 * Loads libpcap at run time and fills a table of function pointers from it. pcapLibrary() runs
 * load() once, and load() has find() look up each symbol. An empty `why` is the only mark of
 * success, and the outcome is kept for the life of the process.
 */
#include "pcap_library.h"

#include <dlfcn.h>

namespace d2xx::capture {

namespace {

struct Loaded {
    PcapLibrary table{};
    std::string why;  // empty when loaded
};

template <class Function>
bool find(void* library, const char* name, Function& into, std::string& why)
{
    into = reinterpret_cast<Function>(::dlsym(library, name));
    if (!into) why = std::string(kPcapSoname) + " has no " + name;
    return into != nullptr;
}

Loaded load()
{
    Loaded loaded;
    // Never closed: a recorder's writer or a replay may still run at exit.
    void* library = ::dlopen(kPcapSoname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // Read once into a variable, because dlerror() clears its message when called.
        const char* error = ::dlerror();
        loaded.why = std::string("cannot load ") + kPcapSoname + " (the libpcap0.8 package): " +
                     (error ? error : "unknown error");
        return loaded;
    }
    PcapLibrary& t = loaded.table;
    std::string& why = loaded.why;
    // The chain stops at the first missing symbol, so `why` names that one; the partly filled
    // table is then never handed out.
    find(library, "pcap_open_offline", t.openOffline, why) && find(library, "pcap_fopen_offline", t.fopenOffline, why) &&
        find(library, "pcap_open_dead", t.openDead, why) && find(library, "pcap_close", t.close, why) &&
        find(library, "pcap_datalink", t.datalink, why) &&
        find(library, "pcap_datalink_val_to_name", t.datalinkName, why) &&
        find(library, "pcap_next_ex", t.nextEx, why) && find(library, "pcap_geterr", t.geterr, why) &&
        find(library, "pcap_dump_open", t.dumpOpen, why) && find(library, "pcap_dump", t.dump, why) &&
        find(library, "pcap_dump_flush", t.dumpFlush, why) && find(library, "pcap_dump_close", t.dumpClose, why);
    return loaded;
}

}  // namespace

const PcapLibrary* pcapLibrary(std::string& why)
{
    // A failed load is not tried again: later callers get the same reason.
    static const Loaded loaded = load();
    if (!loaded.why.empty()) {
        why = loaded.why;
        return nullptr;
    }
    return &loaded.table;
}

}  // namespace d2xx::capture
