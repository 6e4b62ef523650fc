#include "kvn_send_thread.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "dmx_receiver.h"
#include "level_feed.h"
#include "str_to_int.h"
#include "udp_broadcast_socket.h"
#include "worker_host.h"

std::uint8_t broadcastHeader[9]{};

namespace {

constexpr std::size_t kHeaderSize = sizeof broadcastHeader;
constexpr std::size_t kSlotCount = 512;
using Datagram = KVNSendThread::Datagram;

// Senders of two successive connections may overlap for a moment (the old
// one finishing its pass while the new one starts), and both use the
// process-wide header and the window's one socket.
std::mutex broadcastMutex;
bool headerInitialised = false;

void writeMagicOnce()
{
    std::lock_guard lock(broadcastMutex);
    if (headerInitialised) return;
    std::memcpy(broadcastHeader, "KVDA", 4);
    headerInitialised = true;
}

void writeVersionAndSlotCount()
{
    std::lock_guard lock(broadcastMutex);
    broadcastHeader[5] = 0x00;
    broadcastHeader[6] = 0x01;
    broadcastHeader[7] = 0x02;  // 512 slots, big-endian
    broadcastHeader[8] = 0x00;
}

void putHeader(Datagram& datagram, std::int32_t universe)
{
    std::lock_guard lock(broadcastMutex);
    broadcastHeader[4] = static_cast<std::uint8_t>(universe & 0xFF);
    std::memcpy(datagram.data(), broadcastHeader, kHeaderSize);
}

// The current receiver's last frame; zeros until there is a receiver.
void putSlots(Datagram& datagram)
{
    std::uint8_t* slots = datagram.data() + kHeaderSize;
    if (const auto receiver = Host->currentReceiver())
        receiver->frameCopy.load(slots);
    else
        std::fill_n(slots, kSlotCount, std::uint8_t{0});
}

// One datagram through the socket kept for the sender's life, made at the
// first pass. A failure (no route, interface down, no buffer space, a socket
// that went bad) drops this datagram only and closes the socket, so the
// next pass makes a new one. True when it was sent.
bool broadcast(const Datagram& datagram)
{
    std::lock_guard lock(broadcastMutex);
    UdpBroadcastSocket& socket = Host->broadcastSocket();
    if (!socket.isOpen()) {
        socket.setProto("udp");
        socket.setAddr("255.255.255.255");
        socket.setPort("3333");
        if (!socket.Connect()) return false;
    }
    return socket.Send(datagram.data(), datagram.size());
}

// At the end of a sender's life. A sender of the next connection that is
// already running makes its own at its next pass.
void releaseSocket()
{
    std::lock_guard lock(broadcastMutex);
    if (Host) Host->broadcastSocket().Close();
}

}  // namespace

TThread::Clock::time_point nextSendDeadline(TThread::Clock::time_point due, TThread::Clock::time_point now)
{
    if (now - due > KVNSendThread::kPeriod) due = now;
    return due + KVNSendThread::kPeriod;
}

KVNSendThread::KVNSendThread(bool CreateSuspended) : TThread(CreateSuspended) {}

// The universe text is read on the UI thread, the only one that may touch
// the window's controls.
std::optional<std::int32_t> KVNSendThread::readUniverse()
{
    std::string text;
    bool read = false;
    Synchronize([&] {
        if (!Host) return;
        text = Host->universeText();
        read = true;
    });
    if (!read) return std::nullopt;
    return StrToInt(text);
}

void KVNSendThread::Execute()
{
    writeMagicOnce();
    const auto universe = readUniverse();
    if (!universe) return;  // not a number: this connection sends nothing
    writeVersionAndSlotCount();

    Datagram datagram{};
    if (sendingEveryFrame())
        sendEachFrame(datagram, *universe);
    else
        sendEveryPeriod(datagram, *universe);
    releaseSocket();
}

void KVNSendThread::send(const Datagram& datagram)
{
    if (broadcast(datagram))
        datagramsSent_.fetch_add(1, std::memory_order_relaxed);
    else
        sendFailures_.fetch_add(1, std::memory_order_relaxed);
}

void KVNSendThread::sendEveryPeriod(Datagram& datagram, std::int32_t universe)
{
    auto due = Clock::now();
    while (!Terminated()) {
        putHeader(datagram, universe);
        putSlots(datagram);
        send(datagram);
        due = nextSendDeadline(due, Clock::now());
        if (!SleepUntil(due)) break;
    }
}

// Send-on-frame mode (level_feed.h): each frame's levels as the receiver
// hands them over, the last ones again when the line is silent. The receiver
// is this connection's, fixed for the sender's life.
void KVNSendThread::sendEachFrame(Datagram& datagram, std::int32_t universe)
{
    const auto receiver = Host->currentReceiver();
    std::uint8_t* slots = datagram.data() + kHeaderSize;
    putSlots(datagram);  // the levels so far, repeated until a frame comes
    LevelFeed::Levels levels;
    auto repeatDue = Clock::now();
    while (!Terminated()) {
        // A stop request is seen at the next frame or repeat, within 40 ms.
        const bool fresh = receiver && receiver->levelFeed.take(levels, repeatDue);
        if (Terminated()) break;
        const auto now = Clock::now();
        if (fresh) {
            std::copy(levels.begin(), levels.end(), slots);
            repeatDue = now + LevelFeed::kFirstRepeat;
        } else if (now < repeatDue) {
            if (!receiver) SleepUntil(repeatDue);
            continue;
        } else {
            repeatDue = nextRepeatDeadline(repeatDue, now);
        }
        putHeader(datagram, universe);
        send(datagram);
    }
}

TThread::Clock::time_point nextRepeatDeadline(TThread::Clock::time_point due, TThread::Clock::time_point now)
{
    if (now - due > LevelFeed::kRepeatPeriod) due = now;
    return due + LevelFeed::kRepeatPeriod;
}
