#include "emulated_ftdi.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace ftdiemu {

namespace {

constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

std::string hexBytes(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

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

std::string location(const ChipIdentity& id)
{
    std::string text = std::to_string(id.bus);
    for (std::size_t i = 0; i < id.ports.size(); ++i) text += (i == 0 ? "-" : ".") + std::to_string(id.ports[i]);
    return text;
}

std::string syspath(const ChipIdentity& id)
{
    return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(id.bus) + "/" + location(id);
}

std::string nodeName(int bus, int address)
{
    char text[32];
    std::snprintf(text, sizeof text, "bus/usb/%03d/%03d", bus, address);
    return text;
}

std::string deviceText(const ChipIdentity& id, int address)
{
    char vidpid[64];
    std::snprintf(vidpid, sizeof vidpid, "%x/%x/%x", 0x0403, id.productId, id.bcdDevice);
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x", id.productId);
    char bcd[16];
    std::snprintf(bcd, sizeof bcd, "%04x", id.bcdDevice);
    const int minor = (id.bus - 1) * 128 + (address - 1);
    char busnum[8], devnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", id.bus);
    std::snprintf(devnum, sizeof devnum, "%03d", address);
    std::string t;
    t += "P: " + syspath(id) + "\n";
    t += "N: " + nodeName(id.bus, address) + "\n";
    t += "E: DEVNAME=/dev/" + nodeName(id.bus, address) + "\n";
    t += "E: DEVTYPE=usb_device\n";
    t += "E: DRIVER=usb\n";
    t += std::string("E: PRODUCT=") + vidpid + "\n";
    t += "E: TYPE=0/0/0\n";
    t += std::string("E: BUSNUM=") + busnum + "\n";
    t += std::string("E: DEVNUM=") + devnum + "\n";
    t += "E: MAJOR=189\n";
    t += "E: MINOR=" + std::to_string(minor) + "\n";
    t += "E: SUBSYSTEM=usb\n";
    t += "E: ID_VENDOR_ID=0403\n";
    t += std::string("E: ID_MODEL_ID=") + ids + "\n";
    t += "A: idVendor=0403\n";
    t += std::string("A: idProduct=") + ids + "\n";
    t += std::string("A: bcdDevice=") + bcd + "\n";
    t += "A: busnum=" + std::to_string(id.bus) + "\n";
    t += "A: devnum=" + std::to_string(address) + "\n";
    t += "A: manufacturer=" + id.manufacturer + "\n";
    t += "A: product=" + id.product + "\n";
    t += "A: serial=" + id.serial + "\n";
    t += "A: bConfigurationValue=1\n";
    t += "A: bNumConfigurations=1\n";
    t += "A: bDeviceClass=00\n";
    t += "A: maxchild=0\n";
    t += "A: speed=12\n";
    t += "A: dev=189:" + std::to_string(minor) + "\n";
    t += "H: descriptors=" + hexBytes(descriptors(id)) + "\n";
    return t;
}

// A USB 2.0 hub with one configuration, as libusb reads it from sysfs.
std::string hubText(int bus, const std::string& name, int address)
{
    const std::vector<std::uint8_t> d = {
        18, 1, 0x00, 0x02, 9, 0, 1, 64, 0xE3, 0x05, 0x08, 0x06, 0x60, 0x85, 0, 1, 0, 1,
        9, 2, 25, 0, 1, 1, 0, 0xE0, 50,
        9, 4, 0, 0, 1, 9, 0, 0, 0,
        7, 5, 0x81, 3, 1, 0, 12,
    };
    char busnum[8], devnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", bus);
    std::snprintf(devnum, sizeof devnum, "%03d", address);
    std::string t;
    t += "P: /devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + name + "\n";
    t += "E: DEVTYPE=usb_device\n";
    t += "E: DRIVER=usb\n";
    t += "E: SUBSYSTEM=usb\n";
    t += std::string("E: BUSNUM=") + busnum + "\n";
    t += std::string("E: DEVNUM=") + devnum + "\n";
    t += "A: idVendor=05e3\n";
    t += "A: idProduct=0608\n";
    t += "A: busnum=" + std::to_string(bus) + "\n";
    t += "A: devnum=" + std::to_string(address) + "\n";
    t += "A: bDeviceClass=09\n";
    t += "A: bConfigurationValue=1\n";
    t += "A: bNumConfigurations=1\n";
    t += "A: maxchild=4\n";
    t += "A: speed=480\n";
    t += "H: descriptors=" + hexBytes(d) + "\n";
    return t;
}

std::vector<std::uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// A URB in flight. Its IoctlData are written only on umockdev's thread, at
// REAP time, from `payload` and `status` (which the chip thread fills): until
// the SUBMIT has been answered, umockdev may still be copying them out.
struct Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urb = nullptr;     // our reference
    UMockdevIoctlData* buffer = nullptr;  // our reference
    std::size_t length = 0;               // of the data stage
    std::size_t offset = 0;               // 8 for control URBs (the setup packet)
    std::vector<std::uint8_t> payload;
    int status = 0;
    bool discarded = false;  // a held write the host unlinked (holdWrites)
    usbdevfs_urb* raw() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

void releaseUrb(Urb& u)
{
    if (u.buffer) g_object_unref(u.buffer);
    if (u.urb) g_object_unref(u.urb);
    u.buffer = nullptr;
    u.urb = nullptr;
}

}  // namespace

bool underUmockdevWrapper()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// --- The chip ------------------------------------------------------------------------

struct EmulatedFtdi::State {
    Testbed& testbed;
    ChipIdentity id;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;
    std::condition_variable changed;

