// libFuzzer target: the outside bytes read to tell whether another program
// holds a device: a UUCP lock file (driver/tty/uucp_lock.h), a process's
// comm file (driver/device_holders.h) and a sysfs "dev" attribute
// (driver/ftdi/ftdi_sio_port.h).
//
// Input: byte 0 picks the reader (modulo 3); the rest is the file's bytes.
// Checked:
//  * a lock file names a PID above 0 or none; a PID read from text, written
//    back in the lock file's own form, reads as the same PID;
//  * a process name is at most 64 printable ASCII characters;
//  * device numbers, written back as MAJOR:MINOR, read as the same.
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "device_holders.h"
#include "ftdi_sio_port.h"
#include "uucp_lock.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "holders_fuzz: %s\n", what);
    std::abort();
}

void lockFile(std::span<const std::uint8_t> bytes)
{
    const auto pid = d2xx::tty::lockFilePid(bytes);
    if (!pid) return;
    if (*pid <= 0) fail("a lock file named a PID of 0 or below");
    const std::string written = d2xx::tty::lockFileContent(*pid);
    const auto again = d2xx::tty::lockFilePid(std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
    if (again != pid) fail("a PID written back read differently");
}

void comm(std::string_view bytes)
{
    const std::string name = d2xx::processName(bytes);
    if (name.size() > 64) fail("a process name longer than 64 characters");
    for (const char c : name)
        if (c < 0x20 || c > 0x7E) fail("a process name with a byte that is not printable");
}

void devNumbers(std::string_view bytes)
{
    const auto rdev = d2xx::ftdi::parseDevNumbers(bytes);
    if (!rdev) return;
    const std::string written = std::to_string(major(*rdev)) + ":" + std::to_string(minor(*rdev));
    if (d2xx::ftdi::parseDevNumbers(written) != rdev) fail("device numbers written back read differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
    case 0: lockFile(rest); break;
    case 1: comm(text); break;
    default: devNumbers(text); break;
    }
    return 0;
}
