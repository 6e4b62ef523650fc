/*
 * Line characters enter through receive(), wait in rxBuffer_, and leave through takePacket() as
 * packets queued in ready_. formPacket() alone moves them between the two queues: receive() calls
 * it for a break, an error or a full packet, runTimer() for bytes left waiting. After the baud
 * rate formula come the widget's message framing, its parser, and the cutting of its bytes into
 * packet-sized chunks.
 */
#include "chip_packets.h"

#include <algorithm>
#include <cstddef>

namespace ftdiemu {

void ChipPackets::runTimer(Clock::time_point until)
{
    const auto tick = latencyTime();
    while (nextTick_ <= until) {
        if (rxBuffer_.empty()) {
            // With nothing waiting, the ticks are skipped in one step to the first one after
            // `until`: with a 16 ms tick and `until` 40 ms past nextTick_, 40 / 16 + 1 = 3 ticks,
            // so 48 ms.
            nextTick_ += tick * ((until - nextTick_) / tick + 1);
        } else {
            formPacket();
            nextTick_ += tick;
        }
    }
}

void ChipPackets::receive(const LineChar& c)
{
    // Untaken packets count too: four full ones (248 bytes) and 8 bytes waiting fill a 256-byte
    // buffer. A break that arrives then is lost like any byte and forms no packet.
    if (buffered() >= chipBuffer_) {
        overrunPending_ = true;
        ++lost_;
        return;
    }
    rxBuffer_.push_back(c);
    if (c.breakNul || c.framingError || rxBuffer_.size() >= kMaxPacketData) {
        formPacket();
        // The timer restarts from the character's own arrival, so bytes after it get a full
        // latency period.
        nextTick_ = c.at + latencyTime();
    }
}

void ChipPackets::purge()
{
    // The pending break and overrun flags survive a purge. readyBytes_ must be cleared with
    // ready_, or buffered() would go on counting packets that are gone.
    rxBuffer_.clear();
    ready_.clear();
    readyBytes_ = 0;
}

void ChipPackets::forgetLineStatus()
{
    persistNext_ = false;
    overrunPending_ = false;
}

void ChipPackets::pushScripted(std::uint8_t lineStatus, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> bytes{kModemStatus, lineStatus};
    bytes.insert(bytes.end(), data.begin(), data.end());
    pushReady(std::move(bytes));
}

std::optional<std::vector<std::uint8_t>> ChipPackets::takePacket(Clock::time_point now)
{
    if (ready_.empty()) {
        // Only a poll that finds nothing ready waits for the latency period; a formed packet goes
        // out at once and restarts that wait.
        if (now - lastSentAt_ < latencyTime()) return std::nullopt;
        lastSentAt_ = now;
        return std::vector<std::uint8_t>{kModemStatus, kIdleLineStatus};
    }
    auto packet = std::move(ready_.front());
    ready_.pop_front();
    readyBytes_ -= packet.size() - 2;
    lastSentAt_ = now;
    return packet;
}

void ChipPackets::pushReady(std::vector<std::uint8_t> packet)
{
    readyBytes_ += packet.size() - 2;
    ready_.push_back(std::move(packet));
}

// One packet from the receive buffer: up to 62 bytes, ending after a break
// NUL or a byte received with a framing error.
void ChipPackets::formPacket()
{
    std::size_t take = 0;
    bool endsInBreak = false;
    bool endsInError = false;
    for (std::size_t i = 0; i < rxBuffer_.size() && i < kMaxPacketData; ++i) {
        take = i + 1;
        endsInBreak = rxBuffer_[i].breakNul;
        endsInError = rxBuffer_[i].framingError;
        if (endsInBreak || endsInError) break;
    }
    if (take == 0) return;
    std::uint8_t status = kIdleLineStatus;
    if (!endsInBreak && !endsInError && persistNext_) {
        // BI of the last break is still set: cut after a 0x00 slot if there
        // is one, so that this packet ends in a NUL.
        for (std::size_t i = take; i > 0; --i) {
            // The search runs backwards, so the last 0x00 decides: from 00 05 00 07 the packet
            // takes three bytes and 07 stays for a later one.
            if (rxBuffer_[i - 1].byte == 0x00) {
                take = i;
                break;
            }
        }
        status |= kBI;
    }
    std::vector<std::uint8_t> packet{kModemStatus, 0};
    for (std::size_t i = 0; i < take; ++i) packet.push_back(rxBuffer_[i].byte);
    if (endsInBreak) {
        status |= kBI | kFE;
        persistNext_ = rxBuffer_[take - 1].persist;
        ++breakPackets_;
    } else {
        persistNext_ = false;
        if (endsInError) status |= kFE;
        if ((status & kBI) && packet.back() == 0x00) ++persistingNulPackets_;
    }
    // Packets already in ready_ do not get OE: it marks the first one formed after the loss.
    if (overrunPending_) {
        status |= kOE;
        overrunPending_ = false;
    }
    packet[1] = status;
    rxBuffer_.erase(rxBuffer_.begin(), rxBuffer_.begin() + static_cast<std::ptrdiff_t>(take));
    pushReady(std::move(packet));
}

// --- Baud rate ----------------------------------------------------------------------

double ft232rBaudRate(std::uint16_t value, std::uint16_t index)
{
    // Value 0x4138 with index 0 has integer 312 and code 1, which is 4 eighths: 3000000 / 312.5 =
    // 9600 baud.
    static const double eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};  // the code of each fraction
    const unsigned integer = value & 0x3FFF;
    const unsigned code = static_cast<unsigned>(value >> 14) | static_cast<unsigned>((index & 1) << 2);
    // Without a fraction, 0 and 1 are special: the formula would divide by zero for 0 and give 3
    // MHz for 1.
    if (integer == 0 && code == 0) return 3000000;
    if (integer == 1 && code == 0) return 2000000;
    return 3000000.0 / (integer + eighths[code] / 8.0);
}

