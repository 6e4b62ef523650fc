#include "Dmx_send_thread.h"

std::uint8_t broadcastHeader[9]{};

KVNSendThread::KVNSendThread(bool CreateSuspended) : TThread(CreateSuspended) {}

KVNSendThread::~KVNSendThread()
{
    Terminate();
    WaitFor(std::chrono::hours(1));
}

void KVNSendThread::Execute()
{
    // The datagram sender arrives with the broadcast work.
}