    // Plug-in state.
    bool plugged = false;
    bool inTestbed = false;  // its sysfs device and node exist (also while cut off)
    bool cutOffAtNextWrite = false;
    int generation = 0;
    int address = 0;
    std::string currentNode;  // bus/usb/BBB/DDD
    std::vector<int> pipes;   // the FIFOs standing in for device nodes (all plug-ins)
    bool awake = true;

    struct Client {
        int generation = 0;
        std::deque<Urb> completed;
    };
    std::map<UMockdevIoctlClient*, Client> clients;
    UMockdevIoctlClient* claimedBy = nullptr;
    bool busyElsewhere = false;
    bool kernelDriverBound = true;

    // Device registers (the latency timer is the receive side's).
    bool dtr = false;
    bool rts = false;
    std::uint16_t baudValue = 0x4138;  // 9600
    std::uint16_t baudIndex = 0;
    std::uint16_t lineProperties = 8;
    std::uint16_t flowControl = 0;
    std::uint64_t bytesWritten = 0;
    std::optional<ProWidgetSide> widget;  // a Pro widget behind the chip
    std::vector<ControlRequest> requests;
    std::vector<std::string> ioctls;
    std::uint64_t ioctlCount = 0;  // every ioctl on any of this chip's nodes

    // Bulk IN.
    std::deque<Urb> pendingIn;
    ChipPackets chip;  // the receive buffer and the packets it forms
    std::deque<std::pair<Clock::time_point, Packet>> script;
    Clock::time_point lastScriptDue{};
    Clock::time_point stalledUntil{};
    std::uint64_t packetsSent = 0;

    // The DMX line.
    std::optional<DmxLineGenerator> line;
    std::uint64_t lineBreaksBefore = 0;  // of the line last stopped

    // Control requests that fail (failControlRequests).
    std::optional<ControlFault> controlFault;
    std::function<bool(const ControlRequest&)> controlFaultFrom;
    bool controlFaultStarted = false;
    std::vector<ControlRequest> faultedRequests;
    std::deque<Urb> unansweredControl;

    // Bulk-OUT writes kept in flight (holdWrites).
    bool holdWrites = false;
    std::deque<Urb> heldWrites;

    std::thread thread;
    bool running = true;

    State(Testbed& t, ChipIdentity identity) : testbed(t), id(std::move(identity)) {}

