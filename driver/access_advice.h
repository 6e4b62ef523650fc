// What to tell a user who may not open a device node: which group or udev
// rule is missing, and whether it is installed, so that the fix is in the
// message ("add yourself to dialout", "re-plug it: the rule was installed
// after it was plugged in").
//
// accessFacts gathers what is known about the node and this user (stat,
// the process's groups, the group database, the udev rule folders);
// permissionAdvice makes the text from those facts alone, so each case is
// a row of a table test.
//
// Thread safety: accessFacts reads the group database (getgrgid_r,
// getgrouplist); both functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace d2xx {

// The file the package installs for FTDI chips, and where udev reads rules.
inline constexpr const char* kFtdiUdevRule = "70-dmx2kvn-ftdi.rules";
inline const std::vector<std::string> kUdevRuleFolders{"/etc/udev/rules.d", "/usr/lib/udev/rules.d",
                                                      "/lib/udev/rules.d", "/usr/local/lib/udev/rules.d"};
// The group the FTDI rule gives the chips to (besides the user at the seat).
inline constexpr const char* kFtdiRuleGroup = "plugdev";

struct AccessFacts {
    std::string node;                     // "/dev/ttyS0", "/dev/bus/usb/001/004"
    bool usbDevice = false;               // an FTDI chip opened through usbfs
    std::string group;                    // the node's group; empty when unknown
    bool inGroupNow = false;              // this process has that group
    bool inGroupAtNextLogin = false;      // the group database lists this user in it
    std::optional<std::string> udevRule;  // USB only: where the rule is installed
};

AccessFacts accessFacts(const std::string& node, bool usbDevice,
                        const std::vector<std::string>& ruleFolders = kUdevRuleFolders);

// "no permission on NODE: ..." with what to do, in one line.
std::string permissionAdvice(const AccessFacts& facts);

}  // namespace d2xx
