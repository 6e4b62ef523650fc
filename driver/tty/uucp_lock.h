// UUCP lock files: the convention by which serial programs (minicom,
// screen, gpsd, lighting consoles' serial drivers, ...) tell each other that
// a port is taken. The file is <directory>/LCK..NAME, NAME the port's node
// name ("LCK..ttyUSB0"; a pseudo-terminal /dev/pts/3 gives "LCK..3"), and it
// holds the PID of the process that holds the port: as ASCII, ten characters
// right-aligned and a newline ("      1234\n"), or, in old ones, as a 4-byte
// binary int.
//
// A lock whose process is alive (kill(pid, 0) succeeds, or fails with EPERM:
// another user's) makes the port busy. A lock of a process that is gone is
// stale and is taken over. A lock file that names no process (empty, text
// that is no PID, PID 0 or negative) is not guessed at: the port is busy
// until someone removes it (a program may just have made the file and not
// written it yet). A lock naming this process means another open of ours
// holds the port.
//
// Taking: our PID is written (in the ASCII form) to a temporary file of our
// own in the lock directory ("LTMP.<pid>.<n>"), which is then link()ed to the
// lock's name: the lock appears whole, or not at all, and only where there is
// none. After the link the name is looked at again: it must be our file.
// A stale lock is removed only by a taker that holds its flock() and sees
// the name still on that very file (same inode) after taking it, so that of
// two programs taking the same stale lock over, one removes it and the other
// finds the first one's fresh lock in its place; no order of their steps
// leaves the port held without its lock file or removes a lock that is not
// the stale one. When the directory does not exist or is not ours to write,
// no lock is taken, but the locks of others are still honoured. Letting go
// removes the file, if it still names us.
//
// Limits: a lock made in another PID namespace names a PID this one does not
// know (it reads as stale, or as some other process); locks in another
// directory than the one we look in are not seen.
//
// Thread safety: lockFilePid is pure; a UucpLock is used by one thread at a
// time (two of them in two threads may take the same lock).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace d2xx::tty {

// The PID a lock file's bytes name; nullopt when they name none (empty,
// not a number, too long, 0 or negative). ASCII: optional blanks, the
// digits, then the end, blanks, or a newline (what follows the newline is
// not read: some programs add their name). Exactly four bytes that are not
// ASCII digits and blanks: a binary int in this machine's byte order.
std::optional<pid_t> lockFilePid(std::span<const std::uint8_t> bytes);

// "LCK..ttyUSB0" for the port named `portName`.
std::string lockFileName(const std::string& portName);

// The ASCII content for `pid`: "      1234\n".
std::string lockFileContent(pid_t pid);

// The points of a take at which it looks at or changes the lock directory.
enum class TakeStep {
    ReadLock,        // read the lock file (and judge its process)
    GuardStale,      // open a stale lock file and take its flock
    RemoveStale,     // unlink the stale lock file
    WriteTemporary,  // write our PID to the temporary file
    LinkLock,        // link() the temporary file to the lock's name
    CheckLock,       // look at the name again after the link
    RemoveTemporary, // unlink the temporary file
};

// Who takes a lock, and a look at each of its steps: by default this
// process, kill(pid, 0) and no look. A test gives two takers PIDs of their
// own and stops each before every step to interleave the two as it likes.
struct LockTaker {
    pid_t pid = 0;                              // 0: this process
    std::function<bool(pid_t)> alive;           // empty: kill(pid, 0)
    std::function<void(TakeStep)> beforeStep;   // empty: none
};

class UucpLock {
public:
    UucpLock() = default;
    ~UucpLock() { release(); }
    UucpLock(UucpLock&& other) noexcept;
    UucpLock& operator=(UucpLock&& other) noexcept;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    // Takes the lock of the port `portName` in `directory`: true when no
    // living process holds it (then this object holds the file, unless the
    // directory takes none); false with `why` ("busy: /var/lock/LCK..ttyUSB0
    // held by process 1234 (minicom)"). `procRoot` names the holder.
    bool take(const std::string& directory, const std::string& portName, std::string& why,
              const std::string& procRoot = "/proc", const LockTaker& taker = {});
    // Removes the file if it still names this process.
    void release();
    bool held() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t pid_ = 0;  // the PID our lock file names
};

}  // namespace d2xx::tty
