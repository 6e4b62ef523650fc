#include "standard_outputs.h"

#include <unistd.h>

#include <cstdio>

#include "dmx_receiver.h"
#include "artnet_sender.h"
#include "artpoll_listener.h"
#include "command_line.h"
#include "sacn_sender.h"
#include "stable_uuid.h"

namespace {

StandardOutputChoice& chosen()
{
    static StandardOutputChoice choice;
    return choice;
}

constexpr auto kReceivingWindow = std::chrono::seconds(1);

}  // namespace

void chooseStandardOutputs(StandardOutputChoice choice) { chosen() = std::move(choice); }
const StandardOutputChoice& standardOutputChoice() { return chosen(); }

std::string defaultSourceName(const std::string& host, const std::optional<std::string>& interfaceName)
{
    std::string name = "dmx2kvn on " + host;
    if (interfaceName) name += " (" + *interfaceName + ")";
    return std::string(sacn::cutUtf8(name, sacn::kSourceNameSize - 1));
}

sacn::Cid installationCid()
{
    const auto folder = stateFolder();
    if (!folder) {
        std::fprintf(stderr, "dmx2kvn: no state folder (neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is set): "
                             "the sACN source identity changes at every start\n");
        return randomUuid();
    }
    const KeptUuid kept = keptUuid(*folder, "sacn-cid");
    if (!kept.warning.empty()) std::fprintf(stderr, "dmx2kvn: %s\n", kept.warning.c_str());
    return kept.uuid;
}

std::vector<std::shared_ptr<TThread>> StandardOutputs::threads() const
{
    std::vector<std::shared_ptr<TThread>> all;
    if (sacn) all.push_back(sacn);
    if (artnet) all.push_back(artnet);
    if (artpoll) all.push_back(artpoll);
    return all;
}

void StandardOutputs::start()
{
    for (const auto& t : threads()) {
        t->setPriority(TThread::Priority::Normal);
        t->Start();
    }
}

void StandardOutputs::terminate()
{
    for (const auto& t : threads()) t->Terminate();
}

namespace {

// Before the threads start: the Art-Net sender's interface is its thread's
// once it runs.
std::vector<std::string> describe(const StandardOutputs& outputs)
{
    std::vector<std::string> said;
    const StandardOutputChoice& c = standardOutputChoice();
    const auto& sacn = outputs.sacn;
    const auto& artnet = outputs.artnet;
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

StandardOutputs makeStandardOutputs(const std::shared_ptr<TDmxReceiver>& receiver)
{
    StandardOutputs outputs;
    const StandardOutputChoice& c = standardOutputChoice();
    if (!c.any()) return outputs;
    const d2xx::Handle handle = receiver->deviceHandle;
    const auto dmxGone = [handle] { return d2xx::interfaceGone(handle); };
    if (c.sacnUniverse) {
        auto feed = std::make_shared<LevelFeed>();
        receiver->addLevelFeed(feed);
        outputs.sacn = std::make_shared<SacnSendThread>(
            SacnOutputSettings{*c.sacnUniverse, c.sacnPriority, c.sacnTo, c.sourceName, c.cid, c.interfaceName}, feed,
            dmxGone);
    }
    if (c.artnetPortAddress) {
        auto feed = std::make_shared<LevelFeed>();
        receiver->addLevelFeed(feed);
        outputs.artnet = std::make_shared<ArtNetSendThread>(
            ArtNetOutputSettings{*c.artnetPortAddress, c.artnetTo, c.interfaceName}, feed, dmxGone);
        // GoodInput: a frame within the last second.
        const std::weak_ptr<TDmxReceiver> weak = receiver;
        auto lastCount = std::make_shared<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>();
        const auto receiving = [weak, lastCount] {
            const auto r = weak.lock();
            if (!r) return false;
            const auto now = std::chrono::steady_clock::now();
            const std::uint64_t frames = r->framesRead();
            if (frames != lastCount->first) *lastCount = {frames, now};
            return frames != 0 && now - lastCount->second < kReceivingWindow;
        };
        outputs.artpoll = std::make_shared<ArtPollListener>(
            ArtPollAnswer{"dmx2kvn", c.sourceName, *c.artnetPortAddress, c.interfaceName}, receiving);
    }
    outputs.description = describe(outputs);
    return outputs;
}
