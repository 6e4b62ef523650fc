/*
 * Parses a whole text as one signed 32-bit integer. StrToInt drops leading spaces, then lets the
 * prefix pick the hexadecimal or the decimal path; both run through unsignedValue, which
 * accumulates in 64 bits under the caller's limit. Failure travels back as an empty optional, and
 * no state is kept between calls.
 */
#include "str_to_int.h"

namespace {

constexpr std::uint64_t kLargestPositive = 0x7FFFFFFFu;
constexpr std::uint64_t kLargestNegativeMagnitude = 0x80000000u;
constexpr std::uint64_t kLargestHex = 0xFFFFFFFFu;

int decimalDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits of one base up to the end of the text, no larger than `limit`.
std::optional<std::uint64_t> unsignedValue(std::string_view digits, int base, int (*digit)(char),
                                           std::uint64_t limit)
{
    // A lone prefix or sign, such as "$" or "-", arrives here as empty text and gives no value.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checked after each digit, so value is at most 0xFFFFFFFF before the next step and the
        // 64-bit multiplication cannot wrap.
        if (value > limit) return std::nullopt;
    }
    return value;
}

std::optional<std::string_view> afterHexPrefix(std::string_view text)
{
    for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"})
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    return std::nullopt;
}

std::optional<std::int32_t> hexNumber(std::string_view digits)
{
    const auto value = unsignedValue(digits, 16, hexDigit, kLargestHex);
    if (!value) return std::nullopt;
    // Going through uint32_t keeps the bit pattern: "$FFFFFFFF" is 4294967295 and becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

std::optional<std::int32_t> decimalNumber(std::string_view text)
{
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude =
        unsignedValue(text, 10, decimalDigit, negative ? kLargestNegativeMagnitude : kLargestPositive);
    if (!magnitude) return std::nullopt;
    // Negated in 64 bits, because the magnitude 2147483648 fits int32_t only once negated:
    // "-2147483648" is accepted, "2147483648" was refused above.
    const auto value = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::optional<std::int32_t> StrToInt(std::string_view text)
{
    const auto firstNonSpace = text.find_first_not_of(' ');
    if (firstNonSpace == std::string_view::npos) return std::nullopt;
    text.remove_prefix(firstNonSpace);
    if (const auto digits = afterHexPrefix(text)) return hexNumber(*digits);
    return decimalNumber(text);
}
