// libFuzzer target: FTDI bulk-IN transfers through the packet parser into the
// receive queue, read the way the receiver reads, checked against a
// reference model of the line's segments.
//
// The fuzz bytes build the transfers (packets of 64 bytes, or 512 on a
// high-speed chip: every line-status byte chosen, data that ends or starts
// with a NUL or not) and decide when the reader runs, one step at a time
// (event wait, error word, queue count, read 1, read n - 1), so that line
// events land anywhere inside a pass. Checked:
//  * every count and every read gives exactly what the model says: a pass
//    takes one closed frame at most and never reads past its end into
//    another, a frame that lost bytes or holds a byte that came with a
//    framing or parity error (without a break) is never read, the ready
//    frame is the newest one;
//  * the reader never asks for more than 513 bytes, no count exceeds the
//    queue's capacity;
//  * a frame that becomes ready raises an event;
//  * the counters: closed = dropped + replaced + taken + (a frame ready),
//    and they
//    match the model's.
//
// Input: byte 0 is the set-up (bit 0: 512-byte packets; bit 1: a 64-byte
// segment capacity instead of 1024). Then operations: a byte below 0x80
// runs 1 + (byte & 7) reader steps; a byte from 0x80 is a transfer of
// 1 + ((byte >> 5) & 3) packets, each with a line-status byte (bit 0x01:
// its data ends in a NUL; bit 0x80: it begins with one), the last one's
// data length in the byte after its status.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "d2xx.h"
#include "frame_queue.h"
#include "ftdi_packets.h"

namespace {

constexpr std::uint32_t kMaxFrameLength = 513;
constexpr std::uint32_t kBreakBits = d2xx::CE_BREAK | d2xx::CE_FRAME;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "frames_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(condition)                                  \
    do {                                                  \
        if (!(condition)) fail("check failed: " #condition); \
    } while (false)

using Bytes = std::vector<std::uint8_t>;

// What the queue should do with the line events it is given.
struct Model {
    std::size_t capacity = 1024;
    Bytes open;
    bool openIsFrame = false;
    bool openLostBytes = false;
    bool openBadSlot = false;  // a byte of it came with FE or PE and no break
    std::optional<Bytes> ready;
    std::optional<Bytes> inHand;
    std::size_t inHandPos = 0;
    std::uint64_t closed = 0, dropped = 0, replaced = 0, taken = 0;

    void bytes(const std::uint8_t* data, std::size_t count)
    {
        open.insert(open.end(), data, data + count);
        if (open.size() > capacity) {
            open.erase(open.begin(), open.end() - static_cast<std::ptrdiff_t>(capacity));
            openLostBytes = true;
        }
    }
    // True when a frame became ready.
    bool lineBreak()
    {
        bool madeReady = false;
        if (openIsFrame && !open.empty()) {
            ++closed;
            if (openLostBytes || openBadSlot) {
                ++dropped;
            } else {
                if (ready) ++replaced;
                ready = open;
                madeReady = true;
            }
        }
        open.clear();
        openIsFrame = true;
        openLostBytes = false;
        openBadSlot = false;
        return madeReady;
    }
    void error(std::uint32_t bits)
    {
        if (bits & (d2xx::CE_OVERRUN | d2xx::CE_RXOVER)) openLostBytes = true;
        if (bits & (d2xx::CE_FRAME | d2xx::CE_RXPARITY)) openBadSlot = true;
    }
    void takeReadyIfNoneInHand()
    {
        if (inHand || !ready) return;
        inHand = std::move(ready);
        ready.reset();
        inHandPos = 0;
        ++taken;
    }
};

class Rig : public d2xx::ftdi::LineSink {
public:
    explicit Rig(std::size_t capacity) : queue(capacity)
    {
        model.capacity = capacity;
        queue.setEventMask(d2xx::EV_ERR);
        d2xx::COMMTIMEOUTS atOnce{};
        atOnce.ReadIntervalTimeout = d2xx::FrameQueue::kReadIntervalReturnAtOnce;
        queue.setReadTimeouts(atOnce);  // a read with nothing to take stands for one that timed out
    }

    void lineBytes(const std::uint8_t* data, std::size_t count) override
    {
        queue.receiveBytes(data, count);
        model.bytes(data, count);
    }
    void lineBreak() override
    {
        queue.receiveBreak();
        if (model.lineBreak()) CHECK(queue.eventPending());
    }
    void lineError(std::uint32_t bits) override
    {
        queue.receiveLineError(bits);
        model.error(bits);
    }

