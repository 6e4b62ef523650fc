#include "bridge.h"

#include <cstdio>

#include "dmx_receiver.h"
#include "frame_fan_out.h"
#include "kvn_send_thread.h"
#include "standard_outputs.h"

namespace {

constexpr auto kJoinTimeout = std::chrono::milliseconds(5000);

// Every worker uses its bridge, so the bridge waits for each to end, however
// long it takes, and says so on stderr while it waits.
void joinReportingDelays(TThread& thread)
{
    while (!thread.WaitFor(kJoinTimeout))
        std::fprintf(stderr, "dmx2kvn: a worker thread has not stopped after %lld ms; still waiting\n",
                     static_cast<long long>(kJoinTimeout.count()));
}

const StandardOutputs kNoOutputs;

// The sACN source identity of this bridge, kept across restarts (bridgeCid),
// unless the options name one.
BridgeOptions withItsCid(BridgeOptions options)
{
    auto& outputs = options.outputs;
    if (outputs.sacnUniverse && outputs.cid == sacn::Cid{})
        outputs.cid = bridgeCid(options.selection.selector(), *outputs.sacnUniverse);
    return options;
}

}  // namespace

Bridge::Bridge(BridgeOptions options, BridgeFront& front) : options_(withItsCid(std::move(options))), front_(front)
{
    // The entry steps checked the name; a link that is gone by now is
    // waited for, its datagrams dropped meanwhile.
    if (options_.sendingInterface) socket_.sendOnlyThrough(*options_.sendingInterface);
}

Bridge::~Bridge() { stopAndJoinAll(); }

DmxLinkOpen Bridge::open()
{
    const DmxLinkOpen link = openDmxInterface(options_.selection);
    handle_ = link.handle;  // after a refused line state, the value of a closed handle
    connected_ = link.outcome == DmxLinkOpen::Outcome::Opened;
    return link;
}

// Headless mode in send-on-frame mode needs no receiver: the tap sends
// every frame's datagram and packets as the line closes it, and counts the
// frames and keeps the last one's levels, size and start code for the
// status and the web view. Without it the line's thread is the only one
// that wakes per frame. The tap then takes the frames alone, so none is
// counted as replaced: the line's counts (breaks, errors, losses, dropped
// frames) stay exact, and so do the status's "line errors" lines. The
// window always has its receiver: it shows every frame it reads.
bool Bridge::tapReadsAlone() const { return options_.sendOnFrame && !front_.showsFramesOnUiThread(); }

std::shared_ptr<TDmxReceiver> Bridge::startReceiver()
{
    const d2xx::Handle handle = handle_;
    std::shared_ptr<KvnFrameSender> kvn;
    if (options_.sendOnFrame)
        kvn = std::make_shared<KvnFrameSender>(
            [this](const KvnFrameSender::Datagram& d) { return broadcast(d.data(), d.size()); });
    // The outputs ask the tap whether frames are coming (ArtPollReply's
    // GoodInput); the tap is made after them, so they reach it through a
    // cell filled in just after.
    auto tapCell = std::make_shared<std::weak_ptr<FrameFanOut>>();
    StandardOutputs outputs = makeStandardOutputs(
        options_.outputs, [handle] { return d2xx::interfaceGone(handle); },
        [tapCell] {
            const auto tap = tapCell->lock();
            return tap && tap->receivingDmx();
        });
    auto fanOut = std::make_shared<FrameFanOut>(std::move(kvn), std::move(outputs));
    *tapCell = fanOut;

    std::shared_ptr<TDmxReceiver> receiver;
    if (!tapReadsAlone()) {
        receiver = std::make_shared<TDmxReceiver>(true, *this);
        receiver->deviceHandle = handle_;
        receiver->setPriority(TThread::Priority::TimeCritical);
    } else {
        // What the receiver would have set on the line.
        d2xx::escapeCommFunction(handle_, d2xx::SETRTS);
    }
    if (receiver_) retire(receiver_);
    {
        std::lock_guard lock(workersMutex_);
        receiver_ = receiver;
        fanOut_ = fanOut;
    }
    // On the 20 ms cycle with no output, nothing is sent per frame: the
    // line's thread then does no more per frame than it ever did.
    if (options_.sendOnFrame || options_.outputs.any())
        d2xx::setFrameTap(handle_,
                          std::make_shared<const d2xx::FrameTap>(
                              [fanOut](const std::uint8_t* frame, std::size_t length) { fanOut->frame(frame, length); }),
                          tapReadsAlone());
    if (receiver) receiver->Start();
    return receiver;
}

