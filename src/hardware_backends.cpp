// The hardware interfaces the program lists after any virtual one: FTDI
// USB serial chips (driver/ftdi/ftdi_backend.h).
#include "ftdi_backend.h"

void registerHardwareBackends() { d2xx::registerFtdiBackend(); }
