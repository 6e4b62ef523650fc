// The framed messages of a "Pro" USB-DMX widget.
//
// A Pro widget does not hand the host the raw DMX line: its serial link
// (57600 baud 8N1 on the USB serial chip's side, or a CDC-ACM port) carries
// messages, each
//
//     0x7E, label, data length (16 bits, low byte first, at most 600),
//     the data, 0xE7
//
// The widget finds the breaks itself and sends every DMX packet it receives
// as one label-5 message: a status byte, then the start code and its slots.
//
// Pure: no threads, no I/O, no clock. A MessageParser belongs to one thread
// at a time (the one feeding it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace d2xx::pro {

inline constexpr std::uint8_t kStartOfMessage = 0x7E;
inline constexpr std::uint8_t kEndOfMessage = 0xE7;
inline constexpr std::size_t kMaxDataLength = 600;
// Start, label, two length bytes; the end byte follows the data.
inline constexpr std::size_t kHeaderLength = 4;

enum Label : std::uint8_t {
    GetWidgetParameters = 3,
    ReceivedDmxPacket = 5,
    ReceiveDmxOnChange = 8,
    ChangeOfStateReceived = 9,
    GetWidgetSerialNumber = 10,
};

// The bytes of one message. `data` longer than kMaxDataLength is cut to it.
std::vector<std::uint8_t> encodeMessage(std::uint8_t label, std::span<const std::uint8_t> data);

// A state machine over the widget's byte stream, fed in any split.
//
// Resynchronisation: bytes before a 0x7E are skipped. A message whose length
// is over 600, or whose byte after the data is not 0xE7, is dropped and
// counted; the bytes after its 0x7E are then scanned again, so a message
// that began inside the broken one is still found, and no two messages are
// ever joined. 0xE7 and 0x7E inside the data are data (the length says where
// the data ends). Memory stays bounded by one message.
class MessageParser {
public:
    using Handler = std::function<void(std::uint8_t label, std::span<const std::uint8_t> data)>;

    MessageParser();

    // Calls `handler` once per well-formed message, in stream order. The
    // span is valid during the call only. The handler must not feed this
    // parser.
    void feed(std::span<const std::uint8_t> bytes, const Handler& handler);
    // Forgets a message begun and not ended (e.g. the link was reopened).
    void reset();

    // Messages begun with 0x7E and then dropped: length over 600, or no
    // 0xE7 after the data.
    std::uint64_t messagesDropped() const;
    // Bytes outside any message begun (garbage before a 0x7E).
    std::uint64_t bytesSkipped() const;

private:
    enum class State { Start, Label, LengthLow, LengthHigh, Data, End };

    void consume(std::uint8_t byte, const Handler& handler);
    void dropAndRescan();

    State state_ = State::Start;
    std::size_t length_ = 0;
    // The bytes of the message under way, from its 0x7E on.
    std::vector<std::uint8_t> message_;
    // Bytes of a dropped message to be scanned again, before any new input.
    std::deque<std::uint8_t> rescan_;
    std::uint64_t messagesDropped_ = 0;
    std::uint64_t bytesSkipped_ = 0;
};

// What a widget told about itself when probed.
struct WidgetInfo {
    // The label-10 reply, 4 BCD bytes (lowest two digits first), as the
    // decimal number printed on the widget.
    std::optional<std::uint32_t> serialNumber;
    // The label-3 reply: (firmware high << 8) | firmware low.
    std::optional<std::uint16_t> firmwareVersion;
    // e.g. "Pro widget, firmware 1.44, serial 12345678"
    std::string describe() const;
};

// The serial number of a label-10 reply: exactly 4 bytes, every nibble a
// decimal digit; otherwise nullopt.
std::optional<std::uint32_t> decodeSerialNumber(std::span<const std::uint8_t> data);
// The firmware version of a label-3 reply: at least 2 bytes (low, high,
// then break time, mark-after-break time, rate); otherwise nullopt.
std::optional<std::uint16_t> decodeFirmwareVersion(std::span<const std::uint8_t> data);

}  // namespace d2xx::pro
