/*
 * Replaces the running process with the headless program, looked for first beside this program and
 * then at the path the build supplies. execHeadlessProgram() returns only when nothing was
 * started, so the caller can then go on in this process.
 */
#include "headless_program.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef DMX2KVN_HEADLESS_FROM_BINDIR
#error "DMX2KVN_HEADLESS_FROM_BINDIR must come from the build (where the install puts dmx2kvn-headless)"
#endif

namespace {

// The folder of the running program, with links resolved; "" when unknown.
std::string runningProgramFolder()
{
    char path[PATH_MAX];
    // readlink() writes no terminator; one byte is held back for the NUL added below.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    const std::string program(path);
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

}  // namespace

void execHeadlessProgram(char** argv)
{
    const std::string folder = runningProgramFolder();
    if (folder.empty()) return;
    for (const std::string& candidate :
         {folder + "/dmx2kvn-headless", folder + "/" + DMX2KVN_HEADLESS_FROM_BINDIR}) {
        // A missing candidate is passed over silently, but one that is executable and still fails
        // to start is reported and ends the search.
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        ::execv(candidate.c_str(), argv);
        std::fprintf(stderr, "dmx2kvn: could not start %s (%s); headless mode runs in this program\n",
                     candidate.c_str(), std::strerror(errno));
        return;
    }
}
