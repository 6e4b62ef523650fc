/*
 * Decides in two steps whether a serial port is free: claimBeforeOpen works on the path,
 * claimOpened on the descriptor. Each gives back the lock it took when its later look for other
 * holders fails.
 */
#include "port_claim.h"

#include <sys/stat.h>

#include <filesystem>

#include "device_holders.h"
#include "tty_line.h"

namespace d2xx::tty {

namespace {

namespace fs = std::filesystem;

// Another process with the character device `rdev` open: "busy: process
// 1234 (minicom) has it open".
bool openElsewhere(dev_t rdev, const ClaimPlaces& places, std::string& why)
{
    const auto holder = otherHolderOf(rdev, places.procRoot);
    if (!holder) return false;
    why = "busy: " + describeHolder(*holder) + " has it open";
    return true;
}

}  // namespace

std::string lockName(const std::string& node)
{
    std::error_code ec;
    const fs::path target = fs::canonical(node, ec);
    // A path that cannot be resolved still yields a name, its own last part.
    return (ec ? fs::path(node) : target).filename().string();
}

bool claimBeforeOpen(const std::string& node, const ClaimPlaces& places, UucpLock& lock, std::string& why)
{
    if (!lock.take(places.lockDirectory, lockName(node), why, places.procRoot)) return false;
    // A path that is missing or no character device passes with the lock kept; the caller's open
    // has to deal with it.
    struct stat st{};
    if (::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && openElsewhere(st.st_rdev, places, why)) {
        lock.release();
        return false;
    }
    return true;
}

bool claimOpened(int fd, const ClaimPlaces& places, std::string& why)
{
    // Asked before lockPort, which sets exclusive mode itself: afterwards our own flag would look
    // like another program's. An unknown mode counts as not exclusive.
    if (exclusiveMode(fd).value_or(false)) {
        why = kExclusiveElsewhere;
        return false;
    }
    if (!lockPort(fd)) {
        why = "busy: another program (or this one) holds its lock (flock)";
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && openElsewhere(st.st_rdev, places, why)) {
        unlockPort(fd);
        return false;
    }
    return true;
}

}  // namespace d2xx::tty
