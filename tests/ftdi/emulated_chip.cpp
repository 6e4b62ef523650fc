// The emulated FT232R as the host sees it through usbdevfs: its descriptors
// and string descriptors, its vendor requests (purges, modem control, flow
// control, baud divisor, line properties, latency timer, modem status) and
// the line settings they leave, the chip thread that brings the receive side
// (chip_packets.h) up to time and answers bulk-IN URBs with its packets,
// whether scripted or from the DMX line (dmx_line.h), and what the host
// writes on bulk OUT, which a Pro widget behind the chip hears.
#include <algorithm>
#include <cerrno>

#include "emulated_ftdi.h"
#include "emulated_ftdi_state.h"

namespace ftdiemu {

namespace detail {

std::vector<std::uint8_t> descriptors(const ChipIdentity& id)
{
    const std::uint16_t packet = 64;
    std::vector<std::uint8_t> d = {
        18, 1, 0x00, 0x02, 0, 0, 0, 8,  // USB 2.0, class in interface, ep0 8 bytes
        0x03, 0x04,  // idVendor 0403
        static_cast<std::uint8_t>(id.productId & 0xFF), static_cast<std::uint8_t>(id.productId >> 8),
        static_cast<std::uint8_t>(id.bcdDevice & 0xFF), static_cast<std::uint8_t>(id.bcdDevice >> 8),
        1, 2, 3, 1,  // strings, one configuration
        9, 2, 32, 0, 1, 1, 0, 0xA0, 45,  // configuration 1, bus powered, remote wake-up, 90 mA
        9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2,  // interface 0, vendor class, two endpoints
        7, 5, 0x81, 2, static_cast<std::uint8_t>(packet & 0xFF), static_cast<std::uint8_t>(packet >> 8), 0,
        7, 5, 0x02, 2, static_cast<std::uint8_t>(packet & 0xFF), static_cast<std::uint8_t>(packet >> 8), 0,
    };
    return d;
}

}  // namespace detail

namespace {

std::vector<std::uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

}  // namespace

// --- Control requests --------------------------------------------------------------

void EmulatedFtdi::State::answerControl(Urb& urb, const ControlRequest& r)
{
    std::vector<std::uint8_t> answer;
    int status = 0;
    if (r.requestType == 0x80 && r.request == 6) {  // GET_DESCRIPTOR
        const int type = r.value >> 8, index = r.value & 0xFF;
        const auto all = detail::descriptors(id);
        if (type == 1) {
            answer.assign(all.begin(), all.begin() + 18);
        } else if (type == 2) {
            answer.assign(all.begin() + 18, all.end());
        } else if (type == 3) {
            if (index == 0) answer = {4, 3, 0x09, 0x04};
            else if (index == 1) answer = stringDescriptor(id.manufacturer);
            else if (index == 2) answer = stringDescriptor(id.product);
            else if (index == 3) answer = stringDescriptor(id.serial);
            else status = -EPIPE;
        } else {
            status = -EPIPE;
        }
    } else if (r.requestType == 0xC0) {
        switch (r.request) {
        case kSioPollModemStatus: answer = {kModemStatus, kIdleLineStatus}; break;
        case kSioGetLatencyTimer: answer = {chip.latency()}; break;
        default: answer.assign(r.length, 0xFF); break;
        }
    } else if (r.requestType == 0x40) {
        switch (r.request) {
        case kSioReset:
            if (r.value == 2) {  // SIO_TCIFLUSH: purge what was received from the line
                chip.purge();
            }
            break;
        case kSioModemCtrl:
            if (r.value & 0x0100) dtr = (r.value & 0x01) != 0;
            if (r.value & 0x0200) rts = (r.value & 0x02) != 0;
            break;
        case kSioFlowCtrl: flowControl = static_cast<std::uint16_t>(r.index & 0xFF00); break;
        case kSioSetBaudRate:
            baudValue = r.value;
            baudIndex = r.index;
            break;
        case kSioSetData: lineProperties = r.value; break;
        case kSioSetLatencyTimer: chip.setLatency(static_cast<std::uint8_t>(r.value & 0xFF)); break;
        default: break;
        }
    }
    answer.resize(std::min<std::size_t>(answer.size(), r.length));
    urb.payload = std::move(answer);
    complete(urb, status);
}

// At every plug-in the chip powers up afresh: default registers, nothing
// received, the latency timer started, the line (if any) starting with
// frame 0.
void EmulatedFtdi::State::powerUp()
{
    chip.setLatency(16);
    dtr = rts = false;
    baudValue = 0x4138;
    baudIndex = 0;
    lineProperties = 8;
    flowControl = 0;
    bytesWritten = 0;
    if (id.proWidget) widget.emplace(*id.proWidget);  // powered up afresh
    chip.purge();
    const auto now = Clock::now();
    chip.setLastSentAt(now);
    chip.setNextTick(now + chip.latencyTime());
    if (line) {  // the line starts afresh with frame 0
        line->start(line->line(), now + std::chrono::milliseconds(2));
        chip.forgetLineStatus();
    }
}

// --- Bulk IN -----------------------------------------------------------------------

// USB semantics: packets fill the URB until a short packet or a full buffer
// completes it. With nothing to send, the chip answers a poll with a
// status-only packet once per latency period.
void EmulatedFtdi::State::deliver(Clock::time_point now)
{
    for (;;) {
        if (!plugged || pendingIn.empty() || now < stalledUntil) return;
        auto packet = chip.takePacket(now);
        if (!packet) return;
        Urb& urb = pendingIn.front();
        const std::size_t room = urb.length - urb.payload.size();
        const std::size_t n = std::min(room, packet->size());
        urb.payload.insert(urb.payload.end(), packet->begin(), packet->begin() + static_cast<std::ptrdiff_t>(n));
        ++packetsSent;
        const std::size_t left = urb.length - urb.payload.size();
        if (packet->size() < kMaxPacket || left < kMaxPacket) {
            Urb done = urb;
            pendingIn.pop_front();
            complete(done, 0);
        }
    }
}

// Brings the chip up to `now`: scripted packets that are due become ready;
// line characters enter the receive buffer in time order, and packets are
// formed at the chip's own moments (a break arrives; 62 bytes wait; the
// latency timer ticks with bytes waiting), whether or not the host polls.
void EmulatedFtdi::State::advance(Clock::time_point now)
{
    while (!script.empty() && script.front().first <= now) {
        chip.pushScripted(script.front().second.lineStatus, script.front().second.data);
        script.pop_front();
    }
    if (!line) return;
    for (;;) {
        const LineChar c = line->next();
        chip.runTimer(std::min(c.at, now));
        if (c.at > now) break;
        line->pop();
        chip.receive(c);
    }
}

Clock::time_point EmulatedFtdi::State::nextWake(Clock::time_point now)
{
    if (now < stalledUntil) return stalledUntil;  // what arrives meanwhile is taken then
    if (pendingIn.empty()) return now + std::chrono::milliseconds(20);  // a submit wakes the chip
    auto next = chip.lastSentAt() + chip.latencyTime();
    if (!script.empty()) next = std::min(next, script.front().first);
    if (line) {
        next = std::min(next, chip.nextTick());
        // The next break, or the byte that fills a packet.
        const std::size_t waiting = chip.waitingInReceiveBuffer();
        const std::size_t need = waiting < kMaxPacketData ? kMaxPacketData - waiting : 1;
        next = std::min(next, line->nextBreakOrCharacter(need));
    }
    return std::max(next, now + std::chrono::microseconds(50));
}

void EmulatedFtdi::State::run()
{
    std::unique_lock lock(mutex);
    while (running) {
        const auto now = Clock::now();
        if (plugged) {
            advance(now);
            deliver(now);
        }
        changed.wait_until(lock, nextWake(Clock::now()));
    }
}

// --- Bulk OUT and the Pro widget ---------------------------------------------------

// The widget hears the host only on its own link setting; its answers leave
// about a millisecond later, behind what is already scripted.
bool EmulatedFtdi::State::widgetLinkSet() const
{
    const double baud = ft232rBaudRate(baudValue, baudIndex);
    return lineProperties == k8N1 && baud > kWidgetLinkBaud * 0.97 && baud < kWidgetLinkBaud * 1.03;
}

void EmulatedFtdi::State::hostWrote(const std::uint8_t* data, std::size_t count)
{
    bytesWritten += count;
    if (!widget || !widgetLinkSet()) return;
    const auto answers = widget->hear(data, count);
    if (answers.empty()) return;
    std::vector<Packet> packets;
    for (auto& chunk : packetData(answers)) packets.push_back(Packet{kIdleLineStatus, std::move(chunk), {}});
    packets.front().delay = std::chrono::milliseconds(1);
    scriptPackets(packets);
}

void EmulatedFtdi::State::scriptPackets(const std::vector<Packet>& packets)
{
    auto due = std::max(Clock::now(), lastScriptDue);
    for (const auto& p : packets) {
        due += p.delay;
        script.emplace_back(due, p);
    }
    lastScriptDue = due;
    changed.notify_all();
}

// --- The test's side ---------------------------------------------------------------

const ChipIdentity& EmulatedFtdi::identity() const { return s_->id; }

std::vector<ControlRequest> EmulatedFtdi::controlRequests() const
{
    std::lock_guard lock(s_->mutex);
    return s_->requests;
}

std::vector<ControlRequest> EmulatedFtdi::vendorRequests(std::uint8_t request) const
{
    std::lock_guard lock(s_->mutex);
    std::vector<ControlRequest> out;
    for (const auto& r : s_->requests)
        if ((r.requestType == 0x40 || r.requestType == 0xC0) && r.request == request) out.push_back(r);
    return out;
}

std::uint8_t EmulatedFtdi::latency() const { std::lock_guard lock(s_->mutex); return s_->chip.latency(); }
bool EmulatedFtdi::dtr() const { std::lock_guard lock(s_->mutex); return s_->dtr; }
bool EmulatedFtdi::rts() const { std::lock_guard lock(s_->mutex); return s_->rts; }
std::uint16_t EmulatedFtdi::baudValue() const { std::lock_guard lock(s_->mutex); return s_->baudValue; }
std::uint16_t EmulatedFtdi::baudIndex() const { std::lock_guard lock(s_->mutex); return s_->baudIndex; }
std::uint16_t EmulatedFtdi::lineProperties() const { std::lock_guard lock(s_->mutex); return s_->lineProperties; }
std::uint16_t EmulatedFtdi::flowControl() const { std::lock_guard lock(s_->mutex); return s_->flowControl; }
double EmulatedFtdi::baudRate() const { std::lock_guard lock(s_->mutex); return ft232rBaudRate(s_->baudValue, s_->baudIndex); }
std::uint64_t EmulatedFtdi::bytesWritten() const { std::lock_guard lock(s_->mutex); return s_->bytesWritten; }

std::vector<WidgetMessage> EmulatedFtdi::widgetHeard() const
{
    std::lock_guard lock(s_->mutex);
    return s_->widget ? s_->widget->heard() : std::vector<WidgetMessage>{};
}
int EmulatedFtdi::pendingReads() const { std::lock_guard lock(s_->mutex); return static_cast<int>(s_->pendingIn.size()); }
std::uint64_t EmulatedFtdi::packetsSent() const { std::lock_guard lock(s_->mutex); return s_->packetsSent; }
std::uint64_t EmulatedFtdi::lineBreaks() const { std::lock_guard lock(s_->mutex); return s_->line ? s_->line->breaks() : s_->lineBreaksBefore; }
std::uint64_t EmulatedFtdi::overruns() const { std::lock_guard lock(s_->mutex); return s_->chip.lost(); }
std::uint64_t EmulatedFtdi::breakPackets() const { std::lock_guard lock(s_->mutex); return s_->chip.breakPackets(); }
std::uint64_t EmulatedFtdi::persistingNulPackets() const { std::lock_guard lock(s_->mutex); return s_->chip.persistingNulPackets(); }

void EmulatedFtdi::sendPackets(const std::vector<Packet>& packets)
{
    std::lock_guard lock(s_->mutex);
    s_->scriptPackets(packets);
}

void EmulatedFtdi::sendProFrames(const std::vector<ProFrame>& frames)
{
    std::vector<Packet> packets;
    for (const auto& frame : frames) {
        auto chunks = packetData(receivedDmxMessage(frame.status, frame.bytes));
        for (std::size_t i = 0; i < chunks.size(); ++i)
            packets.push_back(Packet{kIdleLineStatus, std::move(chunks[i]), i == 0 ? frame.delay : std::chrono::microseconds(0)});
    }
    std::lock_guard lock(s_->mutex);
    s_->scriptPackets(packets);
}

bool EmulatedFtdi::scriptDone() const
{
    std::lock_guard lock(s_->mutex);
    return s_->script.empty() && !s_->chip.packetsWaiting();
}

void EmulatedFtdi::startLine(const DmxLine& line)
{
    std::lock_guard lock(s_->mutex);
    const auto start = Clock::now() + std::chrono::milliseconds(2);
    s_->line.emplace();
    s_->line->start(line, start);
    s_->chip.setChipBuffer(line.chipBuffer);
    s_->chip.setNextTick(start);
    s_->chip.dropReceiveBuffer();
    s_->chip.forgetLineStatus();
    s_->changed.notify_all();
}

void EmulatedFtdi::stopLine()
{
    std::lock_guard lock(s_->mutex);
    if (s_->line) s_->lineBreaksBefore = s_->line->breaks();
    s_->line.reset();
    s_->changed.notify_all();
}

void EmulatedFtdi::stallHost(std::chrono::milliseconds duration)
{
    std::lock_guard lock(s_->mutex);
    s_->stalledUntil = Clock::now() + duration;
    s_->changed.notify_all();
}

}  // namespace ftdiemu
