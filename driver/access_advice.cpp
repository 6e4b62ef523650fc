/*
 * Explains a refused device node in two steps. accessFacts collects the node's group, the user's
 * membership now and by the group database, and the first readable copy of the udev rule;
 * permissionAdvice turns those facts into one line without touching the system. A lookup that
 * fails is not reported as an error: it leaves an empty group or a false flag, and the text is
 * chosen from that.
 */
#include "access_advice.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace d2xx {

namespace {

std::optional<std::string> groupName(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // A group without an entry and a failed lookup both give nullopt. The name is copied because
    // gr_name points into the local buffer.
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return std::string(found->gr_name);
}

bool processHasGroup(gid_t gid)
{
    // The effective group is tested by itself because getgroups need not include it in its list.
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the group database puts this user in `gid` (a login now would
// give it).
bool accountHasGroup(gid_t gid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    // When the array is too small, getgrouplist fails and puts the needed count in n. A user in 70
    // groups fails at 64, then succeeds after the resize to 70. There is one retry only.
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
        if (n <= 0 || n > 65536) return false;
        groups.resize(static_cast<std::size_t>(n));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
    }
    // The search stops at n, the count actually filled in. The rest of the vector holds zeros,
    // which would match gid 0.
    return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

std::string joinGroup(const std::string& group)
{
    return "add yourself to group " + group + " (sudo adduser $USER " + group + ") and log in again";
}

}  // namespace

AccessFacts accessFacts(const std::string& node, bool usbDevice, const std::vector<std::string>& ruleFolders)
{
    AccessFacts facts;
    facts.node = node;
    facts.usbDevice = usbDevice;
    struct stat st {};
    // If stat fails, the group stays empty and both membership flags stay false.
    if (::stat(node.c_str(), &st) == 0) {
        facts.group = groupName(st.st_gid).value_or("");
        facts.inGroupNow = processHasGroup(st.st_gid);
        facts.inGroupAtNextLogin = accountHasGroup(st.st_gid);
    }
    if (usbDevice)
        for (const std::string& folder : ruleFolders) {
            const std::string rule = folder + "/" + kFtdiUdevRule;
            if (::access(rule.c_str(), R_OK) == 0) {
                facts.udevRule = rule;
                break;
            }
        }
    return facts;
}

// The order of the tests carries meaning: each case relies on the earlier ones having returned.
// Past the first, a USB node has a udevRule to dereference; past the second, its group is
// kFtdiRuleGroup, so an empty group further down can only be a non-USB node's.
std::string permissionAdvice(const AccessFacts& f)
{
    std::string text = "no permission on " + f.node + ": ";
    if (f.usbDevice && !f.udevRule)
        return text + "the udev rule " + kFtdiUdevRule +
               " is not installed; install it (the dmx2kvn package does), then unplug and re-plug the interface";
    if (f.usbDevice && f.group != kFtdiRuleGroup)
        return text + "the udev rule is installed (" + *f.udevRule +
               ") but was not applied to this chip, which still belongs to group " +
               (f.group.empty() ? std::string("?") : f.group) +
               "; unplug and re-plug the interface (or run sudo udevadm trigger)";
    const std::string rulePart = f.usbDevice ? "the udev rule is installed (" + *f.udevRule + ") and gives it to " +
                                                   "the user at the seat and to group " + f.group + "; "
                                             : "it belongs to group " + f.group + "; ";
    if (f.group.empty()) return text + "ask the administrator for read and write access to it";
    // Tested before the next-login case, since a user who already has the group is usually in the
    // database too and would otherwise be told to log in again for nothing.
    if (f.inGroupNow)
        return text + rulePart + "you are in that group, but its mode lets the group neither read nor write it";
    if (f.inGroupAtNextLogin)
        return text + rulePart + "you were added to " + f.group + " after this session began: log in again";
    return text + rulePart + joinGroup(f.group);
}

}  // namespace d2xx