    // --- Poll wake-ups. libusb waits for POLLOUT on the device node; the
    // node is a FIFO kept full while no URB is ready to be reaped.
    void wake()
    {
        if (awake) return;
        awake = true;
        char sink[4096];
        for (int fd : pipes) {
            while (read(fd, sink, sizeof sink) > 0) {
            }
        }
    }
    void sleepIfIdle()
    {
        if (!awake) return;
        for (auto& [client, state] : clients)
            if (!state.completed.empty()) return;
        awake = false;
        static const char fill[4096] = {};
        for (int fd : pipes) {
            while (write(fd, fill, sizeof fill) > 0) {
            }
            while (write(fd, fill, 1) > 0) {
            }
        }
    }

    void complete(Urb urb, int status)
    {
        urb.status = status;
        auto it = clients.find(urb.client);
        if (it == clients.end()) {
            releaseUrb(urb);
            return;
        }
        it->second.completed.push_back(urb);
        wake();
    }

    // --- Bulk IN delivery (USB semantics: packets fill the URB until a short
    // packet or a full buffer completes it). With nothing to send, the chip
    // answers a poll with a status-only packet once per latency period.
    void deliver(Clock::time_point now)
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
    void advance(Clock::time_point now)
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

    Clock::time_point nextWake(Clock::time_point now)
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

    void run()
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

    // --- ioctls -------------------------------------------------------------------