BridgeFrames Bridge::frames() const
{
    BridgeFrames seen;
    if (const auto receiver = currentReceiver()) {
        seen.read = receiver->framesRead();
        seen.otherStartCodes = receiver->otherStartCodes();
    } else if (const auto fanOut = currentFanOut()) {
        seen.read = fanOut->framesTapped();
        seen.otherStartCodes = fanOut->otherStartCodes();
        const auto [length, startCode] = fanOut->lastFrame();
        seen.lastLength = length;
        seen.lastStartCode = startCode;
    }
    return seen;
}

std::array<std::uint8_t, 512> Bridge::levels() const
{
    if (const auto receiver = currentReceiver()) return receiver->frameCopy.snapshot();
    if (const auto fanOut = currentFanOut()) return fanOut->levelsCopy.snapshot();
    return {};
}

std::shared_ptr<KVNSendThread> Bridge::startSender()
{
    if (sender_) retire(sender_);
    sender_ = std::make_shared<KVNSendThread>(true, *this);
    sender_->setPriority(TThread::Priority::Normal);
    sender_->Start();
    return sender_;
}

void Bridge::stop()
{
    if (const auto receiver = currentReceiver()) receiver->Terminate();
    if (sender_) sender_->Terminate();
    if (!connected_) return;
    connected_ = false;
    // The tap off the line first, so that no frame restarts a stream that
    // has just ended.
    d2xx::setFrameTap(handle_, nullptr);
    if (const auto fanOut = currentFanOut()) fanOut->stop();
    d2xx::closeHandle(handle_);
}

void Bridge::stopAndJoinAll()
{
    stop();
    std::vector<std::shared_ptr<TThread>> all = retired_;
    if (const auto receiver = currentReceiver()) all.push_back(receiver);
    if (sender_) all.push_back(sender_);
    for (auto& t : all) t->Terminate();
    for (auto& t : all) joinReportingDelays(*t);
    retired_.clear();
}

// Threads of earlier connections are kept until they have ended, then
// released at the next Connect.
void Bridge::retire(std::shared_ptr<TThread> thread)
{
    std::erase_if(retired_, [](const std::shared_ptr<TThread>& t) { return t->Finished() && t->WaitFor({}); });
    retired_.push_back(std::move(thread));
}

const StandardOutputs& Bridge::outputs() const
{
    const auto fanOut = currentFanOut();
    return fanOut ? fanOut->outputs() : kNoOutputs;
}

std::string Bridge::universeText() { return front_.universeText(); }

std::shared_ptr<TDmxReceiver> Bridge::currentReceiver() const
{
    std::lock_guard lock(workersMutex_);
    return receiver_;
}

std::shared_ptr<FrameFanOut> Bridge::currentFanOut() const
{
    std::lock_guard lock(workersMutex_);
    return fanOut_;
}

// One datagram through the socket kept for the sender's life, made at the
// first send. A failure (no route, interface down, no buffer space, a socket
// that went bad) drops this datagram only and closes the socket, so the
// next send makes a new one.
bool Bridge::broadcast(const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(socketMutex_);
    if (!socket_.isOpen()) {
        socket_.setProto("udp");
        socket_.setAddr("255.255.255.255");
        socket_.setPort("3333");
        if (!socket_.Connect()) return false;
    }
    return socket_.Send(data, size);
}

// At the end of a sender's life. A sender of the next connection that is
// already running makes its own at its next send.
void Bridge::releaseBroadcastSocket()
{
    std::lock_guard lock(socketMutex_);
    socket_.Close();
}

void Bridge::showFrame(TDmxReceiver& receiver) { front_.showFrame(receiver); }

bool Bridge::showsFramesOnUiThread() const { return front_.showsFramesOnUiThread(); }