    // One step of the receiver's pass.
    void readerStep()
    {
        switch (step_) {
        case Step::Wait: {
            if (!queue.eventPending()) return;  // the receiver sleeps on
            std::uint32_t event = 0;
            CHECK(queue.waitEvent(event));
            CHECK(event == d2xx::EV_ERR);
            model.inHand.reset();
            step_ = Step::Errors;
            return;
        }
        case Step::Errors: {
            const std::uint32_t errors = queue.clearErrors();
            if (errors != lastErrors_) armed_ = true;
            lastErrors_ = errors;
            step_ = armed_ && (errors & kBreakBits) != 0 ? Step::Count : Step::Wait;
            return;
        }
        case Step::Count: {
            const std::uint32_t count = queue.queueStatus();
            model.takeReadyIfNoneInHand();
            CHECK(count == (model.inHand ? model.inHand->size() - model.inHandPos : 0));
            CHECK(count <= model.capacity);
            n_ = count == 0 || count > kMaxFrameLength ? kMaxFrameLength : count;
            step_ = Step::ReadStartCode;
            return;
        }
        case Step::ReadStartCode:
            step_ = read(1) == 0 ? Step::Wait : Step::ReadSlots;
            return;
        case Step::ReadSlots:
            read(n_ - 1);
            step_ = Step::Wait;
            return;
        }
    }

    void checkCounters() const
    {
        CHECK(queue.framesClosed() == model.closed);
        CHECK(queue.framesDropped() == model.dropped);
        CHECK(queue.framesReplaced() == model.replaced);
        CHECK(model.closed == model.dropped + model.replaced + model.taken + (model.ready ? 1 : 0));
    }

    d2xx::FrameQueue queue;
    Model model;

private:
    enum class Step { Wait, Errors, Count, ReadStartCode, ReadSlots };

    std::uint32_t read(std::uint32_t toRead)
    {
        CHECK(toRead <= kMaxFrameLength);
        // Coverage hints: reads that meet a frame read out, or none in hand,
        // while another frame is ready are where a pass could cross frames.
        if (model.inHand && model.inHandPos == model.inHand->size() && model.ready) ++readOutWithFrameReady_;
        if (!model.inHand && model.ready) ++takesOnRead_;
        std::uint8_t buffer[kMaxFrameLength];
        std::uint32_t got = 0;
        CHECK(queue.read(buffer, toRead, got));
        model.takeReadyIfNoneInHand();
        const std::size_t left = model.inHand ? model.inHand->size() - model.inHandPos : 0;
        const std::size_t expected = toRead < left ? toRead : left;
        CHECK(got == expected);
        if (got > 0) {
            CHECK(std::memcmp(buffer, model.inHand->data() + model.inHandPos, got) == 0);
            model.inHandPos += got;
        }
        return got;
    }

    Step step_ = Step::Wait;
    bool armed_ = false;
    std::uint32_t lastErrors_ = 0;
    std::uint32_t n_ = 0;
    std::uint64_t readOutWithFrameReady_ = 0;
    std::uint64_t takesOnRead_ = 0;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// One packet: modem status, line status, then `length` data bytes that are
// never 0x00 except where the status byte's spare bits ask for a NUL.
void appendPacket(Bytes& transfer, std::uint8_t lineStatus, std::size_t length, std::uint8_t& counter)
{
    transfer.push_back(0x01);
    transfer.push_back(lineStatus);
    for (std::size_t i = 0; i < length; ++i) {
        counter = static_cast<std::uint8_t>(counter % 255 + 1);
        transfer.push_back(counter);
    }
    if (length == 0) return;
    if (lineStatus & 0x80) transfer[transfer.size() - length] = 0x00;
    if (lineStatus & 0x01) transfer.back() = 0x00;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const std::uint8_t setup = in.next();
    const std::size_t maxPacket = (setup & 1) ? 512 : 64;
    const std::size_t maxData = maxPacket - d2xx::ftdi::kStatusBytes;
    Rig rig((setup & 2) ? 64 : 1024);
    d2xx::ftdi::PacketParser parser;
    std::uint8_t counter = 0;

    while (!in.empty()) {
        const std::uint8_t op = in.next();
        if ((op & 0x80) == 0) {
            for (int i = 0; i <= (op & 7); ++i) rig.readerStep();
        } else {
            const int fullPackets = (op >> 5) & 3;
            Bytes transfer;
            for (int i = 0; i < fullPackets; ++i) appendPacket(transfer, in.next(), maxData, counter);
            const std::uint8_t lastStatus = in.next();
            const std::size_t lastLength = (in.next() * (maxPacket / 64)) % (maxData + 1);
            appendPacket(transfer, lastStatus, lastLength, counter);
            parser.transfer(transfer.data(), transfer.size(), maxPacket, rig);
        }
        rig.checkCounters();
    }
    return 0;
}