    gboolean finish(UMockdevIoctlClient* client, long result, int error)
    {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    void handleControl(Urb& urb)
    {
        std::uint8_t* setup = urb.buffer->data;
        ControlRequest r;
        r.requestType = setup[0];
        r.request = setup[1];
        r.value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
        r.index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
        r.length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
        requests.push_back(r);
        if (controlFault && !controlFaultStarted && controlFaultFrom && controlFaultFrom(r)) controlFaultStarted = true;
        if (controlFaultStarted) {
            faultedRequests.push_back(r);
            if (*controlFault == ControlFault::Refused)
                complete(urb, -EPIPE);
            else
                unansweredControl.push_back(urb);
            return;
        }
        std::vector<std::uint8_t> answer;
        int status = 0;
        if (r.requestType == 0x80 && r.request == 6) {  // GET_DESCRIPTOR
            const int type = r.value >> 8, index = r.value & 0xFF;
            const auto all = descriptors(id);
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

    // The widget hears the host only on its own link setting; its answers
    // leave about a millisecond later, behind what is already scripted.
    bool widgetLinkSet() const
    {
        const double baud = ft232rBaudRate(baudValue, baudIndex);
        return lineProperties == k8N1 && baud > kWidgetLinkBaud * 0.97 && baud < kWidgetLinkBaud * 1.03;
    }
    void hostWrote(const std::uint8_t* data, std::size_t count)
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
    void scriptPackets(const std::vector<Packet>& packets)
    {
        auto due = std::max(Clock::now(), lastScriptDue);
        for (const auto& p : packets) {
            due += p.delay;
            script.emplace_back(due, p);
        }
        lastScriptDue = due;
        changed.notify_all();
    }

    // The kernel releases what a client claimed when it closes the node,
    // as libusb_close does without releasing first. umockdev 0.17 does not
    // always tell when a client goes: ask it when it matters.
    void releaseClaimOfClosedClient()
    {
        if (claimedBy && !umockdev_ioctl_client_get_connected(claimedBy)) {
            ioctls.push_back("CLOSED WITH A CLAIM");
            claimedBy = nullptr;
        }
    }

    gboolean handleIoctl(UMockdevIoctlClient* client)
    {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard lock(mutex);
        auto found = clients.find(client);
        if (found == clients.end()) found = clients.emplace(client, Client{generation, {}}).first;
        Client& me = found->second;
        ++ioctlCount;
        const bool stale = !plugged || me.generation != generation;

        auto resolve = [&](std::size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, nullptr); };

        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            if (stale) return finish(client, -1, ENODEV);
            UMockdevIoctlData* d = resolve(sizeof(std::uint32_t));
            if (!d) return finish(client, -1, EFAULT);
            std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
            g_object_unref(d);
            return finish(client, 0, 0);
        }
        case USBDEVFS_SUBMITURB: {
            if (stale) return finish(client, -1, ENODEV);
            Urb urb;
            urb.client = client;
            urb.urb = resolve(sizeof(usbdevfs_urb));
            if (!urb.urb) return finish(client, -1, EFAULT);
            const auto* raw = urb.raw();
            urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(raw->buffer_length), nullptr);
            if (!urb.buffer || raw->buffer_length < 0) {
                releaseUrb(urb);
                return finish(client, -1, EFAULT);
            }
            urb.length = static_cast<std::size_t>(raw->buffer_length);
            if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
                if (urb.length < 8) {
                    releaseUrb(urb);
                    return finish(client, -1, EINVAL);
                }
                urb.offset = 8;
                urb.length -= 8;
                handleControl(urb);
            } else if (raw->type == USBDEVFS_URB_TYPE_BULK && raw->endpoint == 0x81) {
                pendingIn.push_back(urb);
                const auto now = Clock::now();
                advance(now);
                deliver(now);
                changed.notify_all();
            } else {  // bulk OUT: taken whole; a Pro widget hears it
                hostWrote(urb.buffer->data, urb.length);
                urb.payload.assign(urb.length, 0);
                if (holdWrites) {
                    heldWrites.push_back(urb);
                    return finish(client, 0, 0);
                }
                if (cutOffAtNextWrite) {
                    // Pulled out as the write goes through: the reads in
                    // flight fail before the host reaps the write.
                    cutOffAtNextWrite = false;
                    cutOff();
                }
                complete(urb, 0);
            }
            return finish(client, 0, 0);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (!me.completed.empty()) {
                Urb urb = me.completed.front();
                me.completed.pop_front();
                UMockdevIoctlData* where = resolve(sizeof(void*));
                if (!where) {
                    releaseUrb(urb);
                    return finish(client, -1, EFAULT);
                }
                const bool isOut = (urb.raw()->endpoint & 0x80) == 0 && urb.offset == 0;
                if (!isOut && !urb.payload.empty())
                    std::memcpy(urb.buffer->data + urb.offset, urb.payload.data(), urb.payload.size());
                urb.raw()->status = urb.status;
                urb.raw()->actual_length = static_cast<int>(urb.payload.size());
                umockdev_ioctl_data_set_ptr(where, 0, urb.urb);
                g_object_unref(where);
                releaseUrb(urb);
                sleepIfIdle();
                return finish(client, 0, 0);
            }
            sleepIfIdle();
            return finish(client, -1, stale ? ENODEV : EAGAIN);
        }
        case USBDEVFS_DISCARDURB: {
            gulong address = 0;
            std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
            for (auto it = pendingIn.begin(); it != pendingIn.end(); ++it) {
                if (it->client == client && it->urb->client_addr == address) {
                    Urb urb = *it;
                    pendingIn.erase(it);
                    complete(urb, -ENOENT);
                    return finish(client, 0, 0);
                }
            }
            // A held write: unlinked, it still comes back only when released.
            for (auto& held : heldWrites) {
                if (held.client == client && held.urb->client_addr == address && !held.discarded) {
                    held.discarded = true;
                    return finish(client, 0, 0);
                }
            }
            // A control URB the chip does not answer: the host's unlink ends it.
            for (auto it = unansweredControl.begin(); it != unansweredControl.end(); ++it) {
                if (it->client == client && it->urb->client_addr == address) {
                    Urb urb = *it;
                    unansweredControl.erase(it);
                    complete(urb, -ENOENT);
                    return finish(client, 0, 0);
                }
            }
            return finish(client, -1, EINVAL);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            if (stale) return finish(client, -1, ENODEV);
            const bool withDetach = request == USBDEVFS_DISCONNECT_CLAIM;
            UMockdevIoctlData* d = resolve(withDetach ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned int));
            unsigned int interface = 0;
            if (d) {
                std::memcpy(&interface, d->data, sizeof interface);
                g_object_unref(d);
            }
            ioctls.push_back(std::string(withDetach ? "DISCONNECT_CLAIM " : "CLAIM ") + std::to_string(interface));
            if (interface != 0) return finish(client, -1, ENOENT);
            releaseClaimOfClosedClient();
            if (busyElsewhere || (claimedBy && claimedBy != client)) return finish(client, -1, EBUSY);
            if (!withDetach && kernelDriverBound) return finish(client, -1, EBUSY);
            claimedBy = client;
            kernelDriverBound = false;
            return finish(client, 0, 0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            ioctls.push_back("RELEASE 0");
            if (stale) return finish(client, -1, ENODEV);
            if (claimedBy != client) return finish(client, -1, EINVAL);
            claimedBy = nullptr;
            return finish(client, 0, 0);
        }
        case USBDEVFS_IOCTL: {
            if (stale) return finish(client, -1, ENODEV);
            UMockdevIoctlData* d = resolve(sizeof(usbdevfs_ioctl));
            usbdevfs_ioctl command{};
            if (d) {
                std::memcpy(&command, d->data, sizeof command);
                g_object_unref(d);
            }
            if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                ioctls.push_back("CONNECT " + std::to_string(command.ifno));
                releaseClaimOfClosedClient();
                if (claimedBy) return finish(client, -1, EBUSY);
                kernelDriverBound = true;
                return finish(client, 1, 0);
            }
            if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                ioctls.push_back("DISCONNECT " + std::to_string(command.ifno));
                if (!kernelDriverBound) return finish(client, -1, ENODATA);
                kernelDriverBound = false;
                return finish(client, 0, 0);
            }
            return finish(client, -1, ENOTTY);
        }
        case USBDEVFS_GETDRIVER: {
            if (stale) return finish(client, -1, ENODEV);
            if (!kernelDriverBound && claimedBy) {
                UMockdevIoctlData* d = resolve(sizeof(usbdevfs_getdriver));
                if (d) {
                    auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
                    std::strcpy(g->driver, "usbfs");
                    g_object_unref(d);
                }
                return finish(client, 0, 0);
            }
            if (!kernelDriverBound) return finish(client, -1, ENODATA);
            UMockdevIoctlData* d = resolve(sizeof(usbdevfs_getdriver));
            if (d) {
                auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
                std::strcpy(g->driver, "ftdi_sio");
                g_object_unref(d);
            }
            return finish(client, 0, 0);
        }
        case USBDEVFS_CONNECTINFO: {
            if (stale) return finish(client, -1, ENODEV);
            UMockdevIoctlData* d = resolve(sizeof(usbdevfs_connectinfo));
            if (d) {
                auto* info = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
                info->devnum = static_cast<unsigned int>(address);
                info->slow = 0;
                g_object_unref(d);
            }
            return finish(client, 0, 0);
        }
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_RESET:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            if (stale) return finish(client, -1, ENODEV);
            return finish(client, 0, 0);
        default:
            return finish(client, -1, ENOTTY);
        }
    }

    void clientGone(UMockdevIoctlClient* client)
    {
        std::lock_guard lock(mutex);
        if (claimedBy == client) claimedBy = nullptr;
        for (auto* inFlight : {&pendingIn, &unansweredControl, &heldWrites}) {
            for (auto it = inFlight->begin(); it != inFlight->end();) {
                if (it->client == client) {
                    releaseUrb(*it);
                    it = inFlight->erase(it);
                } else {
                    ++it;
                }
            }
        }
        auto found = clients.find(client);
        if (found != clients.end()) {
            for (auto& urb : found->second.completed) releaseUrb(urb);
            clients.erase(found);
        }
        g_object_unref(client);
    }

    // --- Plugging --------------------------------------------------------------------

    void plugIn()  // mutex not held
    {
        std::string node;
        {
            std::lock_guard lock(mutex);
            node = nodeName(id.bus, address);
        }
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed.raw(), deviceText(id, address).c_str(), &error)) {
            std::string message = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add the FT232R: " + message);
        }
        // The node becomes a FIFO: libusb polls it for POLLOUT, which the
        // chip gives only while a URB is ready to be reaped.
        gchar* root = umockdev_testbed_get_root_dir(testbed.raw());
        const std::string path = std::string(root) + "/dev/" + node;
        g_free(root);
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
        chmod(path.c_str(), 0666);
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        if (!umockdev_testbed_attach_ioctl(testbed.raw(), ("/dev/" + node).c_str(), handler, &error)) {
            std::string message = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + message);
        }
        std::lock_guard lock(mutex);
        pipes.push_back(fd);
        awake = true;
        sleepIfIdle();
        currentNode = node;
        plugged = true;
        inTestbed = true;
        chip.setLatency(16);
        dtr = rts = false;
        baudValue = 0x4138;
        baudIndex = 0;
        lineProperties = 8;
        flowControl = 0;
        bytesWritten = 0;
        if (id.proWidget) widget.emplace(*id.proWidget);  // powered up afresh
        kernelDriverBound = true;
        claimedBy = nullptr;
        chip.purge();
        const auto now = Clock::now();
        chip.setLastSentAt(now);
        chip.setNextTick(now + chip.latencyTime());
        if (line) {  // the line starts afresh with frame 0
            line->start(line->line(), now + std::chrono::milliseconds(2));
            chip.forgetLineStatus();
        }
        changed.notify_all();
    }

    // The oldest held write comes back: written, or (unlinked) cancelled.
    bool completeHeldWrite()  // mutex held
    {
        if (heldWrites.empty()) return false;
        Urb urb = heldWrites.front();
        heldWrites.pop_front();
        if (urb.discarded) urb.payload.clear();
        complete(urb, urb.discarded ? -ENOENT : 0);
        return true;
    }

    // The chip leaves the bus: every URB in flight fails with ENODEV, and
    // every later ioctl of this plug-in's clients. Its sysfs device and node
    // stay until pullOut().
    void cutOff()  // mutex held
    {
        if (!plugged) return;
        plugged = false;
        ++generation;
        for (auto* inFlight : {&pendingIn, &unansweredControl, &heldWrites}) {
            while (!inFlight->empty()) {
                Urb urb = inFlight->front();
                inFlight->pop_front();
                urb.payload.clear();
                complete(urb, -ENODEV);
            }
        }
        wake();
        claimedBy = nullptr;
    }

    void pullOut()  // mutex not held
    {
        std::string node;
        {
            std::lock_guard lock(mutex);
            if (!inTestbed) return;
            cutOff();
            inTestbed = false;
            node = currentNode;
        }
        umockdev_testbed_detach_ioctl(testbed.raw(), ("/dev/" + node).c_str(), nullptr);
        umockdev_testbed_remove_device(testbed.raw(), ("/sys" + syspath(id)).c_str());
    }
};

