// The hardware interfaces the program lists after any virtual one: FTDI
// USB serial chips (driver/ftdi/ftdi_backend.h), then kernel serial ports
// (driver/tty/tty_backend.h), so that the first interface on a machine with
// one FTDI dongle stays that dongle. Captures played back
// (capture/replay_backend.h) list nothing and are taken only when selected.
#include "ftdi_backend.h"
#include "replay_backend.h"
#include "tty_backend.h"

void registerHardwareBackends()
{
    d2xx::registerFtdiBackend();
    d2xx::registerTtyBackend();
    d2xx::capture::registerReplayBackend();
}
