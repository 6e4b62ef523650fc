// libFuzzer target: a Pro widget's byte stream through the message parser
// and ProWidget into the receive queue, read the way the receiver reads,
// checked against a reference model of which frames must come out.
//
// The reference model reads the whole stream received so far at once, the
// plain way: at each 0x7E, a message is there when its length is at most
// 600 and its end byte 0xE7 follows the data; then the scan goes on after
// it. Otherwise the scan goes on at the byte after that 0x7E (the message is
// dropped). A message not yet complete ends the scan. Its label-5 messages
// with a start code and at most 512 slots are the frames; one with a status
// bit set is dropped in the queue.
//
// The stream is fed in pieces; after each piece the receiver reads, if a
// line event woke it. Checked after each piece:
//  * an event is pending exactly when a frame (read or dropped) closed;
//  * the receiver reads the newest frame that closed in the piece and was
//    not dropped, exact, with its queue count; or nothing when every frame
//    of the piece was dropped;
//  * the error word: break bits and the status bits of the piece's packets;
//    nothing else (a frame passed over for a newer one sets no bit);
//  * the parser's dropped messages and the widget's counters match the
//    model's.
//
// Input: byte 0 and byte 1 are the two sizes the pieces alternate between
// (1 + (byte & 63); 0xFF: the whole stream in one piece). Then operations
// that build the stream, each a byte whose top 3 bits pick the kind:
//   0 raw bytes (count in the next byte, then the bytes);
//   1 a label-5 packet (status 0);   2 a label-5 packet, status = op & 3;
//   3 a packet without its end byte; 4 a packet cut short;
//   5 a message of another label;    6 a message whose length is over 600;
//   7 a label-5 message without a start code or with over 512 slots.
// A packet's frame length is (next byte) * 2 + 1 (0xFF: 513), its slots
// (next byte) + slot number; a cut packet keeps (next byte) bytes. The
// stream stops growing at 4096 bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "d2xx.h"
#include "driver_steps.h"
#include "frame_queue.h"
#include "pro_messages.h"
#include "pro_widget.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace d2xx::pro;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "pro_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(condition)                                     \
    do {                                                     \
        if (!(condition)) fail("check failed: " #condition); \
    } while (false)

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool empty() const { return pos >= size; }
    std::uint8_t next() { return empty() ? 0 : data[pos++]; }
};

// --- The reference model --------------------------------------------------

struct ModelFrame {
    Bytes bytes;  // start code and slots
    bool lostBytes;
    std::uint32_t errors;
};

struct Model {
    std::vector<ModelFrame> frames;
    std::uint64_t messagesDropped = 0;
    std::uint64_t packetsIgnored = 0;
};

Model modelOf(const Bytes& stream)
{
    Model m;
    std::size_t pos = 0;
    const std::size_t n = stream.size();
    while (pos < n) {
        if (stream[pos] != kStartOfMessage) {
            ++pos;
            continue;
        }
        if (pos + 4 > n) break;
        const std::size_t length = stream[pos + 2] | (std::size_t{stream[pos + 3]} << 8);
        if (length > kMaxDataLength) {
            ++m.messagesDropped;
            ++pos;
            continue;
        }
        const std::size_t end = pos + 4 + length;
        if (end >= n) break;
        if (stream[end] != kEndOfMessage) {
            ++m.messagesDropped;
            ++pos;
            continue;
        }
        if (stream[pos + 1] == ReceivedDmxPacket) {
            if (length < 2 || length > 514) {
                ++m.packetsIgnored;
            } else {
                const std::uint8_t status = stream[pos + 4];
                std::uint32_t errors = 0;
                if (status & 1) errors |= d2xx::CE_RXOVER;
                if (status & 2) errors |= d2xx::CE_OVERRUN;
                m.frames.push_back(ModelFrame{Bytes(stream.begin() + static_cast<std::ptrdiff_t>(pos) + 5,
                                                    stream.begin() + static_cast<std::ptrdiff_t>(end)),
                                              errors != 0, errors});
            }
        }
        pos = end + 1;
    }
    return m;
}

// --- Building the stream --------------------------------------------------

Bytes packetData(Input& in, std::uint8_t status)
{
    const std::uint8_t lengthByte = in.next();
    const std::size_t frameLength = lengthByte == 0xFF ? 513 : std::size_t{lengthByte} * 2 + 1;
    const std::uint8_t base = in.next();
    Bytes data{status};
    for (std::size_t i = 0; i < frameLength; ++i) data.push_back(static_cast<std::uint8_t>(base + i));
    return data;
}

void append(Bytes& stream, const Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); }