namespace {

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<EmulatedFtdi::State*>(self)->handleIoctl(client);
}

void onClientNotifyConnected(GObject* object, GParamSpec*, gpointer self)
{
    auto* client = UMOCKDEV_IOCTL_CLIENT(object);
    if (umockdev_ioctl_client_get_connected(client)) return;
    g_signal_handlers_disconnect_by_data(client, self);
    static_cast<EmulatedFtdi::State*>(self)->clientGone(client);
}

void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* state = static_cast<EmulatedFtdi::State*>(self);
    {
        std::lock_guard lock(state->mutex);
        state->clients.emplace(client, EmulatedFtdi::State::Client{state->generation, {}});
    }
    g_object_ref(client);
    g_signal_connect(client, "notify::connected", G_CALLBACK(onClientNotifyConnected), self);
}

}  // namespace

EmulatedFtdi::EmulatedFtdi(Testbed& testbed, ChipIdentity identity)
    : s_(std::make_unique<State>(testbed, std::move(identity)))
{
    s_->address = testbed.allocateAddress(s_->id.bus);
    s_->id.address = s_->address;
    s_->handler = umockdev_ioctl_base_new();
    g_signal_connect(s_->handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), s_.get());
    g_signal_connect(s_->handler, "client-connected", G_CALLBACK(onClientConnected), s_.get());
    s_->plugIn();
    s_->thread = std::thread([state = s_.get()] { state->run(); });
}

