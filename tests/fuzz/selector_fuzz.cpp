// libFuzzer target: the device selector (--device) as typed by a user, and
// the choice of one interface by it.
//
// Checked for every input:
//  * a parsed selector has a non-empty, printable value within the length
//    limit; a bus path is digits, one '-', digits joined by '.';
//  * a tty path is absolute, without "//";
//  * writing the selector back ("serial:" / "path:" / "tty:" / "replay:" /
//    "desc:") parses to the same selector;
//  * a description not written after desc: never begins with a single word
//    of letters and a colon (that is a misspelt kind, refused);
//  * chooseInterface picks an interface only when the selector names
//    exactly that one, and otherwise says why in printable text (lines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "interface_selector.h"

namespace {

using d2xx::InterfaceInfo;
using d2xx::Selector;

const std::vector<InterfaceInfo>& plugged()
{
    static const std::vector<InterfaceInfo> list{
        {"FT232R USB UART", "A50285BI", "1-1.4", "ftdi", true, {}, {}, {}},
        {"FT232R USB UART", "A50285BI", "1-1.5", "ftdi", true, {}, {}, {}},
        {"USB-DMX In", "FT5X9K2Q", "3-2", "ftdi", false, "busy", {}, {}},
        {"DMX512 virtual interface", "", "", "virtual", true, {}, {}, {}},
        {"DMX USB PRO (ttyACM0)", "EN123456", "1-2", "tty cdc_acm", true, {}, "/dev/ttyACM0", {}},
        {"Lumen:DMX", "", "4-1", "ftdi", true, {}, {}, {}},
    };
    return list;
}

void check(bool condition)
{
    if (!condition) std::abort();
}

bool printableLines(const std::string& text)
{
    for (char c : text)
        if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return false;
    return true;
}

std::string written(const Selector& s)
{
    switch (s.kind) {
    case Selector::Kind::Serial: return "serial:" + s.value;
    case Selector::Kind::Path: return "path:" + s.value;
    case Selector::Kind::Tty: return "tty:" + s.value;
    case Selector::Kind::Replay: return "replay:" + s.value;
    case Selector::Kind::Description: {
        // As it is when that reads back as this description, else after desc:.
        std::string error;
        const auto plain = d2xx::parseSelector(s.value, error);
        return plain && *plain == s ? s.value : "desc:" + s.value;
    }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto selector = d2xx::parseSelector(text, error);
    if (selector) {
        check(!selector->value.empty() && selector->value.size() <= d2xx::kMaxSelectorLength);
        check(printableLines(selector->value) && selector->value.find('\n') == std::string::npos);
        if (selector->kind == Selector::Kind::Path) {
            check(selector->value.find_first_not_of("0123456789-.") == std::string::npos);
            check(selector->value.find('-') == selector->value.rfind('-'));
        }
        if (selector->kind == Selector::Kind::Tty)
            check(selector->value[0] == '/' && selector->value.find("//") == std::string::npos);
        if (selector->kind == Selector::Kind::Description && text.substr(0, 5) != "desc:") {
            const auto colon = text.find(':');
            if (colon != std::string_view::npos && colon > 0)
                check(text.substr(0, colon).find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos);
        }
        std::string again;
        const auto reparsed = d2xx::parseSelector(written(*selector), again);
        check(reparsed && *reparsed == *selector);
    } else {
        check(!error.empty() && printableLines(error));
    }

    std::string why;
    const auto chosen = d2xx::chooseInterface(text, plugged(), why);
    if (chosen) {
        check(selector.has_value());
        check(*chosen < plugged().size() && d2xx::selects(*selector, plugged()[*chosen]));
        check(d2xx::matchingInterfaces(*selector, plugged()).size() == 1);
    } else {
        check(!why.empty() && printableLines(why));
        if (selector) check(d2xx::matchingInterfaces(*selector, plugged()).size() != 1);
    }
    return 0;
}
