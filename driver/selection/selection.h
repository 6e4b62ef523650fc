// Which interface is ours: one bridge's selection.
//
// A Selection is the --device selector a bridge was given ("serial:XXXX",
// "path:1-1.4", "tty:/dev/ttyACM0", "replay:FILE", or a description;
// interface_selector.h), or none: the default rule, which takes the first
// interface of a backend that may be taken without one
// (Backend::takenWithoutSelection: FTDI chips and the simulated line, never
// kernel serial ports). It is looked up again (resolve) at every listing
// and open, and at every recovery of an open handle (supervised_device.h):
// one lookup decides at Connect and after a loss, and an open touches no
// other interface.
//
// A value: each bridge holds its own, and the handles it opens keep a copy
// for their supervisor, so two bridges in one process never share one. It
// also carries what the bridge's opens need beyond the interface (the
// --record recorder).
//
// Thread safety: a const Selection may be used from any thread; the
// backends it asks guard themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "d2xx.h"
#include "supervised_device.h"

namespace d2xx {

class Selection {
public:
    // The default rule.
    Selection() = default;

    // The selection `selector` names. Nullopt, with `error`, only for a
    // malformed selector, a tty: path that is there but no serial device, or
    // a capture that cannot be played: a selector that names no interface
    // now, or several, is kept, and names nothing until it names exactly
    // one (a service started before its dongle is plugged in waits for it).
    static std::optional<Selection> parse(const std::string& selector, std::string& error);

    const std::optional<std::string>& selector() const { return selector_; }
    // What the selection is called in messages: "path:1-1.4", or, without
    // one, "an FTDI interface".
    std::string name() const;

    // The one interface the selection names now, or nullopt with `why`.
    std::optional<Candidate> resolve(std::string& why) const;
    // The device list as this selection sees it: the one interface it names
    // (none, with `why`, when it names none now), or, by the default rule,
    // every interface of the backends taken without a selection, in order.
    std::vector<Candidate> candidates(std::string& why) const;

    // For --list-devices: the selected interface alone, probed
    // (Backend::probe) to tell its kind; without a selection, every
    // interface listed, probed only when `probeAll`.
    std::vector<InterfaceInfo> probe(bool probeAll, std::string* error) const;

    // What every open through this selection gets (the recorder of --record).
    const OpenOptions& openOptions() const { return openOptions_; }
    void setOpenOptions(OpenOptions options) { openOptions_ = std::move(options); }

private:
    std::optional<std::string> selector_;
    OpenOptions openOptions_;
};

// The description as the device list gives it: at most DESCRIPTION_SIZE - 1
// characters.
inline std::string listedDescription(const std::string& description)
{
    return description.substr(0, DESCRIPTION_SIZE - 1);
}

// Opens the interface `selection` names now, when its description is
// `name` (as listDevices gave it), supervised (supervised_device.h) by a
// copy of `selection`. INVALID_HANDLE_VALUE, with lastOpenError(), when it
// cannot.
Handle openSelected(const Selection& selection, const char* name);

}  // namespace d2xx
