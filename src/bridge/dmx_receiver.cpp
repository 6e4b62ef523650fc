#include "dmx_receiver.h"

#include <algorithm>

#include "worker_host.h"

std::atomic<std::uint32_t> lastLineErrors{0};

namespace {

constexpr std::uint32_t kMaxFrameLength = 513;  // start code + 512 slots
constexpr std::uint8_t kLevelsStartCode = 0x00;  // dimmer levels; other start codes are other packets
constexpr auto kFirstBackOff = std::chrono::milliseconds(10);
constexpr auto kLongestBackOff = std::chrono::milliseconds(250);

}  // namespace

TDmxReceiver::TDmxReceiver(bool CreateSuspended) : TThread(CreateSuspended) {}

void TDmxReceiver::Execute()
{
    feedsSender_ = sendingEveryFrame();
    d2xx::escapeCommFunction(deviceHandle, d2xx::SETRTS);
    const d2xx::COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
    d2xx::setCommTimeouts(deviceHandle, &timeouts);
    d2xx::setCommMask(deviceHandle, d2xx::EV_ERR);
    bool armed = false;
    // Each connection starts from a clear error word, so that it arms on its
    // first line event as the first connection did: a DMX line gives the
    // same word at every break, and a word left over from an earlier
    // connection would otherwise keep this one unarmed for ever.
    lastLineErrors.store(0);

    while (!Terminated()) {
        std::uint32_t event = 0;
        if (!d2xx::waitCommEvent(deviceHandle, &event, nullptr)) {
            // The handle was closed, or the interface is gone: never spin.
            if (!Terminated()) backOff();
            continue;
        }
        failedWaits_ = 0;
        if (Terminated()) break;  // Disconnect may close the handle any moment now

        std::uint32_t errors = 0;
        d2xx::clearCommError(deviceHandle, &errors, nullptr);
        if (errors != lastLineErrors.exchange(errors)) armed = true;

        if (armed && (errors & (d2xx::CE_BREAK | d2xx::CE_FRAME)) != 0) readFrame();
        d2xx::purgeComm(deviceHandle, d2xx::PURGE_TXABORT);
    }
}

void TDmxReceiver::readFrame()
{
    std::uint32_t n = 0;
    if (d2xx::getQueueStatus(deviceHandle, &n) != d2xx::OK || n == 0 || n > kMaxFrameLength)
        n = kMaxFrameLength;
    std::uint32_t gotStartCode = 0;
    d2xx::readFile(deviceHandle, &startCode, 1, &gotStartCode, nullptr);
    // Nothing within the read time-out (no DMX on the line, or a line at the
    // wrong speed): there is no frame to show.
    if (gotStartCode == 0) return;
    std::uint32_t gotSlots = 0;
    d2xx::readFile(deviceHandle, slotData, n - 1, &gotSlots, nullptr);
    frameLength = static_cast<std::int32_t>(1 + gotSlots);
    startCodeCopy = startCode;
    // Only start code 0 carries levels; RDM, text and manufacturer packets
    // are shown but never broadcast.
    if (startCode == kLevelsStartCode) {
        frameCopy.store(slotData, gotSlots);
        // Handed over before the frame is shown: the window's display waits
        // for the UI thread, the datagram does not.
        if (feedsSender_) levelFeed.push(slotData, gotSlots);
        for (const auto& feed : moreFeeds_) feed->push(slotData, gotSlots);
    } else
        otherStartCodes_.fetch_add(1, std::memory_order_relaxed);
    framesRead_.fetch_add(1, std::memory_order_relaxed);
    if (Host->showsFramesOnUiThread())
        Synchronize([this] { Host->showFrame(*this); });
    else
        Host->showFrame(*this);
}

void TDmxReceiver::backOff()
{
    const auto delay = std::min<std::chrono::milliseconds>(kFirstBackOff * (1 << std::min(failedWaits_, 5)),
                                                          kLongestBackOff);
    ++failedWaits_;
    SleepUntil(Clock::now() + delay);
}