EmulatedFtdi::~EmulatedFtdi()
{
    {
        std::lock_guard lock(s_->mutex);
        s_->running = false;
        s_->changed.notify_all();
    }
    if (s_->thread.joinable()) s_->thread.join();
    s_->pullOut();
    s_->testbed.releaseHubsFor(s_->id.bus, s_->id.ports);
    // The umockdev thread may still hold clients of this chip: the handler
    // and its state stay alive, answering ENODEV (a small leak per chip, in
    // tests only), rather than be freed under a running callback.
    (void)s_.release();
}

const ChipIdentity& EmulatedFtdi::identity() const { return s_->id; }

std::string EmulatedFtdi::devnode() const
{
    std::lock_guard lock(s_->mutex);
    return "/dev/" + s_->currentNode;
}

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

std::vector<std::string> EmulatedFtdi::ioctlLog() const
{
    std::lock_guard lock(s_->mutex);
    return s_->ioctls;
}

std::uint64_t EmulatedFtdi::ioctlCount() const
{
    std::lock_guard lock(s_->mutex);
    return s_->ioctlCount;
}

void EmulatedFtdi::clearLogs()
{
    std::lock_guard lock(s_->mutex);
    s_->requests.clear();
    s_->ioctls.clear();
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
bool EmulatedFtdi::kernelDriverBound() const { std::lock_guard lock(s_->mutex); return s_->kernelDriverBound; }
bool EmulatedFtdi::claimed() const { std::lock_guard lock(s_->mutex); return s_->claimedBy != nullptr; }
int EmulatedFtdi::pendingReads() const { std::lock_guard lock(s_->mutex); return static_cast<int>(s_->pendingIn.size()); }
std::uint64_t EmulatedFtdi::packetsSent() const { std::lock_guard lock(s_->mutex); return s_->packetsSent; }
std::uint64_t EmulatedFtdi::lineBreaks() const { std::lock_guard lock(s_->mutex); return s_->line ? s_->line->breaks() : s_->lineBreaksBefore; }
std::uint64_t EmulatedFtdi::overruns() const { std::lock_guard lock(s_->mutex); return s_->chip.lost(); }
std::uint64_t EmulatedFtdi::breakPackets() const { std::lock_guard lock(s_->mutex); return s_->chip.breakPackets(); }
std::uint64_t EmulatedFtdi::persistingNulPackets() const { std::lock_guard lock(s_->mutex); return s_->chip.persistingNulPackets(); }
bool EmulatedFtdi::plugged() const { std::lock_guard lock(s_->mutex); return s_->plugged; }

bool EmulatedFtdi::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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

void EmulatedFtdi::unplug() { s_->pullOut(); }

void EmulatedFtdi::replug()
{
    {
        std::lock_guard lock(s_->mutex);
        if (s_->plugged) return;
    }
    s_->pullOut();  // what a cut-off left of the last plug-in
    {
        std::lock_guard lock(s_->mutex);
        s_->address = s_->testbed.allocateAddress(s_->id.bus);
    }
    s_->plugIn();
}

void EmulatedFtdi::unplugAtNextWrite()
{
    std::lock_guard lock(s_->mutex);
    s_->cutOffAtNextWrite = true;
}

void EmulatedFtdi::holdClaimElsewhere(bool busy)
{
    std::lock_guard lock(s_->mutex);
    s_->busyElsewhere = busy;
}

void EmulatedFtdi::bindSerialPort(const std::string& ttyName, dev_t rdev)
{
    gchar* root = umockdev_testbed_get_root_dir(s_->testbed.raw());
    const std::string sys = std::string(root) + "/sys";
    g_free(root);
    const std::string name = location(s_->id) + ":1.0";
    const std::string interface = sys + syspath(s_->id) + "/" + name;
    const std::string port = interface + "/" + ttyName + "/tty/" + ttyName;
    for (const std::string& dir : {sys + "/bus/usb/drivers/ftdi_sio", port, sys + "/bus/usb/devices"})
        if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir);
    if (symlink((sys + "/bus/usb/drivers/ftdi_sio").c_str(), (interface + "/driver").c_str()) != 0 ||
        symlink(interface.c_str(), (sys + "/bus/usb/devices/" + name).c_str()) != 0)
        throw std::runtime_error("cannot link the serial port's interface: " + std::string(std::strerror(errno)));
    const std::string dev = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)) + "\n";
    if (!g_file_set_contents((port + "/dev").c_str(), dev.c_str(), static_cast<gssize>(dev.size()), nullptr))
        throw std::runtime_error("cannot write " + port + "/dev");
}

