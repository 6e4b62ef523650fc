/*
 * Defines one namespace-scope WorkerHost pointer, null when the program starts.
 */
#include "worker_host.h"

WorkerHost* Host = nullptr;
