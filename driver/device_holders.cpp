/*
 * Finds another process that has a given character device open by walking a /proc tree.
 * otherHolderOf goes through the numeric entries, holds scans each one's fd folder, and linksTo
 * compares device numbers; the first match is returned with its printable name. Processes come and
 * go during the walk, so an entry that cannot be read counts as no match, not as an error.
 */
#include "device_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace d2xx {

namespace {

constexpr std::size_t kMaxName = 64;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A /proc entry that names a process: all digits, no more than a pid has.
std::optional<pid_t> pidOfEntry(const char* name)
{
    long value = 0;
    int digits = 0;
    for (const char* c = name; *c; ++c, ++digits) {
        // At most nine digits, so the value is at most 999999999 and fits a 32-bit pid_t. Entries
        // such as "self" end here at their first letter.
        if (*c < '0' || *c > '9' || digits >= 9) return std::nullopt;
        value = value * 10 + (*c - '0');
    }
    if (digits == 0 || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

// Whether the open file behind the link `fdLink` is the character device
// `rdev`. Only links into /dev are followed.
bool linksTo(const std::string& fdLink, dev_t rdev)
{
    char target[512];
    const ssize_t n = readlink(fdLink.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    // readlink adds no terminating NUL, hence the explicit length. A target cut at 511 bytes does
    // no harm, as just its prefix is tested.
    if (std::string_view(target, static_cast<std::size_t>(n)).rfind("/dev/", 0) != 0) return false;
    struct stat st{};
    // Comparing device numbers instead of paths also matches a node opened under another name in
    // /dev.
    return stat(fdLink.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

bool holds(const std::string& processDirectory, dev_t rdev)
{
    const std::string fdDirectory = processDirectory + "/fd";
    DirPtr fds(opendir(fdDirectory.c_str()));
    if (!fds) return false;  // another user's process, or gone
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        if (linksTo(fdDirectory + "/" + entry->d_name, rdev)) return true;
    }
    return false;
}

}  // namespace

std::optional<DeviceHolder> otherHolderOf(dev_t rdev, const std::string& procRoot, pid_t self)
{
    DirPtr proc(opendir(procRoot.c_str()));
    if (!proc) return std::nullopt;
    while (const dirent* entry = readdir(proc.get())) {
        const auto pid = pidOfEntry(entry->d_name);
        if (!pid || *pid == self) continue;
        // The name is read after the match; if the process has exited by then, the pid is still
        // reported, with an empty name.
        if (holds(procRoot + "/" + entry->d_name, rdev)) return DeviceHolder{*pid, processNameOf(*pid, procRoot)};
    }
    return std::nullopt;
}

std::string processName(std::string_view commBytes)
{
    std::string name;
    for (const char c : commBytes) {
        if (c == '\n' || name.size() >= kMaxName) break;
        const auto byte = static_cast<unsigned char>(c);
        name += byte >= 0x20 && byte < 0x7F ? c : '?';
    }
    return name;
}

std::string processNameOf(pid_t pid, const std::string& procRoot)
{
    const std::string path = procRoot + "/" + std::to_string(pid) + "/comm";
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    // Room for a name of full length and its newline.
    char bytes[kMaxName + 1];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    return n > 0 ? processName(std::string_view(bytes, static_cast<std::size_t>(n))) : std::string();
}

std::string describeHolder(const DeviceHolder& holder)
{
    std::string text = "process " + std::to_string(holder.pid);
    if (!holder.name.empty()) text += " (" + holder.name + ")";
    return text;
}

}  // namespace d2xx
