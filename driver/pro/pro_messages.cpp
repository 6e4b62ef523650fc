/*
 * Builds outgoing messages and finds incoming ones in a byte stream. feed passes each byte to
 * consume, which steps through the header, data and end states and calls the handler once the end
 * byte fits. When a length or end byte is wrong, dropAndRescan queues the collected bytes, and
 * feed replays them before it takes the next input byte. The decode functions then turn reply data
 * into numbers.
 */
#include "pro_messages.h"

#include <algorithm>

namespace d2xx::pro {

std::vector<std::uint8_t> encodeMessage(std::uint8_t label, std::span<const std::uint8_t> data)
{
    const std::size_t length = std::min(data.size(), kMaxDataLength);
    std::vector<std::uint8_t> message;
    message.reserve(kHeaderLength + length + 1);
    message.push_back(kStartOfMessage);
    message.push_back(label);
    // A length of 600 is 0x0258 and goes out as 0x58, 0x02.
    message.push_back(static_cast<std::uint8_t>(length & 0xFF));
    message.push_back(static_cast<std::uint8_t>(length >> 8));
    message.insert(message.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    message.push_back(kEndOfMessage);
    return message;
}

// Room for the longest message, 4 + 600 + 1 = 605 bytes, so collecting one needs no reallocation.
MessageParser::MessageParser() { message_.reserve(kHeaderLength + kMaxDataLength + 1); }

void MessageParser::feed(std::span<const std::uint8_t> bytes, const Handler& handler)
{
    for (const std::uint8_t byte : bytes) {
        consume(byte, handler);
        // A dropped message puts its bytes back here; they precede the rest
        // of the input, and a drop among them puts fewer back, so this ends.
        while (!rescan_.empty()) {
            const std::uint8_t again = rescan_.front();
            rescan_.pop_front();
            consume(again, handler);
        }
    }
}

// The two counters are kept, so they run on across a reset.
void MessageParser::reset()
{
    state_ = State::Start;
    length_ = 0;
    message_.clear();
    rescan_.clear();
}

std::uint64_t MessageParser::messagesDropped() const { return messagesDropped_; }

std::uint64_t MessageParser::bytesSkipped() const { return bytesSkipped_; }

// The bytes go to the front of rescan_ because any still waiting there came later in the stream.
// For 7E 05 7E 0A the length reads 0x0A7E = 2686, over the limit: 05 is then skipped and the
// second 7E begins a new message. Bytes skipped this way count in bytesSkipped_ too.
void MessageParser::dropAndRescan()
{
    ++messagesDropped_;
    // Everything after the broken message's 0x7E may hold the next one.
    rescan_.insert(rescan_.begin(), message_.begin() + 1, message_.end());
    message_.clear();
    state_ = State::Start;
}

void MessageParser::consume(std::uint8_t byte, const Handler& handler)
{
    if (state_ == State::Start) {
        if (byte != kStartOfMessage) {
            ++bytesSkipped_;
            return;
        }
        message_.clear();
    }
    message_.push_back(byte);
    switch (state_) {
    case State::Start:
        state_ = State::Label;
        return;
    case State::Label:
        state_ = State::LengthLow;
        return;
    case State::LengthLow:
        length_ = byte;
        state_ = State::LengthHigh;
        return;
    case State::LengthHigh:
        length_ |= std::size_t{byte} << 8;
        if (length_ > kMaxDataLength) return dropAndRescan();
        // With no data the Data state must be passed over, as it takes a byte before it compares
        // the size.
        state_ = length_ == 0 ? State::End : State::Data;
        return;
    case State::Data:
        // The byte is already stored, so equality holds on the last data byte.
        if (message_.size() == kHeaderLength + length_) state_ = State::End;
        return;
    case State::End:
        if (byte != kEndOfMessage) return dropAndRescan();
        // The span points into message_, which is therefore cleared only after the handler
        // returns.
        handler(message_[1], std::span<const std::uint8_t>(message_).subspan(kHeaderLength, length_));
        message_.clear();
        state_ = State::Start;
        return;
    }
}

std::optional<std::uint32_t> decodeSerialNumber(std::span<const std::uint8_t> data)
{
    if (data.size() != 4) return std::nullopt;
    std::uint32_t number = 0;
    // Runs from the last byte, which holds the highest digits: 78 56 34 12 gives 12, 1234, 123456,
    // 12345678. The largest result, 99999999, fits 32 bits.
    for (auto byte = data.rbegin(); byte != data.rend(); ++byte) {
        const unsigned tens = *byte >> 4;
        const unsigned ones = *byte & 0x0F;
        if (tens > 9 || ones > 9) return std::nullopt;
        number = number * 100 + tens * 10 + ones;
    }
    return number;
}

std::optional<std::uint16_t> decodeFirmwareVersion(std::span<const std::uint8_t> data)
{
    if (data.size() < 2) return std::nullopt;
    // Bytes 2C 01 give 0x012C, which describe() prints as 1.44.
    return static_cast<std::uint16_t>((data[1] << 8) | data[0]);
}

std::string WidgetInfo::describe() const
{
    std::string text = "Pro widget";
    if (firmwareVersion)
        text += ", firmware " + std::to_string(*firmwareVersion >> 8) + "." + std::to_string(*firmwareVersion & 0xFF);
    if (serialNumber) text += ", serial " + std::to_string(*serialNumber);
    return text;
}

}  // namespace d2xx::pro
