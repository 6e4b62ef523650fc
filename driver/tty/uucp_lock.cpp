#include "uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

enum class Existing { None, Unreadable, Read };

// The lock file's first bytes; None when there is no such file.
Existing readLockFile(const std::string& path, std::array<std::uint8_t, kMaxLockFile + 1>& bytes, std::size_t& size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Existing::None : Existing::Unreadable;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Existing::Unreadable;
    }
    size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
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

UucpLock::UucpLock(UucpLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

UucpLock& UucpLock::operator=(UucpLock&& other) noexcept
{
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

bool UucpLock::take(const std::string& directory, const std::string& portName, std::string& why,
                    const std::string& procRoot)
{
    release();
    const std::string path = directory + "/" + lockFileName(portName);
    const pid_t self = getpid();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::array<std::uint8_t, kMaxLockFile + 1> bytes{};
        std::size_t size = 0;
        const Existing existing = readLockFile(path, bytes, size);
        if (existing == Existing::Unreadable) {
            why = "busy: " + path + " exists and cannot be read";
            return false;
        }
        if (existing == Existing::Read) {
            const auto pid = lockFilePid(std::span<const std::uint8_t>(bytes.data(), size));
            if (!pid) {
                why = "busy: " + path + " names no process (remove it if no program uses the port)";
                return false;
            }
            if (*pid == self) {
                why = "busy: " + path + " is held by this program";
                return false;
            }
            if (alive(*pid)) {
                why = "busy: " + path + " held by " + describeHolder(DeviceHolder{*pid, processNameOf(*pid, procRoot)});
                return false;
            }
            // Stale: its process is gone. Taken over; a file we may not
            // remove stays, and we go on without a lock of our own.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return true;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // another program made it meanwhile: look at it
            return true;                    // no lock directory we may write in: we take none
        }
        // Readable by every program that looks for the port's holder, whatever
        // our umask (the service's is 0077).
        ::fchmod(fd, 0644);
        const std::string content = lockFileContent(self);
        const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!written) {
            ::unlink(path.c_str());
            return true;
        }
        path_ = path;
        return true;
    }
    why = "busy: " + path + " keeps being made by another program";
    return false;
}

void UucpLock::release()
{
    if (path_.empty()) return;
    std::array<std::uint8_t, kMaxLockFile + 1> bytes{};
    std::size_t size = 0;
    if (readLockFile(path_, bytes, size) == Existing::Read &&
        lockFilePid(std::span<const std::uint8_t>(bytes.data(), size)) == getpid())
        ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace d2xx::tty
