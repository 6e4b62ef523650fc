// Text to a signed 32-bit integer, the way the window's number fields are
// read: leading spaces, then either an optional sign and decimal digits in
// the signed 32-bit range (a leading zero does not make it octal), or a
// hexadecimal number introduced by "$", "x", "X", "0x" or "0X", unsigned,
// fitting 32 bits, with 80000000..FFFFFFFF taken as negative (two's
// complement). Nothing may follow the number. Anything else, an empty text
// included, gives no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

std::optional<std::int32_t> StrToInt(std::string_view text);
