// Choosing one interface by a selector the user typed (--device):
//
//   serial:XXXX    the interface with USB serial number XXXX
//   path:1-1.4     the interface on USB bus 1, port path 1.4 (the sysfs name)
//   tty:PATH       the serial device at PATH ("tty:/dev/ttyACM0", a
//                  /dev/serial/by-id link, a pseudo-terminal); d2xx.cpp
//                  resolves the path to its real one before matching
//   replay:REQUEST    a usbmon capture played back (capture/replay_backend.h:
//                  FILE[#BUS.ADDR][@fast][@loop]); never listed
//   desc:TEXT      the interface with the description TEXT, whatever it holds
//   anything else  the interface with that description, but for a single
//                  word of letters before a colon ("seral:AB12", "bogus:1"),
//                  which is refused as a misspelt kind (a description that
//                  really begins so is written desc:TEXT), and a path
//                  (a port is tty:PATH)
//
// Clone dongles often share one serial number, so a serial (or a
// description) may name several interfaces; the bus path names one while
// nothing is re-plugged. A selector that names none, or more than one, is an
// error that says so and lists the candidates.
//
// The selector is outside text: parseSelector accepts only printable ASCII
// of a bounded length, a bus path only in its sysfs form (bus, '-', port
// numbers joined by '.'), a tty path only absolute, without "//", and no
// longer than kMaxSelectorLength.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx.h"

namespace d2xx {

struct Selector {
    enum class Kind { Serial, Path, Tty, Replay, Description };
    Kind kind = Kind::Description;
    std::string value;
    bool operator==(const Selector&) const = default;
};

inline constexpr std::size_t kMaxSelectorLength = 128;

// The selector in `text`, or nullopt with `error` saying what is wrong.
std::optional<Selector> parseSelector(std::string_view text, std::string& error);

bool selects(const Selector& selector, const InterfaceInfo& info);

// The indices of the interfaces in `list` that `selector` names.
std::vector<std::size_t> matchingInterfaces(const Selector& selector, const std::vector<InterfaceInfo>& list);

// The one interface `text` names, or nullopt with `error`: a bad selector,
// none named (with what there is), or several (with each one's serial and
// bus path, so that the user can pick by path).
std::optional<std::size_t> chooseInterface(std::string_view text, const std::vector<InterfaceInfo>& list,
                                           std::string& error);

// The selector for the serial device at `path` (already canonical).
inline Selector ttySelector(std::string path) { return Selector{Selector::Kind::Tty, std::move(path)}; }

// The selectors that pick the interface at `index` of `list` and no other,
// as they are written after --device (most specific first: tty:, path:,
// serial:, then the description in double quotes, after desc: when it
// would not be read as a description by itself). Empty when none does
// (two clones with one serial and one description, neither on a bus path).
std::vector<std::string> selectorsFor(std::size_t index, const std::vector<InterfaceInfo>& list);

// One line of --list-devices for `info`, one of `all` (what the backends
// list, to tell which selectors pick it alone): its selectors, then a tab,
// the description in double quotes, a tab, its kind ("-" when not probed),
// a tab, and "can open" or "cannot open: why".
std::string listingLine(const InterfaceInfo& info, const std::vector<InterfaceInfo>& all);

// One line for error messages: description, serial number, bus path, kind,
// and why it cannot be opened.
std::string describeInterface(const InterfaceInfo& info);

}  // namespace d2xx
