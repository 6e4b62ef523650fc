/*
 * Passes the receive-side calls of a device on to its FrameQueue. Most calls first ask admit, and
 * a refusal returns failure before the queue is touched or an output argument written. The line
 * counters and the frame tap skip that question. Derived devices change the behaviour through the
 * hooks usable, admit and purgeBuffers.
 */
#include "queue_device.h"

namespace d2xx {

QueueDevice::QueueDevice(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}

bool QueueDevice::admit(ReceiveCall call, std::uint32_t /*argument*/)
{
    return call == ReceiveCall::WaitCommEvent || call == ReceiveCall::ReadFile || usable();
}

bool QueueDevice::purgeComm(std::uint32_t mask)
{
    if (!admit(ReceiveCall::PurgeComm, mask)) return false;
    if (mask & PURGE_RXABORT) queue_->abortReads();
    // The whole mask is passed on and the result returned, so an override can also see
    // PURGE_TXCLEAR and its failure reaches the caller.
    if (mask & (PURGE_RXCLEAR | PURGE_TXCLEAR)) return purgeBuffers(mask);
    return true;  // PURGE_TXABORT: nothing is ever written while open
}

bool QueueDevice::purgeBuffers(std::uint32_t mask)
{
    if (mask & PURGE_RXCLEAR) queue_->clear();
    return true;
}

bool QueueDevice::setCommTimeouts(const COMMTIMEOUTS& timeouts)
{
    if (!admit(ReceiveCall::SetCommTimeouts, timeouts.ReadTotalTimeoutConstant)) return false;
    queue_->setReadTimeouts(timeouts);
    return true;
}

bool QueueDevice::setCommMask(std::uint32_t mask)
{
    if (!admit(ReceiveCall::SetCommMask, mask)) return false;
    queue_->setEventMask(mask);
    return true;
}

bool QueueDevice::waitCommEvent(std::uint32_t& event)
{
    if (!admit(ReceiveCall::WaitCommEvent, 0)) return false;
    return queue_->waitEvent(event);  // fails at once when closed or gone
}

bool QueueDevice::clearCommError(std::uint32_t& errors, COMSTAT* stat)
{
    if (!admit(ReceiveCall::ClearCommError, 0)) return false;
    errors = queue_->clearErrors();
    // `stat` may be null. Otherwise every field is zeroed, so the number of waiting bytes must be
    // asked of getQueueStatus.
    if (stat) *stat = COMSTAT{};
    return true;
}

Status QueueDevice::getQueueStatus(std::uint32_t& count)
{
    if (!admit(ReceiveCall::GetQueueStatus, 0)) return IO_ERROR;
    count = queue_->queueStatus();
    return OK;
}

bool QueueDevice::readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read)
{
    if (!admit(ReceiveCall::ReadFile, toRead)) return false;
    return queue_->read(buffer, toRead, read);  // fails at once when closed or gone
}

bool QueueDevice::lineCounters(LineCounters& counters)
{
    // Not subject to admit, so the counts can still be read once the device is no longer usable.
    counters = queue_->counters();
    return true;
}

bool QueueDevice::setFrameTap(std::shared_ptr<const FrameTap> tap, bool takesFrames)
{
    queue_->setFrameTap(std::move(tap), takesFrames);
    return true;
}

}  // namespace d2xx
