#include "uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "device_holders.h"

namespace d2xx::tty {

namespace {

// A lock file is eleven bytes; some programs add a line or two.
constexpr std::size_t kMaxLockFile = 128;
constexpr int kAttempts = 3;

bool isBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

std::optional<pid_t> asciiPid(std::span<const std::uint8_t> bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() && isBlank(bytes[i])) ++i;
    long long value = 0;
    std::size_t digits = 0;
    for (; i < bytes.size() && isDigit(bytes[i]); ++i, ++digits) {
        value = value * 10 + (bytes[i] - '0');
        if (value > INT_MAX) return std::nullopt;
    }
    if (digits == 0 || value <= 0) return std::nullopt;
    for (; i < bytes.size() && bytes[i] != '\n'; ++i)
        if (!isBlank(bytes[i]) && bytes[i] != '\r') return std::nullopt;
    return static_cast<pid_t>(value);
}

bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

enum class Existing { None, Unreadable, Read };

// An open file, closed when it goes.
struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

// The lock file's first bytes, and the file itself, left open in `file`
// (while it is open, no other file can be given its inode: what was read
// can be told from what may replace it); None when there is no such file.
Existing readLockFile(const std::string& path, std::array<std::uint8_t, kMaxLockFile + 1>& bytes, std::size_t& size,
                      OpenFile& file)
{
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return errno == ENOENT ? Existing::None : Existing::Unreadable;
    const int fd = file.fd;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Existing::Unreadable;
    size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    return Existing::Read;
}

}  // namespace

std::optional<pid_t> lockFilePid(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > kMaxLockFile) return std::nullopt;
    const bool text = std::all_of(bytes.begin(), bytes.end(),
                                  [](std::uint8_t c) { return isDigit(c) || isBlank(c) || c == '\n' || c == '\r'; });
    if (bytes.size() == sizeof(std::int32_t) && !text) {
        std::int32_t value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        if (value <= 0) return std::nullopt;
        return static_cast<pid_t>(value);
    }
    return asciiPid(bytes);
}

std::string lockFileName(const std::string& portName) { return "LCK.." + portName; }

std::string lockFileContent(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

UucpLock::UucpLock(UucpLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), pid_(std::exchange(other.pid_, 0))
{
}

UucpLock& UucpLock::operator=(UucpLock&& other) noexcept
{
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

namespace {

// The temporary file a take writes its lock into, unique in this process
// (two bridges may take locks at once) and among processes (the PID).
std::string temporaryName(const std::string& directory, pid_t pid)
{
    static std::atomic<unsigned> next{0};
    return directory + "/LTMP." + std::to_string(pid) + "." + std::to_string(next++);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes `content` to a new file at `path`, readable by every program that
// looks for the port's holder, whatever our umask (the service's is 0077).
bool writeNewFile(const std::string& path, const std::string& content, struct stat& st)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0644) == 0 &&
                         ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!written) ::unlink(path.c_str());
    return written;
}

}  // namespace

bool UucpLock::take(const std::string& directory, const std::string& portName, std::string& why,
                    const std::string& procRoot, const LockTaker& taker)
{
    release();
    const std::string path = directory + "/" + lockFileName(portName);
    const pid_t self = taker.pid > 0 ? taker.pid : getpid();
    auto step = [&](TakeStep s) {
        if (taker.beforeStep) taker.beforeStep(s);
    };
    auto alive = [&](pid_t pid) { return taker.alive ? taker.alive(pid) : processAlive(pid); };

    std::string temporary;  // our lock, written whole, not yet under the lock's name
    struct stat ours{};
    auto dropTemporary = [&] {
        if (temporary.empty()) return;
        step(TakeStep::RemoveTemporary);
        ::unlink(temporary.c_str());
        temporary.clear();
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        step(TakeStep::ReadLock);
        std::array<std::uint8_t, kMaxLockFile + 1> bytes{};
        std::size_t size = 0;
        OpenFile judged;  // the lock file read, kept open until we are done with it
        const Existing existing = readLockFile(path, bytes, size, judged);
        if (existing == Existing::Unreadable) {
            dropTemporary();
            why = "busy: " + path + " exists and cannot be read";
            return false;
        }
        if (existing == Existing::Read) {
            const auto pid = lockFilePid(std::span<const std::uint8_t>(bytes.data(), size));
            std::string busy;
            if (!pid)
                busy = " names no process (remove it if no program uses the port)";
            else if (*pid == self)
                busy = " is held by this program";
            else if (alive(*pid))
                busy = " held by " + describeHolder(DeviceHolder{*pid, processNameOf(*pid, procRoot)});
            if (!busy.empty()) {
                dropTemporary();
                why = "busy: " + path + busy;
                return false;
            }
            // Stale: its process is gone. It is removed only by the taker
            // that holds its flock and, holding it, still finds that very
            // file under the name; any other taker looks again. A file we
            // may not remove stays, and we go on without a lock of our own.
            step(TakeStep::GuardStale);
            struct stat read{}, named{};
            const bool same = ::fstat(judged.fd, &read) == 0 && ::flock(judged.fd, LOCK_EX | LOCK_NB) == 0 &&
                              ::lstat(path.c_str(), &named) == 0 && sameFile(named, read);
            if (!same) continue;  // another taker has it in hand, or it is gone: look again
            step(TakeStep::RemoveStale);
            const bool removed = ::unlink(path.c_str()) == 0;
            if (!removed && errno != ENOENT) {
                dropTemporary();
                return true;
            }
        }
        if (temporary.empty()) {
            step(TakeStep::WriteTemporary);
            const std::string name = temporaryName(directory, self);
            if (!writeNewFile(name, lockFileContent(self), ours)) return true;  // no lock directory we may write in: we take none
            temporary = name;
        }
        step(TakeStep::LinkLock);
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            if (errno == EEXIST) continue;  // another program made it meanwhile: look at it
            dropTemporary();
            return true;  // a directory that takes no links: we take none
        }
        // Ours now, unless a program that does not take locks this way
        // replaced it in the moment after: look.
        step(TakeStep::CheckLock);
        struct stat named{};
        if (::lstat(path.c_str(), &named) == 0 && sameFile(named, ours)) {
            dropTemporary();
            path_ = path;
            pid_ = self;
            return true;
        }
    }
    dropTemporary();
    why = "busy: " + path + " keeps changing hands (another program is taking the port)";
    return false;
}

void UucpLock::release()
{
    if (path_.empty()) return;
    std::array<std::uint8_t, kMaxLockFile + 1> bytes{};
    std::size_t size = 0;
    OpenFile file;
    if (readLockFile(path_, bytes, size, file) == Existing::Read &&
        lockFilePid(std::span<const std::uint8_t>(bytes.data(), size)) == pid_)
        ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace d2xx::tty
