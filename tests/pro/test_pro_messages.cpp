// The Pro widget's message framing: encoding, the parser fed in any split,
// and the widget's replies decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gtest_bytes.h"
#include "pro_messages.h"
#include "pro_streams.h"

using namespace d2xx::pro;
using protest::Bytes;
using protest::cat;
using protest::dmxPacket;
using protest::frame;
using protest::message;

namespace {

struct Message {
    std::uint8_t label;
    Bytes data;
    bool operator==(const Message&) const = default;
    // GoogleTest finds this by argument lookup and uses it when a comparison fails, so a mismatch
    // shows the label and the data in hex.
    friend void PrintTo(const Message& m, std::ostream* os)
    {
        *os << "label " << int(m.label) << " " << drivertest::hex(m.data);
    }
};

// Keeps what the parser delivers, in order. The handler holds a pointer to this object, so the
// collector must outlive every feed that uses it, and it copies the data rather than keep a span
// into memory it does not own.
struct Collector {
    std::vector<Message> messages;
    MessageParser::Handler handler()
    {
        return [this](std::uint8_t label, std::span<const std::uint8_t> data) {
            messages.push_back(Message{label, Bytes(data.begin(), data.end())});
        };
    }
};

TEST(ProMessages, EncodesStartLabelLengthDataEnd)
{
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, message(ReceiveDmxOnChange, {0}), (Bytes{0x7E, 8, 1, 0, 0, 0xE7}));
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, message(GetWidgetSerialNumber, {}), (Bytes{0x7E, 10, 0, 0, 0xE7}));

    // Data made of end bytes shows that 0xE7 needs no escaping: the length field, not the first
    // 0xE7, says where a message ends.
    const Bytes longest = message(ReceivedDmxPacket, Bytes(kMaxDataLength, 0xE7));
    ASSERT_EQ(longest.size(), kMaxDataLength + 5);
    EXPECT_EQ(longest[2], 0x58);  // 600, low byte first
    EXPECT_EQ(longest[3], 0x02);
    EXPECT_EQ(longest.back(), kEndOfMessage);
    EXPECT_EQ(message(ReceivedDmxPacket, Bytes(kMaxDataLength + 1, 1)).size(), kMaxDataLength + 5)
        << "data over 600 bytes is cut to 600";
}

// A stream of every kind of message the host meets, with 0x7E and 0xE7
// inside the data.
struct MixedStream {
    Bytes bytes;
    std::vector<Message> messages;
};

// The expected data of a label-5 message begins with its status byte (0, then 2), so the full
// frame of 513 bytes arrives as 514. Label 0x63 carries no data, which puts an end byte directly
// after the length.
MixedStream mixedStream()
{
    const Bytes full = frame(513, 1);
    const Bytes small = frame(25, 2, 0xCC);
    const Bytes parameters{44, 1, 9, 1, 40};
    const Bytes serial{0x78, 0x56, 0x34, 0x12};
    MixedStream s;
    s.bytes = cat({dmxPacket(full), message(GetWidgetParameters, parameters), message(0x63, {}),
                   dmxPacket(small, 0x02), message(GetWidgetSerialNumber, serial)});
    s.messages = {Message{ReceivedDmxPacket, cat({{0}, full})}, Message{GetWidgetParameters, parameters},
                  Message{0x63, {}}, Message{ReceivedDmxPacket, cat({{2}, small})},
                  Message{GetWidgetSerialNumber, serial}};
    return s;
}

TEST(ProMessages, ParsesAStreamInOneFeedOrByteByByte)
{
    const MixedStream s = mixedStream();
    {
        Collector whole;
        MessageParser parser;
        parser.feed(s.bytes, whole.handler());
        EXPECT_EQ(whole.messages, s.messages);
        EXPECT_EQ(parser.messagesDropped(), 0u);
        EXPECT_EQ(parser.bytesSkipped(), 0u);
    }
    {
        Collector single;
        MessageParser parser;
        // The span points at the loop's own copy of the byte, gone after the pass, so the parser
        // has to store whatever it needs for later feeds.
        for (const std::uint8_t byte : s.bytes) parser.feed(std::span(&byte, 1), single.handler());
        EXPECT_EQ(single.messages, s.messages);
    }
}

TEST(ProMessages, ParsesAStreamSplitAtEveryPosition)
{
    const MixedStream s = mixedStream();
    const std::span<const std::uint8_t> all(s.bytes);
    // Both ends are included: at 0 the first feed is empty, at the full size the second one is,
    // and neither may disturb the parser.
    for (std::size_t at = 0; at <= all.size(); ++at) {
        Collector got;
        MessageParser parser;
        parser.feed(all.first(at), got.handler());
        parser.feed(all.subspan(at), got.handler());
        ASSERT_EQ(got.messages, s.messages) << "split at byte " << at;
        ASSERT_EQ(parser.messagesDropped(), 0u) << "split at byte " << at;
    }
}

