/*
 * Keeps one UUID in a small text file so that later runs can present the same one. keptUuid makes
 * the folder, reads the file and parses its text; where that yields no UUID it makes a random one,
 * and unless the file could not be read it stores the new one through a temporary file and a
 * rename. Failed file operations still leave the caller a UUID, with a warning, and kept is set to
 * true only when the value was read from the file or stored.
 */
#include "stable_uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kTextSize = 36;

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

Uuid randomUuid()
{
    Uuid u{};
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so each round asks for the
    // rest.
    while (got < u.size()) {
        const ssize_t n = ::getrandom(u.data() + got, u.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4: random
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

namespace {

// mkdir -p with 0700 for what it makes.
bool makeFolder(const std::string& folder)
{
    // Makes each leading part in turn: for /a/b/c that is /a, /a/b, then /a/b/c, where find gives
    // npos and substr takes the whole path. The search starts at 1 so that the leading slash does
    // not yield an empty part.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    // mkdir also reports EEXIST when the name belongs to a file, so the result is checked to be a
    // folder.
    struct stat s{};
    return ::stat(folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The file's text, when it is a regular file reached without a link; else
// the error that kept it from being read (ENOENT: absent; ELOOP: a link;
// EINVAL: not a small regular file).
struct SmallFile {
    std::optional<std::string> text;
    int error = 0;
};
SmallFile readSmallFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The fstat on
    // the descriptor then describes the very file that will be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {std::nullopt, errno};
    struct stat s{};
    SmallFile file;
    if (::fstat(fd, &s) != 0) file.error = errno;
    else if (!S_ISREG(s.st_mode) || s.st_size > 256) file.error = EINVAL;
    else {
        char buffer[257];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        if (n >= 0) file.text = std::string(buffer, static_cast<std::size_t>(n));
        else file.error = errno;
    }
    ::close(fd);
    return file;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Written beside the final name, then renamed over it. Empty on success,
// else why not.
std::string replaceFile(const std::string& path, const std::string& text)
{
    // In the same folder as the target, because rename cannot move a file across file systems.
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());  // a leftover of a process of the same id
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errorText(errno);
    // fchmod gives 0644 whatever the umask took away at open. The fsync comes before the rename so
    // that the final name is not given to a file whose contents have yet to reach the disk.
    const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // Saved now because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int why = written ? errno : error;
        ::unlink(temporary.c_str());
        return errorText(why);
    }
    return {};
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> stateFolder()
{
    if (const char* service = std::getenv("STATE_DIRECTORY"); service && *service == '/') {
        const std::string all(service);
        // STATE_DIRECTORY may list several folders separated by colons; the first is taken.
        return all.substr(0, all.find(':'));
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/dmx2kvn";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.local/state/dmx2kvn";
    return std::nullopt;
}

std::string uuidText(const Uuid& uuid)
{
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[uuid[i] >> 4];
        text += hex[uuid[i] & 15];
    }
    return text;
}

std::optional<Uuid> parseUuid(const std::string& text)
{
    // With the length fixed at 36, the 4 hyphens and 16 digit pairs read below use up exactly the
    // whole text, so text[at++] stays in range.
    if (text.size() != kTextSize) return std::nullopt;
    Uuid u{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[at++] != '-') return std::nullopt;
        }
        const int high = hexValue(text[at++]);
        const int low = hexValue(text[at++]);
        if (high < 0 || low < 0) return std::nullopt;
        u[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return u;
}

KeptUuid keptUuid(const std::string& folder, const std::string& file)
{
    KeptUuid result;
    const std::string path = folder + "/" + file;
    if (!makeFolder(folder)) {
        result.uuid = randomUuid();
        result.warning = "cannot make the state folder " + folder + " (" + errorText(errno) +
                         "): the source identity changes at every start";
        return result;
    }
    const SmallFile read = readSmallFile(path);
    if (read.text) {
        std::string line = *read.text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (const auto uuid = parseUuid(line)) {
            result.uuid = *uuid;
            result.kept = true;
            return result;
        }
    }
    // A file there that cannot be read (permissions, an I/O error) may
    // well hold the identity: left as it is, and this run's alone.
    const bool absent = read.error == ENOENT;
    // With text present, error is still 0, so a file that was read but did not parse counts here.
    // ENXIO is what open gives for a socket.
    const bool notAnIdentity = read.text || read.error == ELOOP || read.error == EINVAL || read.error == ENXIO;
    if (!absent && !notAnIdentity) {
        result.uuid = randomUuid();
        result.warning = "cannot read " + path + " (" + errorText(read.error) +
                         "): the source identity is new for this run only; the file is left as it is";
        return result;
    }
    result.uuid = randomUuid();
    if (!absent) result.warning = path + " was not a source identity; made a new one";
    if (const std::string why = replaceFile(path, uuidText(result.uuid) + "\n"); !why.empty()) {
        result.warning = "cannot write " + path + " (" + why + "): the source identity changes at every start";
        return result;
    }
    result.kept = true;
    return result;
}