void EmulatedFtdi::unbindSerialPort()
{
    gchar* root = umockdev_testbed_get_root_dir(s_->testbed.raw());
    const std::string sys = std::string(root) + "/sys";
    g_free(root);
    const std::string name = location(s_->id) + ":1.0";
    std::error_code ec;
    std::filesystem::remove(sys + "/bus/usb/devices/" + name, ec);
    std::filesystem::remove_all(sys + syspath(s_->id) + "/" + name, ec);
}

void EmulatedFtdi::setNodeMode(mode_t mode)
{
    gchar* root = umockdev_testbed_get_root_dir(s_->testbed.raw());
    const std::string path = std::string(root) + devnode();
    g_free(root);
    chmod(path.c_str(), mode);
}

void EmulatedFtdi::failControlRequests(ControlFault fault, std::function<bool(const ControlRequest&)> from)
{
    std::lock_guard lock(s_->mutex);
    s_->controlFault = fault;
    s_->controlFaultFrom = std::move(from);
    s_->controlFaultStarted = false;
}

std::vector<ControlRequest> EmulatedFtdi::faultedControlRequests() const
{
    std::lock_guard lock(s_->mutex);
    return s_->faultedRequests;
}

void EmulatedFtdi::holdWrites(bool hold)
{
    std::lock_guard lock(s_->mutex);
    s_->holdWrites = hold;
    if (!hold)
        while (s_->completeHeldWrite()) {
        }
}

