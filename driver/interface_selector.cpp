/*
 * Turns the text that names a device into a kind and a value, then looks for the one interface in
 * a list that fits it. chooseInterface runs the whole path: parseSelector checks and splits the
 * text, matchingInterfaces collects the indexes that selects accepts, and an index comes back only
 * when exactly one fits. Text that cannot be read, no match and several matches all end as nullopt
 * with a message in the caller's error string. Nothing is kept between calls.
 */
#include "interface_selector.h"

namespace d2xx {

namespace {

constexpr std::string_view kSerialPrefix = "serial:";
constexpr std::string_view kPathPrefix = "path:";
constexpr std::string_view kTtyPrefix = "tty:";
constexpr std::size_t kMaxPortDepth = 7;  // USB allows at most 7 tiers of ports

// Accepts 0x20 to 0x7E, so a space passes while a tab, DEL and the bytes of UTF-8 letters do not.
// The cast gives the same comparison whether plain char is signed or not.
bool printable(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

// 1 to 3 digits, no leading zero, from 1 (bus numbers and ports start at 1).
bool positiveNumber(std::string_view digits)
{
    // The empty test must come first, since digits[0] may not be read on an empty view. Refusing a
    // leading zero leaves one spelling per number, which matters because selects compares paths as
    // text.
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
        // Without a dot, substr(0, npos) is the whole rest, so the last port takes the same check
        // as the others. "1.4" is tested as "1", then "4", and ends true at depth 2. "1." leaves
        // an empty rest, which positiveNumber refuses.
        if (!positiveNumber(ports.substr(0, dot))) return false;
        if (++depth > kMaxPortDepth) return false;
        if (dot == std::string_view::npos) return true;
        ports.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<Selector> parseSelector(std::string_view text, std::string& error)
{
    if (text.empty()) {
        error = "empty device selector";
        return std::nullopt;
    }
    if (text.size() > kMaxSelectorLength) {
        error = "device selector longer than " + std::to_string(kMaxSelectorLength) + " characters";
        return std::nullopt;
    }
    if (!printable(text)) {
        error = "device selector with a character that is not printable ASCII";
        return std::nullopt;
    }
    Selector s;
    // substr shortens itself to what is there, so text shorter than the prefix merely compares
    // unequal. The comparison is case-sensitive.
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
        // The empty test guards the read of s.value[0].
        if (s.value.empty() || s.value[0] != '/' || s.value.find("//") != std::string::npos) {
            error = "\"" + std::string(text) + "\" is not a device path; give the whole path, e.g. tty:/dev/ttyACM0";
            return std::nullopt;
        }
    } else {
        // Text with none of the prefixes is kept whole as a description, spaces and colons
        // included.
        s.kind = Selector::Kind::Description;
        s.value = std::string(text);
    }
    return s;
}

bool selects(const Selector& selector, const InterfaceInfo& info)
{
    switch (selector.kind) {
    // The empty test keeps an interface without a serial number from matching a Selector whose
    // value is empty. Path and Tty do the same; Description has no such test, so there empty
    // equals empty.
    case Selector::Kind::Serial: return !info.serial.empty() && info.serial == selector.value;
    case Selector::Kind::Path: return !info.busPath.empty() && info.busPath == selector.value;
    case Selector::Kind::Tty: return !info.node.empty() && info.node == selector.value;
    case Selector::Kind::Description: return info.description == selector.value;
    }
    return false;
}

// The indexes ascend and refer to `list` as passed, so they hold only while that list keeps its
// order.
std::vector<std::size_t> matchingInterfaces(const Selector& selector, const std::vector<InterfaceInfo>& list)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (selects(selector, list[i])) found.push_back(i);
    return found;
}

std::string describeInterface(const InterfaceInfo& info)
{
    // A missing serial number or path shows as "-", whereas a missing node or kind is left out.
    std::string line = "\"" + info.description + "\"";
    line += " serial " + (info.serial.empty() ? std::string("-") : info.serial);
    line += " path " + (info.busPath.empty() ? std::string("-") : info.busPath);
    if (!info.node.empty()) line += " node " + info.node;
    if (!info.kind.empty()) line += " (" + info.kind + ")";
    line += info.canOpen ? std::string(", can be opened") : ", cannot be opened: " + info.whyNot;
    return line;
}

std::optional<std::size_t> chooseInterface(std::string_view text, const std::vector<InterfaceInfo>& list,
                                           std::string& error)
{
    const auto selector = parseSelector(text, error);
    // parseSelector has already filled `error` here.
    if (!selector) return std::nullopt;
    const auto found = matchingInterfaces(*selector, list);
    // On success `error` keeps whatever the caller had in it.
    if (found.size() == 1) return found.front();
    const std::string quoted = "\"" + std::string(text) + "\"";
    if (found.empty()) {
        error = "no interface matches " + quoted;
        if (list.empty()) error += "; none is plugged in";
        for (const auto& info : list) error += "\n  " + describeInterface(info);
        return std::nullopt;
    }
    error = quoted + " matches " + std::to_string(found.size()) + " interfaces; choose one by path:";
    for (std::size_t i : found) error += "\n  " + describeInterface(list[i]);
    return std::nullopt;
}

}  // namespace d2xx
