/*
 * Reads the text that names a device, finds the interface it fits, and also works the other way,
 * writing the selectors that pick a given interface alone. chooseInterface goes from text through
 * parseSelector and matchingInterfaces to a single index, or to nullopt and a message.
 * selectorsFor builds candidates from an interface's fields, keeps those that match once in the
 * list, and passes each through parseSelector again before offering it. Reader and writer share
 * the prefixes, so a change to one kind must be made in both.
 */
#include "interface_selector.h"

#include <algorithm>

namespace d2xx {

namespace {

constexpr std::string_view kSerialPrefix = "serial:";
constexpr std::string_view kPathPrefix = "path:";
constexpr std::string_view kTtyPrefix = "tty:";
constexpr std::string_view kReplayPrefix = "replay:";
constexpr std::string_view kDescriptionPrefix = "desc:";
constexpr std::size_t kMaxPortDepth = 7;  // USB allows at most 7 tiers of ports

// An empty view passes; parseSelector has turned empty text away before it asks.
bool printable(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

// 1 to 3 digits, no leading zero, from 1 (bus numbers and ports start at 1).
bool positiveNumber(std::string_view digits)
{
    // The accepted range is 1 to 999. "01" is refused, so a bus path has a single spelling and can
    // be compared as text.
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// "1-1.4": bus, '-', then ports joined by '.'.
bool busPath(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || !positiveNumber(text.substr(0, dash))) return false;
    std::string_view ports = text.substr(dash + 1);
    std::size_t depth = 0;
    for (;;) {
        const auto dot = ports.find('.');
        // The text up to the next dot, or the whole rest when dot is npos, must be a port number.
        // A second dash, as in "1-1-2", fails here because "1-2" is not all digits; a trailing dot
        // fails on the empty rest.
        if (!positiveNumber(ports.substr(0, dot))) return false;
        // The depth is raised before the test, so seven ports pass and an eighth is refused.
        if (++depth > kMaxPortDepth) return false;
        if (dot == std::string_view::npos) return true;
        ports.remove_prefix(dot + 1);
    }
}

// "seral" in "seral:AB12": a single word of letters before the first colon.
bool kindLikeWord(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : text.substr(0, colon))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace

std::optional<Selector> parseSelector(std::string_view text, std::string& error)
{
    if (text.empty()) {
        error = "empty device selector";
        return std::nullopt;
    }
    // The length and character tests come before the messages that quote the text, so what those
    // quote is bounded and printable.
    if (text.size() > kMaxSelectorLength) {
        error = "device selector longer than " + std::to_string(kMaxSelectorLength) + " characters";
        return std::nullopt;
    }
    if (!printable(text)) {
        error = "device selector with a character that is not printable ASCII";
        return std::nullopt;
    }
    Selector s;
    // The part after the prefix is taken as it stands and not parsed again. Thus "desc:serial:X"
    // selects the description "serial:X", which is how selectorsFor writes a description that
    // begins like another kind.
    if (text.substr(0, kSerialPrefix.size()) == kSerialPrefix) {
        s.kind = Selector::Kind::Serial;
        s.value = std::string(text.substr(kSerialPrefix.size()));
        if (s.value.empty()) {
            error = "\"serial:\" needs a serial number, e.g. serial:A50285BI";
            return std::nullopt;
        }
    } else if (text.substr(0, kPathPrefix.size()) == kPathPrefix) {
        s.kind = Selector::Kind::Path;
        s.value = std::string(text.substr(kPathPrefix.size()));
        if (!busPath(s.value)) {
            error = "\"" + std::string(text) + "\" is not a USB bus path; write it as --list-devices shows it, e.g. path:1-1.4";
            return std::nullopt;
        }
    } else if (text.substr(0, kTtyPrefix.size()) == kTtyPrefix) {
        s.kind = Selector::Kind::Tty;
        s.value = std::string(text.substr(kTtyPrefix.size()));
        if (s.value.empty() || s.value[0] != '/' || s.value.find("//") != std::string::npos) {
            error = "\"" + std::string(text) + "\" is not a device path; give the whole path, e.g. tty:/dev/ttyACM0";
            return std::nullopt;
        }
    } else if (text.substr(0, kReplayPrefix.size()) == kReplayPrefix) {
        s.kind = Selector::Kind::Replay;
        s.value = std::string(text.substr(kReplayPrefix.size()));
        if (s.value.empty()) {
            error = "\"replay:\" needs a capture file, e.g. replay:dongle.pcap";
            return std::nullopt;
        }
    } else if (text.substr(0, kDescriptionPrefix.size()) == kDescriptionPrefix) {
        s.kind = Selector::Kind::Description;
        s.value = std::string(text.substr(kDescriptionPrefix.size()));
        if (s.value.empty()) {
            error = "\"desc:\" needs a description, e.g. desc:FT232R USB UART";
            return std::nullopt;
        }
    } else if (kindLikeWord(text)) {
        // A word before a colon is a misspelt kind far more often than a
        // description, which would otherwise be waited for for ever.
        const std::string_view word = text.substr(0, text.find(':') + 1);
        // For "seral:AB12" the word is "seral:", colon included, and the message offers
        // desc:seral:AB12 as the way to mean a description.
        error = "\"" + std::string(word) + "\" is no kind of selector; the kinds are serial:, path:, tty:, replay: and "
                "desc: (a description that really begins with \"" + std::string(word) + "\" is written desc:" +
                std::string(text) + ")";
        return std::nullopt;
    } else if (text[0] == '/') {
        // No dongle describes itself as a path: this is a port named without
        // its prefix, which would otherwise be waited for as a description.
        error = "\"" + std::string(text) + "\" is a path: a serial device is selected as tty:" + std::string(text);
        return std::nullopt;
    } else {
        // Reached only by text that begins with neither a slash nor a word of letters and a colon,
        // such as "FT232R USB UART".
        s.kind = Selector::Kind::Description;
        s.value = std::string(text);
    }
    return s;
}

bool selects(const Selector& selector, const InterfaceInfo& info)
{
    switch (selector.kind) {
    // An interface lacking the field does not match by that kind, even if the selector's value is
    // empty. Only descriptions may match as empty text.
    case Selector::Kind::Serial: return !info.serial.empty() && info.serial == selector.value;
    case Selector::Kind::Path: return !info.busPath.empty() && info.busPath == selector.value;
    case Selector::Kind::Tty: return !info.node.empty() && info.node == selector.value;
    case Selector::Kind::Replay: return !info.replay.empty() && info.replay == selector.value;
    case Selector::Kind::Description: return info.description == selector.value;
    }
    return false;
}

std::vector<std::size_t> matchingInterfaces(const Selector& selector, const std::vector<InterfaceInfo>& list)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (selects(selector, list[i])) found.push_back(i);
    return found;
}

// Gives the written selectors that single out list[index], in the order in which the candidates
// are pushed: replay, tty, path, serial, description. The result may be empty. An index beyond the
// list makes at() throw std::out_of_range.
std::vector<std::string> selectorsFor(std::size_t index, const std::vector<InterfaceInfo>& list)
{
    const InterfaceInfo& info = list.at(index);
    std::vector<Selector> candidates;
    if (!info.replay.empty()) candidates.push_back({Selector::Kind::Replay, info.replay});
    if (!info.node.empty()) candidates.push_back(ttySelector(info.node));
    if (!info.busPath.empty()) candidates.push_back({Selector::Kind::Path, info.busPath});
    if (!info.serial.empty()) candidates.push_back({Selector::Kind::Serial, info.serial});
    // Added even when empty. An empty description is then written as "desc:" and dropped below,
    // because parseSelector refuses that prefix with nothing after it.
    candidates.push_back({Selector::Kind::Description, info.description});
    std::vector<std::string> named;
    for (const Selector& s : candidates) {
        // Two interfaces with the same serial number both match it, so serial: is offered for
        // neither, while their differing paths can still be.
        if (matchingInterfaces(s, list).size() != 1) continue;
        std::string written;
        switch (s.kind) {
        case Selector::Kind::Tty: written = std::string(kTtyPrefix) + s.value; break;
        case Selector::Kind::Replay: written = std::string(kReplayPrefix) + s.value; break;
        case Selector::Kind::Path: written = std::string(kPathPrefix) + s.value; break;
        case Selector::Kind::Serial: written = std::string(kSerialPrefix) + s.value; break;
        case Selector::Kind::Description: {
            // As it is, or after desc: when it would be read as something
            // else (it begins with a kind or a word and a colon, or is a path).
            std::string plainError;
            const auto plain = parseSelector(s.value, plainError);
            // The plain form is kept only if it parses back to the same kind and value. "FT232R
            // USB UART" does; "serial:X" would be read as a serial number and becomes
            // "desc:serial:X". The quotes put around it are for display and no part of the
            // selector.
            written = "\"" + (plain && *plain == s ? s.value : std::string(kDescriptionPrefix) + s.value) + "\"";
            break;
        }
        }
        // What parseSelector would not take back (text beyond printable
        // ASCII, too long) is no selector.
        std::string error;
        // The added quotes are cut off before parsing: the first character is skipped and the
        // length is two less. The view refers to `written`, which may be moved from only after
        // this call. The prefix counts towards the length, so a description that fits by itself
        // can become too long behind desc:.
        const auto back = parseSelector(
            s.kind == Selector::Kind::Description ? std::string_view(written).substr(1, written.size() - 2) : written,
            error);
        if (back && *back == s) named.push_back(std::move(written));
    }
    return named;
}

// Builds one line of four columns with tabs between them: selectors, quoted description, kind, and
// whether it can be opened. The selectors are themselves separated by spaces, and descriptions may
// hold spaces, so only the tabs mark the columns.
std::string listingLine(const InterfaceInfo& info, const std::vector<InterfaceInfo>& all)
{
    const auto same = [&](const InterfaceInfo& other) {
        return other.description == info.description && other.serial == info.serial &&
               other.busPath == info.busPath && other.node == info.node;
    };
    // Looks for the entry by its fields, as `info` may be a copy rather than an element of `all`.
    // The first equal entry is used.
    const auto at = std::find_if(all.begin(), all.end(), same);
    // An interface that is not in `all` is judged as if it were alone, so each selector that can
    // be written for it counts as unique.
    const std::vector<std::string> selectors =
        at == all.end() ? selectorsFor(0, {info}) : selectorsFor(static_cast<std::size_t>(at - all.begin()), all);
    std::string line;
    for (const std::string& selector : selectors) line += (line.empty() ? "" : " ") + selector;
    if (line.empty()) line = "(no selector picks it alone)";
    line += "\t\"" + info.description + "\"\t" + (info.kind.empty() ? std::string("-") : info.kind) + "\t";
    line += info.canOpen ? std::string("can open") : "cannot open: " + info.whyNot;
    return line;
}

// Writes each field present with its selector prefix, in a form that can be given back as a
// selector. Unlike listingLine it does not check that the field is unique, so a shared serial
// number appears as well.
std::string describeInterface(const InterfaceInfo& info)
{
    std::string line = "\"" + info.description + "\"";
    if (!info.replay.empty()) line += " " + std::string(kReplayPrefix) + info.replay;
    if (!info.node.empty()) line += " " + std::string(kTtyPrefix) + info.node;
    if (!info.busPath.empty()) line += " " + std::string(kPathPrefix) + info.busPath;
    if (!info.serial.empty()) line += " " + std::string(kSerialPrefix) + info.serial;
    if (!info.kind.empty()) line += " (" + info.kind + ")";
    line += info.canOpen ? std::string(", can be opened") : ", cannot be opened: " + info.whyNot;
    return line;
}

std::optional<std::size_t> chooseInterface(std::string_view text, const std::vector<InterfaceInfo>& list,
                                           std::string& error)
{
    const auto selector = parseSelector(text, error);
    // The message from parseSelector is passed on unchanged.
    if (!selector) return std::nullopt;
    const auto found = matchingInterfaces(*selector, list);
    // One match leaves `error` as the caller had it, so the returned optional, not the string,
    // tells success.
    if (found.size() == 1) return found.front();
    const std::string quoted = "\"" + std::string(text) + "\"";
    if (found.empty()) {
        error = "no interface matches " + quoted;
        if (list.empty()) error += "; none is plugged in";
        for (const auto& info : list) error += "\n  " + describeInterface(info);
        return std::nullopt;
    }
    error = quoted + " matches " + std::to_string(found.size()) + " interfaces; choose one by path:";
    // Lists only the interfaces that matched, whereas the message for no match lists them all.
    for (std::size_t i : found) error += "\n  " + describeInterface(list[i]);
    return std::nullopt;
}

}  // namespace d2xx
