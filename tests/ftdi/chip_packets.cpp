#include "chip_packets.h"

#include <cstddef>

namespace ftdiemu {

void ChipPackets::runTimer(Clock::time_point until)
{
    const auto tick = latencyTime();
    while (nextTick_ <= until) {
        if (rxBuffer_.empty()) {
            nextTick_ += tick * ((until - nextTick_) / tick + 1);
        } else {
            formPacket();
            nextTick_ += tick;
        }
    }
}

void ChipPackets::receive(const LineChar& c)
{
    if (buffered() >= chipBuffer_) {
        overrunPending_ = true;
        ++lost_;
        return;
    }
    rxBuffer_.push_back(c);
    if (c.breakNul || rxBuffer_.size() >= kMaxPacketData) {
        formPacket();
        nextTick_ = c.at + latencyTime();
    }
}

void ChipPackets::purge()
{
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
// NUL.
void ChipPackets::formPacket()
{
    std::size_t take = 0;
    bool endsInBreak = false;
    for (std::size_t i = 0; i < rxBuffer_.size() && i < kMaxPacketData; ++i) {
        take = i + 1;
        if (rxBuffer_[i].breakNul) {
            endsInBreak = true;
            break;
        }
    }
    if (take == 0) return;
    std::uint8_t status = kIdleLineStatus;
    if (!endsInBreak && persistNext_) {
        // BI of the last break is still set: cut after a 0x00 slot if there
        // is one, so that this packet ends in a NUL.
        for (std::size_t i = take; i > 0; --i) {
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
        if ((status & kBI) && packet.back() == 0x00) ++persistingNulPackets_;
    }
    if (overrunPending_) {
        status |= kOE;
        overrunPending_ = false;
    }
    packet[1] = status;
    rxBuffer_.erase(rxBuffer_.begin(), rxBuffer_.begin() + static_cast<std::ptrdiff_t>(take));
    pushReady(std::move(packet));
}

}  // namespace ftdiemu
