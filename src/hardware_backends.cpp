// The hardware interfaces the program lists after any virtual one: FTDI
// USB serial chips (driver/ftdi/ftdi_backend.h), then kernel serial ports
// (driver/tty/tty_backend.h), so that the first interface on a machine with
// one FTDI dongle stays that dongle.
#include "ftdi_backend.h"
#include "tty_backend.h"

void registerHardwareBackends()
{
    d2xx::registerFtdiBackend();
    d2xx::registerTtyBackend();
}
