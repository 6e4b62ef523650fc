// Who else has a device node open: a look through /proc.
//
// A program that holds a serial port without any lock (no UUCP lock file,
// no TIOCEXCL, no flock) is seen only by its open files: /proc/PID/fd/N is a
// link to the node, and a stat through it gives the device numbers. This
// unit looks through every process this one can see for a link to a node
// whose device numbers are those of the port (its st_rdev), leaving out this
// process itself (its own opens are kept apart by flock and TIOCEXCL).
//
// What it cannot see: processes of other users when we are not root (their
// fd folders cannot be read), processes in other PID namespaces (a container
// with its own /proc), and an open that happens after the look. Links to
// anything but a path under /dev are not followed (a stat through a link to
// a file on a hung network mount could block): a device node made elsewhere
// with mknod is not seen either.
//
// The /proc root is an argument so that tests can give a fake tree (links
// to real nodes, a comm file). Qt-free. Thread safety: free functions with
// no shared state.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace d2xx {

struct DeviceHolder {
    pid_t pid = 0;
    std::string name;  // its comm, made printable; empty when unreadable
};

// The first process other than `self` found with the character device
// `rdev` open; nullopt when none is seen.
std::optional<DeviceHolder> otherHolderOf(dev_t rdev, const std::string& procRoot = "/proc", pid_t self = getpid());

// The name in a process's comm file, as it may be shown to a user: its first
// line, control and non-ASCII bytes as '?', at most 64 characters.
std::string processName(std::string_view commBytes);

// The name of process `pid` (procRoot/PID/comm, processName); empty when it
// cannot be read.
std::string processNameOf(pid_t pid, const std::string& procRoot = "/proc");

// "process 1234 (minicom)", or "process 1234" when the name is unknown.
std::string describeHolder(const DeviceHolder& holder);

}  // namespace d2xx
