// Byte streams a Pro widget sends, built for the tests: messages, label-5
// packets, and their concatenation. Header-only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pro_messages.h"

namespace protest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes message(std::uint8_t label, const Bytes& data) { return d2xx::pro::encodeMessage(label, data); }

// A label-5 message: the status byte, then the frame (start code and slots).
inline Bytes dmxPacket(const Bytes& frame, std::uint8_t status = 0)
{
    Bytes data{status};
    data.insert(data.end(), frame.begin(), frame.end());
    return message(d2xx::pro::ReceivedDmxPacket, data);
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A frame of `length` bytes (start code first) whose slots differ from one
// seed to the next. Slots 1 and 2 are the protocol's own marks 0xE7 and
// 0x7E; no other slot is 0x7E, so a parser that scans such a frame for a
// start finds exactly one, at slot 2, and the length it would read there
// (slots 4 and 5) is over 600 for every seed below 8.
inline Bytes frame(std::size_t length, std::uint8_t seed, std::uint8_t startCode = 0)
{
    Bytes f(length);
    if (length == 0) return f;
    f[0] = startCode;
    for (std::size_t i = 1; i < length; ++i) {
        f[i] = static_cast<std::uint8_t>(seed * 29 + i * 13);
        if (f[i] == d2xx::pro::kStartOfMessage) --f[i];
    }
    if (length > 3) {
        f[1] = d2xx::pro::kEndOfMessage;
        f[2] = d2xx::pro::kStartOfMessage;
    }
    return f;
}

}  // namespace protest
