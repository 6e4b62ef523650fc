/*
 * Walks the candidate paths in order and replaces the process with the first one it may execute.
 */
#include "headless_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "program_files.h"

#ifndef DMX2KVN_HEADLESS_FROM_BINDIR
#error "DMX2KVN_HEADLESS_FROM_BINDIR must come from the build (where the install puts dmx2kvn-headless)"
#endif

void execHeadlessProgram(char** argv)
{
    for (const std::string& candidate : programFiles("dmx2kvn-headless", {DMX2KVN_HEADLESS_FROM_BINDIR})) {
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        ::execv(candidate.c_str(), argv);
        // execv returns only when it failed, so this line runs in the old process; later
        // candidates are not tried.
        std::fprintf(stderr, "dmx2kvn: could not start %s (%s); headless mode runs in this program\n",
                     candidate.c_str(), std::strerror(errno));
        return;
    }
}
