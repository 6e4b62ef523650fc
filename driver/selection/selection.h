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
    // The one interface the selection names after `taken`, the interface
    // it named at Connect, was lost: as resolve, but a tty: selection
    // stands for what its path named then (ttyStanding), so another
    // adapter that gets the name is never named.
    std::optional<Candidate> resolveAfterLoss(const InterfaceInfo& taken, std::string& why) const;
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

// What a tty: path stands for once the port it named is lost:
//  * Socket: a /dev/serial/by-path/... link names a USB socket: whatever
//    adapter sits in it (a spare plugged in there included);
//  * Adapter: a kernel name (/dev/ttyACM0, /dev/ttyUSB1), a
//    /dev/serial/by-id/... link, any other link: the adapter that had it
//    when the bridge took it, and no other, under whatever name the kernel
//    gives it next.
enum class TtyStanding { Adapter, Socket };
TtyStanding ttyStanding(const std::string& path);

// The one rule for "the same interface" after a loss: whether `now` is the
// interface `taken` was, as `standing` tells. An adapter is its USB serial
// number (when it has one; else its bus path, all that tells it apart); a
// socket is its bus path. An interface with no USB identity is never the
// same as anything (a pseudo-terminal's name may be another program's).
bool sameInterface(const InterfaceInfo& taken, const InterfaceInfo& now, TtyStanding standing);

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