// --- The Pro widget ---------------------------------------------------------------

std::vector<std::uint8_t> widgetMessage(std::uint8_t label, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> m{0x7E, label, static_cast<std::uint8_t>(data.size() & 0xFF),
                                static_cast<std::uint8_t>(data.size() >> 8)};
    m.insert(m.end(), data.begin(), data.end());
    m.push_back(0xE7);
    return m;
}

std::vector<std::uint8_t> receivedDmxMessage(std::uint8_t status, const std::vector<std::uint8_t>& frame)
{
    std::vector<std::uint8_t> data{status};
    data.insert(data.end(), frame.begin(), frame.end());
    return widgetMessage(5, data);
}

std::vector<std::vector<std::uint8_t>> packetData(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::vector<std::uint8_t>> packets;
    // A DMX frame of 513 bytes makes a 519-byte message: eight chunks of 62 and one of 23. Empty
    // input gives no chunk.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxPacketData) {
        const std::size_t end = std::min(bytes.size(), at + kMaxPacketData);
        packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return packets;
}

std::vector<std::uint8_t> ProWidgetSide::hear(const std::uint8_t* data, std::size_t count)
{
    constexpr std::size_t kHeader = 4, kMaxData = 600;
    std::vector<std::uint8_t> answers;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = data[i];
        if (partial_.empty() && byte != 0x7E) {
            ++notUnderstood_;
            continue;
        }
        partial_.push_back(byte);
        if (partial_.size() < kHeader) continue;
        const std::size_t length = partial_[2] | static_cast<std::size_t>(partial_[3]) << 8;
        // The length is checked as soon as the header is in; a garbled one could otherwise swallow
        // up to 65535 bytes of later messages.
        if (length > kMaxData) {
            notUnderstood_ += partial_.size();
            partial_.clear();
            continue;
        }
        if (partial_.size() < kHeader + length + 1) continue;
        // Without the end byte the whole message is dropped; a 0x7E inside it is not tried as a
        // new start.
        if (partial_.back() == 0xE7) {
            WidgetMessage m{partial_[1], {partial_.begin() + kHeader, partial_.end() - 1}};
            const auto reply = answer(m);
            answers.insert(answers.end(), reply.begin(), reply.end());
            heard_.push_back(std::move(m));
        } else {
            notUnderstood_ += partial_.size();
        }
        partial_.clear();
    }
    return answers;
}

std::vector<std::uint8_t> ProWidgetSide::answer(const WidgetMessage& m) const
{
    switch (m.label) {
    case 10: {
        const std::uint32_t s = identity_.serialBcd;
        // Low byte first: 0x12345678 leaves as 78 56 34 12.
        return widgetMessage(10, {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                                  static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)});
    }
    case 3:
        return widgetMessage(3, {identity_.firmwareLow, identity_.firmwareHigh, identity_.breakTime,
                                 identity_.mabTime, identity_.rate});
    default:
        return {};
    }
}

}  // namespace ftdiemu