void appendOperation(Bytes& stream, Input& in)
{
    const std::uint8_t op = in.next();
    switch (op >> 5) {
    case 0: {
        const std::size_t count = in.next();
        for (std::size_t i = 0; i < count && !in.empty(); ++i) stream.push_back(in.next());
        return;
    }
    case 1:
        return append(stream, encodeMessage(ReceivedDmxPacket, packetData(in, 0)));
    case 2:
        return append(stream, encodeMessage(ReceivedDmxPacket, packetData(in, op & 3)));
    case 3: {
        Bytes message = encodeMessage(ReceivedDmxPacket, packetData(in, 0));
        message.back() = in.next();
        return append(stream, message);
    }
    case 4: {
        Bytes message = encodeMessage(ReceivedDmxPacket, packetData(in, 0));
        message.resize(std::min<std::size_t>(message.size(), in.next()));
        return append(stream, message);
    }
    case 5: {
        const std::uint8_t label = in.next();
        Bytes data(in.next() & 15);
        for (auto& b : data) b = in.next();
        return append(stream, encodeMessage(label, data));
    }
    case 6: {
        // Just over the limit; with bit 4 also the data and the end byte, so
        // that only its length is wrong.
        const std::size_t length = kMaxDataLength + 1 + (op & 15) * 7;
        append(stream, Bytes{kStartOfMessage, in.next(), static_cast<std::uint8_t>(length & 0xFF),
                             static_cast<std::uint8_t>(length >> 8)});
        if (op & 16) {
            stream.insert(stream.end(), length, in.next());
            stream.push_back(kEndOfMessage);
        }
        return;
    }
    default: {
        static constexpr std::size_t kBadLengths[] = {0, 1, 515, 600};
        return append(stream, encodeMessage(ReceivedDmxPacket, Bytes(kBadLengths[op & 3], in.next())));
    }
    }
}

// --- The rig --------------------------------------------------------------

constexpr std::uint32_t kBreakBits = d2xx::CE_BREAK | d2xx::CE_FRAME;
constexpr std::size_t kMaxStream = 4096;

struct Rig {
    d2xx::FrameQueue queue;
    ProWidget widget{queue, [](std::span<const std::uint8_t>) { return true; }};
    Bytes fed;
    std::size_t framesSeen = 0;  // model frames closed before this piece

    Rig()
    {
        queue.setEventMask(d2xx::EV_ERR);
        d2xx::COMMTIMEOUTS atOnce{};
        atOnce.ReadIntervalTimeout = d2xx::FrameQueue::kReadIntervalReturnAtOnce;
        queue.setReadTimeouts(atOnce);
    }

    void feed(std::span<const std::uint8_t> piece)
    {
        widget.receive(piece);
        fed.insert(fed.end(), piece.begin(), piece.end());
        const Model m = modelOf(fed);
        CHECK(m.frames.size() >= framesSeen);

        const ModelFrame* newest = nullptr;
        std::uint32_t errors = 0;
        for (std::size_t i = framesSeen; i < m.frames.size(); ++i) {
            errors |= m.frames[i].errors;
            if (!m.frames[i].lostBytes) newest = &m.frames[i];
        }
        const bool closedAny = m.frames.size() > framesSeen;
        framesSeen = m.frames.size();

        CHECK(queue.eventPending() == closedAny);
        if (closedAny) {
            const drivertest::ReadFrame got = drivertest::readLikeReceiver(queue);
            CHECK(got.waited);
            CHECK(got.errors == (errors | kBreakBits));
            if (newest) {
                CHECK(got.count == newest->bytes.size());
                CHECK(got.bytes == newest->bytes);
            } else {
                CHECK(got.count == 0);
                CHECK(got.bytes.empty());
            }
        }
        const auto counters = widget.counters();
        CHECK(counters.messagesDropped == m.messagesDropped);
        CHECK(counters.packetsIgnored == m.packetsIgnored);
        CHECK(counters.packetsReceived == m.frames.size());
        CHECK(queue.framesClosed() == m.frames.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    const std::uint8_t first = in.next();
    const std::uint8_t second = in.next();
    const std::size_t pieces[2] = {first == 0xFF ? SIZE_MAX : 1u + (first & 63), 1u + (second & 63)};
    Bytes stream;
    // Bounded, so that feeding it byte by byte stays quick.
    while (!in.empty() && stream.size() < kMaxStream) appendOperation(stream, in);

    Rig rig;
    std::span<const std::uint8_t> rest(stream);
    for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t n = std::min(rest.size(), pieces[i % 2]);
        rig.feed(rest.first(n));
        rest = rest.subspan(n);
    }
    return 0;
}
