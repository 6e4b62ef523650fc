#include "program_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

// The folder of the running program, with links resolved; "" when unknown.
std::string runningProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    const std::string program(path);
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// `path` with "." and ".." taken out, read as written: `path` starts at a
// folder without links (the running program's, resolved), and
// nobodyElseControls refuses any link further on.
std::string lexicallyNormal(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string normal;
    for (const std::string& part : parts) normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

// Owned by root or by whoever runs this program.
bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Whether the program at the absolute `path` is one nobody else could have
// put or changed there: every folder on the way from the root and the
// program itself are what they say (no links), owned by root or by us, and
// writable by nobody else, sticky folders such as /tmp aside (no one can
// rename or remove another's entries in them). A copy of dmx2kvn in /tmp/x
// would otherwise look in /tmp/libexec, where anyone may put a program.
bool nobodyElseControls(const std::string& path)
{
    struct stat st {};
    std::size_t slash = 0;
    while ((slash = path.find('/', slash + 1)) != std::string::npos) {
        const std::string folder = path.substr(0, slash);
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedByUs(st)) return false;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return false;
    }
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ownedByUs(st) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

std::vector<std::string> programFiles(std::string_view name, std::initializer_list<std::string_view> installPaths)
{
    const std::string folder = runningProgramFolder();
    if (folder.empty()) return {};
    std::vector<std::string> candidates{folder + "/" + std::string(name)};
    for (const std::string_view path : installPaths) candidates.push_back(lexicallyNormal(folder + "/" + std::string(path)));
    std::vector<std::string> found;
    for (const std::string& candidate : candidates)
        if (nobodyElseControls(candidate) && std::find(found.begin(), found.end(), candidate) == found.end())
            found.push_back(candidate);
    return found;
}
