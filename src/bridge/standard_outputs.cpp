/*
 * Builds the sACN and Art-Net outputs that a bridge's options ask for, and finds the lasting
 * identity of its sACN source. For the identity, bridgeCid() reads the environment, cidFileName()
 * turns it into a file name and keptCid() fetches the UUID held under that name.
 * makeStandardOutputs() does not take that path: it uses the CID and source name already in the
 * choice.
 */
#include "standard_outputs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "artnet_output.h"
#include "artpoll_listener.h"
#include "command_line.h"
#include "sacn_output.h"
#include "stable_uuid.h"

std::string defaultSourceName(const std::string& host, const std::optional<std::string>& interfaceName)
{
    std::string name = "dmx2kvn on " + host;
    if (interfaceName) name += " (" + *interfaceName + ")";
    // One byte less than the field, which leaves room for the null that ends an E1.31 source name.
    return std::string(sacn::cutUtf8(name, sacn::kSourceNameSize - 1));
}


namespace {

// The explicit ranges give the same answer in every locale, so a name maps to the same file on
// each run. Each byte of a multi-byte UTF-8 character fails them and becomes its own "_".
bool keptAsIs(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '@' || c == '+';
}

// Letters, digits and ".-_:@+" as they are; anything else "_", and then a
// hash of the whole text, so "a/b" and "a_b" stay apart.
std::string fileSafe(const std::string& text)
{
    std::string safe;
    bool changed = false;
    for (const char c : text) {
        safe += keptAsIs(c) ? c : '_';
        changed = changed || !keptAsIs(c);
    }
    // Counts as a change, so ".a" gets a hash and stays apart from a literal "_a".
    if (!safe.empty() && safe.front() == '.') {
        safe.front() = '_';
        changed = true;
    }
    if (changed) {
        std::uint32_t hash = 2166136261u;  // FNV-1a
        // Hashes the original text, since the replaced one has already lost the difference. A
        // change to this calculation would rename the files of existing bridges and so give them
        // new CIDs.
        for (const char c : text) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
        // Holds "-", eight hex digits and the null, exactly 10 bytes.
        char hex[10];
        std::snprintf(hex, sizeof hex, "-%08x", hash);
        safe += hex;
    }
    return safe;
}

}  // namespace

std::string cidFileName(const std::optional<std::string>& instance, bool instanceFolder,
                        const std::optional<std::string>& selector, int sacnUniverse)
{
    // An empty instance name counts as none. Instance "hall" in a shared folder gives
    // "sacn-cid@hall"; with no instance and no selector, universe 1 gives
    // "sacn-cid-default-universe-1".
    if (instance && !instance->empty()) return instanceFolder ? "sacn-cid" : "sacn-cid@" + fileSafe(*instance);
    return "sacn-cid-" + fileSafe(selector.value_or("default")) + "-universe-" + std::to_string(sacnUniverse);
}

sacn::Cid keptCid(const std::string& file)
{
    const auto folder = stateFolder();
    if (!folder) {
        std::fprintf(stderr, "dmx2kvn: no state folder (neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is set): "
                             "the sACN source identity changes at every start\n");
        return randomUuid();
    }
    const KeptUuid kept = keptUuid(*folder, file);
    // A warning does not stop the start: the UUID that came with it is used all the same.
    if (!kept.warning.empty()) std::fprintf(stderr, "dmx2kvn: %s\n", kept.warning.c_str());
    return kept.uuid;
}

sacn::Cid bridgeCid(const std::optional<std::string>& selector, int sacnUniverse)
{
    std::optional<std::string> instance;
    if (const char* name = std::getenv("DMX2KVN_INSTANCE"); name && *name) instance = name;
    const char* stateDirectory = std::getenv("STATE_DIRECTORY");
    // Only an absolute STATE_DIRECTORY counts as the instance's own folder; otherwise the instance
    // goes into the file name, so that instances sharing a folder keep separate CIDs.
    return keptCid(cidFileName(instance, stateDirectory && *stateDirectory == '/', selector, sacnUniverse));
}

std::vector<std::shared_ptr<LevelOutput>> StandardOutputs::levelOutputs() const
{
    // FrameFanOut sends each frame in this order. The ArtPoll listener is left out because it
    // takes no levels and is drained separately.
    std::vector<std::shared_ptr<LevelOutput>> all;
    if (sacn) all.push_back(sacn);
    if (artnet) all.push_back(artnet);
    return all;
}

namespace {

// Before the first frame: the Art-Net output's interface is looked up by
// its sends once frames come.
std::vector<std::string> describe(const StandardOutputChoice& c, const StandardOutputs& outputs)
{
    std::vector<std::string> said;
    const auto& sacn = outputs.sacn;
    const auto& artnet = outputs.artnet;
    // An output exists only if its option was set, which is what makes dereferencing the optionals
    // valid here.
    if (sacn)
        said.push_back("sACN universe " + std::to_string(*c.sacnUniverse) + " priority " +
                       std::to_string(c.sacnPriority) + " to " + sacn->destination());
    if (artnet)
        said.push_back("Art-Net port-address " + portAddressText(*c.artnetPortAddress) + " (" +
                       std::to_string(*c.artnetPortAddress) + ") to " + artnet->destination() +
                       ", answering ArtPoll");
    return said;
}

}  // namespace

StandardOutputs makeStandardOutputs(const StandardOutputChoice& c, std::function<bool()> dmxGone,
                                    std::function<bool()> receivingDmx)
{
    StandardOutputs outputs;
    if (!c.any()) return outputs;
    if (c.sacnUniverse)
        outputs.sacn = std::make_shared<SacnOutput>(
            SacnOutputSettings{*c.sacnUniverse, c.sacnPriority, c.sacnTo, c.sourceName, c.cid, c.interfaceName},
            dmxGone);
    if (c.artnetPortAddress) {
        outputs.artnet =
            std::make_shared<ArtNetOutput>(ArtNetOutputSettings{*c.artnetPortAddress, c.artnetTo, c.interfaceName}, dmxGone);
        // dmxGone is copied above because both outputs may need it; receivingDmx has this one user
        // and can be moved.
        outputs.artpoll = std::make_shared<ArtPollListener>(
            ArtPollAnswer{"dmx2kvn", c.sourceName, *c.artnetPortAddress, c.interfaceName}, std::move(receivingDmx));
        outputs.artpoll->listen();
    }
    outputs.description = describe(c, outputs);
    return outputs;
}
