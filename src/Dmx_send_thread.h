// KVNSendThread: broadcasts the last received frame as the KVN datagram,
// one every 20 ms.
#pragma once

#include <cstdint>

#include "tthread.h"

extern std::uint8_t broadcastHeader[9];

class KVNSendThread : public TThread {
public:
    explicit KVNSendThread(bool CreateSuspended);
    ~KVNSendThread() override;

protected:
    void Execute() override;
};