bool EmulatedFtdi::completeHeldWrite()
{
    std::lock_guard lock(s_->mutex);
    return s_->completeHeldWrite();
}

int EmulatedFtdi::heldWrites() const
{
    std::lock_guard lock(s_->mutex);
    return static_cast<int>(s_->heldWrites.size());
}

int EmulatedFtdi::unansweredControlRequests() const
{
    std::lock_guard lock(s_->mutex);
    return static_cast<int>(s_->unansweredControl.size());
}

// --- Testbed -----------------------------------------------------------------------

Testbed::Testbed() : testbed_(umockdev_testbed_new())
{
    if (!umockdev_in_mock_environment())
        throw std::runtime_error("not running under umockdev-wrapper: the umockdev preload library is missing");
}

Testbed::~Testbed()
{
    // Left alive on purpose: umockdev's worker thread and the libusb
    // contexts of the test program may still use the testbed until exit.
}

int Testbed::allocateAddress(int bus)
{
    // umockdev cannot attach a handler twice to one device node path, so
    // every plug-in gets a node of its own, as re-enumeration gives.
    int& next = nextAddress_[bus];
    if (next < 2) next = 2;
    if (next > 127) throw std::runtime_error("emulated USB bus full");
    return next++;
}

void Testbed::addHubsFor(int bus, const std::vector<int>& ports)
{
    std::string name = std::to_string(bus);
    for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
        name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
        if (hubs_[name]++ > 0) continue;
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, hubText(bus, name, allocateAddress(bus)).c_str(), &error)) {
            std::string message = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add the hub " + name + ": " + message);
        }
    }
}

void Testbed::releaseHubsFor(int bus, const std::vector<int>& ports)
{
    std::string name = std::to_string(bus);
    for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
        name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
        if (--hubs_[name] > 0) continue;
        hubs_.erase(name);
        umockdev_testbed_remove_device(
            testbed_, ("/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + name).c_str());
    }
}

std::unique_ptr<EmulatedFtdi> Testbed::addChip(ChipIdentity identity)
{
    addHubsFor(identity.bus, identity.ports);
    return std::unique_ptr<EmulatedFtdi>(new EmulatedFtdi(*this, std::move(identity)));
}

}  // namespace ftdiemu
