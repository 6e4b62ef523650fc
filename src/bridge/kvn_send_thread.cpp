#include "kvn_send_thread.h"

#include <algorithm>
#include <cstring>

#include "dmx_receiver.h"
#include "frame_fan_out.h"
#include "str_to_int.h"
#include "worker_host.h"

namespace {

constexpr std::size_t kHeaderSize = 9;
constexpr std::size_t kSlotCount = 512;
using Datagram = KVNSendThread::Datagram;

// The current receiver's last frame; zeros until there is a receiver.
void putSlots(WorkerHost& host, Datagram& datagram)
{
    std::uint8_t* slots = datagram.data() + kHeaderSize;
    if (const auto receiver = host.currentReceiver())
        receiver->frameCopy.load(slots);
    else
        std::fill_n(slots, kSlotCount, std::uint8_t{0});
}

}  // namespace

TThread::Clock::time_point nextSendDeadline(TThread::Clock::time_point due, TThread::Clock::time_point now)
{
    if (now - due > KVNSendThread::kPeriod) due = now;
    return due + KVNSendThread::kPeriod;
}

KVNSendThread::KVNSendThread(bool CreateSuspended, WorkerHost& host)
    : TThread(CreateSuspended), host_(host), fanOut_(host.currentFanOut())
{
}

std::uint64_t KVNSendThread::datagramsSent() const
{
    const std::uint64_t onFrames = fanOut_ && fanOut_->kvn() ? fanOut_->kvn()->sent() : 0;
    return datagramsSent_.load(std::memory_order_relaxed) + onFrames;
}

std::uint64_t KVNSendThread::sendFailures() const
{
    const std::uint64_t onFrames = fanOut_ && fanOut_->kvn() ? fanOut_->kvn()->failures() : 0;
    return sendFailures_.load(std::memory_order_relaxed) + onFrames;
}

// The universe text is read on the UI thread, the only one that may touch
// the window's controls.
std::optional<std::int32_t> KVNSendThread::readUniverse()
{
    std::string text;
    Synchronize([&] { text = host_.universeText(); });
    return StrToInt(text);
}

void KVNSendThread::writeHeader(std::int32_t universe)
{
    std::memcpy(broadcastHeader.data(), "KVDA", 4);
    broadcastHeader[4] = static_cast<std::uint8_t>(universe & 0xFF);
    broadcastHeader[5] = 0x00;
    broadcastHeader[6] = 0x01;
    broadcastHeader[7] = 0x02;  // 512 slots, big-endian
    broadcastHeader[8] = 0x00;
}

void KVNSendThread::Execute()
{
    const auto universe = readUniverse();
    if (!universe) return;  // not a number: this connection sends nothing
    writeHeader(*universe);

    Datagram datagram{};
    std::copy(broadcastHeader.begin(), broadcastHeader.end(), datagram.begin());
    if (host_.sendsOnFrame())
        sendEachFrame(datagram);
    else
        sendEveryPeriod(datagram);
    host_.releaseBroadcastSocket();
}

void KVNSendThread::send(const Datagram& datagram)
{
    if (host_.broadcast(datagram.data(), datagram.size()))
        datagramsSent_.fetch_add(1, std::memory_order_relaxed);
    else
        sendFailures_.fetch_add(1, std::memory_order_relaxed);
}

// The 20 ms cycle; the connection's tap is serviced at each pass.
void KVNSendThread::sendEveryPeriod(Datagram& datagram)
{
    auto due = Clock::now();
    while (!Terminated()) {
        putSlots(host_, datagram);
        send(datagram);
        const auto now = Clock::now();
        if (fanOut_) fanOut_->service(now);
        due = nextSendDeadline(due, now);
        if (!SleepUntil(due)) break;
    }
}

// Send-on-frame mode: the tap broadcasts each frame as the line closes it;
// this thread wakes only when a repeat (the KVN datagram's, or an
// output's) is due, and at least every kLongestTimerWait to look for a
// stop request and ArtPolls. No frame wakes it.
void KVNSendThread::sendEachFrame(Datagram& datagram)
{
    if (!fanOut_ || !fanOut_->kvn()) return;
    putSlots(host_, datagram);  // the levels so far, repeated until a frame comes
    FrameFanOut::Levels levels;
    std::copy(datagram.begin() + kHeaderSize, datagram.end(), levels.begin());
    fanOut_->kvn()->arm(broadcastHeader, levels, Clock::now());
    while (!Terminated()) {
        const auto now = Clock::now();
        fanOut_->service(now);
        auto wake = now + FrameFanOut::kLongestTimerWait;
        if (const auto due = fanOut_->due()) wake = std::min(wake, *due);
        if (!SleepUntil(wake)) break;
    }
    fanOut_->kvn()->disarm();
}