TEST(ProMessages, ResetForgetsAMessageBegun)
{
    const Bytes packet = dmxPacket(frame(25, 3));
    Collector got;
    MessageParser parser;
    // Twelve bytes take in the header (4), the status byte and 7 frame bytes. The frame's own
    // 0x7E, at offset 7 of the packet, is thus on the forgotten side of the cut; without the
    // reset, the next feed would complete the message.
    parser.feed(std::span(packet).first(12), got.handler());
    parser.reset();
    // The rest of the old message is skipped (no 0x7E in it before the next).
    parser.feed(std::span(packet).subspan(12), got.handler());
    EXPECT_TRUE(got.messages.empty());
    parser.feed(packet, got.handler());
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.messages[0].data, cat({{0}, frame(25, 3)}));
}

// A broken message is dropped, and the bytes after its 0x7E are scanned
// again, also when that rescan meets a broken message of its own.
TEST(ProMessages, RescanAfterADropFindsEveryMessageInside)
{
    const Bytes inner = message(GetWidgetParameters, {1, 2});
    // An outer message whose declared length takes in two whole messages,
    // without its end byte; then a third message.
    const Bytes innerTwice = cat({inner, inner});
    // The declared length is 14, two inner messages of 7 bytes each, so the parser looks for the
    // end byte exactly where the 0x00 stands. Only then can it tell that the outer message is
    // broken, and both inner ones must come out of bytes it has already taken in.
    Bytes outer{0x7E, ReceivedDmxPacket, static_cast<std::uint8_t>(innerTwice.size()), 0};
    outer = cat({outer, innerTwice, {0x00}, message(GetWidgetSerialNumber, {1, 2, 3, 4})});
    Collector got;
    MessageParser parser;
    parser.feed(outer, got.handler());
    const std::vector<Message> expected{Message{GetWidgetParameters, {1, 2}}, Message{GetWidgetParameters, {1, 2}},
                                        Message{GetWidgetSerialNumber, {1, 2, 3, 4}}};
    EXPECT_EQ(got.messages, expected);
    // Just the outer message counts as dropped; the ones found inside it are delivered as usual.
    EXPECT_EQ(parser.messagesDropped(), 1u);
    // The length takes two bytes, which makes four with the other two; the 0x7E of the dropped
    // message is not counted.
    EXPECT_EQ(parser.bytesSkipped(), 4u);  // label, length, and the byte where the end should be
}

// One reply's data and the number it must decode to; no number means that the reply must be
// refused.
struct SerialReply {
    const char* name;
    Bytes data;
    std::optional<std::uint32_t> serial;
    friend void PrintTo(const SerialReply& r, std::ostream* os) { *os << r.name; }
};

class SerialNumberReply : public ::testing::TestWithParam<SerialReply> {};

TEST_P(SerialNumberReply, Decodes)
{
    EXPECT_EQ(decodeSerialNumber(GetParam().data), GetParam().serial);
}

// Each byte holds two decimal digits, one per nibble, and the lowest pair comes first: 78 56 34 12
// reads as 12345678. A nibble above 9 in either half, or any size other than four bytes, gives no
// number. The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Replies, SerialNumberReply,
    ::testing::Values(SerialReply{"LowestDigitsFirst", {0x78, 0x56, 0x34, 0x12}, 12345678u},
                      SerialReply{"LeadingZeros", {0x01, 0x00, 0x00, 0x00}, 1u},
                      SerialReply{"Largest", {0x99, 0x99, 0x99, 0x99}, 99999999u},
                      SerialReply{"ThreeBytes", {0x78, 0x56, 0x34}, std::nullopt},
                      SerialReply{"FiveBytes", {0x78, 0x56, 0x34, 0x12, 0x00}, std::nullopt},
                      SerialReply{"Empty", {}, std::nullopt},
                      SerialReply{"NotDecimalLowNibble", {0x7A, 0x56, 0x34, 0x12}, std::nullopt},
                      SerialReply{"NotDecimalHighNibble", {0x78, 0x56, 0x34, 0xF2}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProMessages, FirmwareReplyNeedsLowAndHigh)
{
    // The low byte comes first: 44 is 0x2C and 1 is the high byte, giving 0x012C. Bytes after
    // these two do not change the result.
    EXPECT_EQ(decodeFirmwareVersion(Bytes{44, 1, 9, 1, 40}), std::optional<std::uint16_t>(0x012C));
    EXPECT_EQ(decodeFirmwareVersion(Bytes{44, 1}), std::optional<std::uint16_t>(0x012C));
    EXPECT_EQ(decodeFirmwareVersion(Bytes{44}), std::nullopt);
    EXPECT_EQ(decodeFirmwareVersion(Bytes{}), std::nullopt);
}

TEST(ProMessages, DescribesWhatTheWidgetTold)
{
    // The high byte is printed before the dot and the low byte after it, both in decimal, so
    // 0x012C reads 1.44 and 0x0205 reads 2.5, not 2.05. A part the widget did not tell is left out
    // together with its comma.
    EXPECT_EQ((WidgetInfo{12345678u, std::uint16_t{0x012C}}.describe()), "Pro widget, firmware 1.44, serial 12345678");
    EXPECT_EQ((WidgetInfo{std::nullopt, std::uint16_t{0x0205}}.describe()), "Pro widget, firmware 2.5");
    EXPECT_EQ((WidgetInfo{42u, std::nullopt}.describe()), "Pro widget, serial 42");
}

}  // namespace
