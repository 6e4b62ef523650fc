// The hardware interfaces the program lists after any virtual one.
void registerHardwareBackends() {}
