#include "dmx_receiver.h"

#include <algorithm>
#include <utility>

#include "worker_host.h"

namespace {

constexpr std::uint32_t kMaxFrameLength = 513;  // start code + 512 slots
constexpr std::uint8_t kLevelsStartCode = 0x00;  // dimmer levels; other start codes are other packets
constexpr auto kFirstBackOff = std::chrono::milliseconds(10);
constexpr auto kLongestBackOff = std::chrono::milliseconds(250);

}  // namespace

TDmxReceiver::TDmxReceiver(bool CreateSuspended, WorkerHost& host) : TThread(CreateSuspended), host_(host) {}

void TDmxReceiver::Execute()
{
    d2xx::escapeCommFunction(deviceHandle, d2xx::SETRTS);
    const d2xx::COMMTIMEOUTS timeouts{0, 0, 1000, 0, 200};
    d2xx::setCommTimeouts(deviceHandle, &timeouts);
    d2xx::setCommMask(deviceHandle, d2xx::EV_ERR);
    bool armed = false;
    // The error word is this receiver's own, clear at its start: each
    // connection arms on its first line event, and no other receiver's
    // word (another connection's, another bridge's) can keep it unarmed.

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
        if (errors != std::exchange(lastLineErrors, errors)) armed = true;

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
        // The datagrams of send-on-frame mode and the outputs' packets left
        // when the line closed the frame (frame_fan_out.h): the copy is
        // for the 20 ms cycle.
        frameCopy.store(slotData, gotSlots);
    } else
        otherStartCodes_.fetch_add(1, std::memory_order_relaxed);
    framesRead_.fetch_add(1, std::memory_order_relaxed);
    if (host_.showsFramesOnUiThread())
        Synchronize([this] { host_.showFrame(*this); });
    else
        host_.showFrame(*this);
}

void TDmxReceiver::backOff()
{
    const auto delay = std::min<std::chrono::milliseconds>(kFirstBackOff * (1 << std::min(failedWaits_, 5)),
                                                          kLongestBackOff);
    ++failedWaits_;
    SleepUntil(Clock::now() + delay);
}
