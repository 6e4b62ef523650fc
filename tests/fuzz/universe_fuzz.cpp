// libFuzzer target: the universe text conversion against a reference built
// a different way (whole-text regular expressions, then the value computed
// in 64-bit arithmetic from the significant digits), on any bytes at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "str_to_int.h"

namespace {

// Tries the decimal pattern, then the hex one, and gives nothing when neither fits the whole text.
// Leading spaces pass in both, but a sign passes only in decimal, so "-x1" is refused.
std::optional<std::int32_t> reference(const std::string& text)
{
    static const std::regex decimal("^ *([+-]?)([0-9]+)$");
    static const std::regex hex("^ *(?:\\$|x|X|0x|0X)([0-9a-fA-F]+)$");
    std::smatch m;
    if (std::regex_match(text, m, decimal)) {
        const std::string digits = m[2].str();
        // Leading zeros go first, so that the digit count alone bounds the value: "000000000012"
        // has 12 digits but counts as 2. All zeros leave "0".
        const auto first = digits.find_first_not_of('0');
        const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
        if (significant.size() > 10) return std::nullopt;
        long long value = 0;  // at most 10 digits: fits easily
        for (const char c : significant) value = value * 10 + (c - '0');
        if (m[1].str() == "-") value = -value;
        // The sign is applied before the range check, so -2147483648 passes while 2147483648 does
        // not.
        if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    if (std::regex_match(text, m, hex)) {
        const std::string digits = m[1].str();
        const auto first = digits.find_first_not_of('0');
        const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
        if (significant.size() > 8) return std::nullopt;
        const unsigned long value = std::strtoul(significant.c_str(), nullptr, 16);
        // Hex is read as a 32-bit pattern: FFFFFFFF becomes -1 and 80000000 becomes INT32_MIN, a
        // value that decimal refuses without its minus sign.
        return static_cast<std::int32_t>(value >= 0x80000000ul ? static_cast<long long>(value) - 0x100000000ll
                                                                : static_cast<long long>(value));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto got = StrToInt(std::string_view(text));
    const auto want = reference(text);
    if (got != want) {
        // %s ends at the first zero byte, so the text printed can be shorter than the input that
        // failed.
        std::fprintf(stderr, "universe text [%s]: got %s%d, reference %s%d\n", text.c_str(),
                     got ? "" : "error ", got.value_or(0), want ? "" : "error ", want.value_or(0));
        std::abort();
    }
    return 0;
}
