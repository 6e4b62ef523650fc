// Keeping off a kernel serial port another program holds, and holding the
// one we use so that others keep off it.
//
// A port is busy, and nothing is set on it or written to it, when
//  1. a living process holds its UUCP lock file (uucp_lock.h), what
//     established serial and lighting software makes;
//  2. it is in exclusive mode (TIOCEXCL) set by someone else: root's
//     open(2) passes TIOCEXCL, so the opened port is asked (TIOCGEXCL);
//     anyone else's open fails with EBUSY;
//  3. someone holds its flock (programs that lock that way, and another
//     open of ours);
//  4. another process has the node open without any lock
//     (device_holders.h: a look through /proc).
// 1 and 4 are looked at before the port is opened, 2 and 3 once it is; 4
// again after our flock and TIOCEXCL are set, so that an open between the
// first look and them is seen too. While we hold the port we hold its lock
// file as well (made before the port is opened, removed when it is let go).
//
// What cannot be seen: see device_holders.h and uucp_lock.h (processes we
// may not look at, other PID namespaces, lock files elsewhere).
//
// Thread safety: free functions with no shared state.
#pragma once

#include <string>

#include "uucp_lock.h"

namespace d2xx::tty {

// Where the locks and the processes are: "/var/lock" and "/proc" but in tests.
struct ClaimPlaces {
    std::string lockDirectory = "/var/lock";
    std::string procRoot = "/proc";
};

// The name a port's lock file is made from: the basename of the node the
// path `node` leads to ("ttyUSB0" for /dev/serial/by-id/usb-...).
std::string lockName(const std::string& node);

// Before `node` is opened: no living process holds its lock file (then
// `lock` holds it for us, when the lock directory takes one), and no other
// process has it open. False with `why` ("busy: ...").
bool claimBeforeOpen(const std::string& node, const ClaimPlaces& places, UucpLock& lock, std::string& why);

// The port just opened as `fd`, before anything is set on it: not in
// exclusive mode, its flock free (then taken, with TIOCEXCL: lockPort),
// and no other process has it open. False with `why`; the port is then as
// it was found.
bool claimOpened(int fd, const ClaimPlaces& places, std::string& why);

// Why an open(2) that failed with EBUSY did: the port is in exclusive mode.
inline constexpr const char* kExclusiveElsewhere = "busy: another program has it in exclusive mode (TIOCEXCL)";

}  // namespace d2xx::tty
