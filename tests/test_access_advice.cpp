// What a user who may not open a device is told: a table of the cases (a
// serial port of a group the user is not in, in only since the next login,
// an FTDI chip without the udev rule, with the rule not yet applied, with
// the rule and the group missing), and what accessFacts finds in a scratch
// folder of udev rules.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "access_advice.h"
#include "scratch.h"

using d2xx::AccessFacts;

namespace {

struct AdviceCase {
    const char* name;
    AccessFacts facts;
    const char* says;
};

AccessFacts port(std::string group, bool now, bool atLogin)
{
    return AccessFacts{"/dev/ttyS0", false, std::move(group), now, atLogin, std::nullopt};
}

AccessFacts chip(std::string group, bool now, bool atLogin, std::optional<std::string> rule)
{
    return AccessFacts{"/dev/bus/usb/001/004", true, std::move(group), now, atLogin, std::move(rule)};
}

const std::string kRule = "/usr/lib/udev/rules.d/70-dmx2kvn-ftdi.rules";

class Advice : public ::testing::TestWithParam<AdviceCase> {};

}  // namespace

TEST_P(Advice, SaysWhatIsMissingAndWhatToDo)
{
    EXPECT_EQ(d2xx::permissionAdvice(GetParam().facts), GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Advice,
    ::testing::Values(
        AdviceCase{"PortOfAGroupTheUserIsNotIn", port("dialout", false, false),
                   "no permission on /dev/ttyS0: it belongs to group dialout; add yourself to group dialout (sudo "
                   "adduser $USER dialout) and log in again"},
        AdviceCase{"PortOfAGroupJoinedSinceLogin", port("dialout", false, true),
                   "no permission on /dev/ttyS0: it belongs to group dialout; you were added to dialout after this "
                   "session began: log in again"},
        AdviceCase{"PortWhoseModeShutsTheGroupOut", port("dialout", true, true),
                   "no permission on /dev/ttyS0: it belongs to group dialout; you are in that group, but its mode "
                   "lets the group neither read nor write it"},
        AdviceCase{"PortOfAnUnknownGroup", port("", false, false),
                   "no permission on /dev/ttyS0: ask the administrator for read and write access to it"},
        AdviceCase{"ChipWithoutTheRule", chip("root", false, false, std::nullopt),
                   "no permission on /dev/bus/usb/001/004: the udev rule 70-dmx2kvn-ftdi.rules is not installed; "
                   "install it (the dmx2kvn package does), then unplug and re-plug the interface"},
        AdviceCase{"ChipPluggedInBeforeTheRule", chip("root", false, false, kRule),
                   "no permission on /dev/bus/usb/001/004: the udev rule is installed "
                   "(/usr/lib/udev/rules.d/70-dmx2kvn-ftdi.rules) but was not applied to this chip, which still "
                   "belongs to group root; unplug and re-plug the interface (or run sudo udevadm trigger)"},
        AdviceCase{"ChipAwayFromTheSeatWithoutPlugdev", chip("plugdev", false, false, kRule),
                   "no permission on /dev/bus/usb/001/004: the udev rule is installed "
                   "(/usr/lib/udev/rules.d/70-dmx2kvn-ftdi.rules) and gives it to the user at the seat and to group "
                   "plugdev; add yourself to group plugdev (sudo adduser $USER plugdev) and log in again"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule is found in whichever folder udev reads holds it; the node's
// group and this process's membership come from the node itself.
TEST(AccessFacts, FindsTheRuleAndTheNodesGroup)
{
    scratch::Folder folder("access-advice");
    ASSERT_FALSE(folder.path().empty());
    const std::string etc = (folder.path() / "etc").string(), lib = (folder.path() / "lib").string();
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(lib);
    const std::string node = (folder.path() / "node").string();
    std::ofstream(node) << "";

    EXPECT_FALSE(d2xx::accessFacts(node, true, {etc, lib}).udevRule);
    std::ofstream(lib + "/70-dmx2kvn-ftdi.rules") << "# rule\n";
    const AccessFacts facts = d2xx::accessFacts(node, true, {etc, lib});
    EXPECT_EQ(facts.udevRule, lib + "/70-dmx2kvn-ftdi.rules");
    EXPECT_FALSE(facts.group.empty());
    EXPECT_TRUE(facts.inGroupNow);  // a file this process made has its group
    EXPECT_FALSE(d2xx::accessFacts(node, false, {etc, lib}).udevRule);  // serial ports have no rule
}
