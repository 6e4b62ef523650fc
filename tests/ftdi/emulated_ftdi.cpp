// The umockdev and usbdevfs plumbing of the emulated FT232R: the URBs the
// host submits and reaps, the dispatch of the usbdevfs ioctls that libusb
// makes on the device node (to the chip, its port and the faults, each in its
// own file: emulated_ftdi_state.h), discarding, clients of the node coming
// and going, the FIFO that stands in for the node so that libusb's event
// thread sleeps while nothing is ready to be reaped, and the chip's lifetime.
#include "emulated_ftdi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emulated_ftdi_state.h"

namespace ftdiemu {

namespace {

// The REAP_AFTER_DISCONNECT bit promises that URBs can still be reaped once the chip is gone; the
// reap case below keeps that promise by serving the queue before it looks at `stale`.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

}  // namespace

namespace detail {

// Copies of a Urb share the same two references, so only the last holder may release them. The
// pointers are cleared, which makes a second call on the same object harmless.
void releaseUrb(Urb& u)
{
    if (u.buffer) g_object_unref(u.buffer);
    if (u.urb) g_object_unref(u.urb);
    u.buffer = nullptr;
    u.urb = nullptr;
}

}  // namespace detail

using detail::releaseUrb;

bool underUmockdevWrapper()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// --- Poll wake-ups. libusb waits for POLLOUT on the device node; the node is
// a FIFO kept full while no URB is ready to be reaped.

void EmulatedFtdi::State::wake()
{
    if (awake) return;
    awake = true;
    char sink[4096];
    // One flag covers all adopted nodes, so all are drained together. The descriptors are
    // non-blocking: read() fails on an empty FIFO, which ends the loop.
    for (int fd : pipes) {
        while (read(fd, sink, sizeof sink) > 0) {
        }
    }
}

void EmulatedFtdi::State::sleepIfIdle()
{
    if (!awake) return;
    // A completed URB of any client keeps every node writable, since the nodes are filled and
    // drained as one.
    for (auto& [client, state] : clients)
        if (!state.completed.empty()) return;
    awake = false;
    static const char fill[4096] = {};
    for (int fd : pipes) {
        while (write(fd, fill, sizeof fill) > 0) {
        }
        // A non-blocking write of 4096 bytes goes in whole or not at all, so the blocks can leave
        // a gap. With 100 bytes free the block is refused and single bytes fill the rest.
        while (write(fd, fill, 1) > 0) {
        }
    }
}

int EmulatedFtdi::State::makeNode(const std::string& node)
{
    // The node becomes a FIFO: libusb polls it for POLLOUT, which the chip
    // gives only while a URB is ready to be reaped.
    GError* error = nullptr;
    gchar* root = umockdev_testbed_get_root_dir(testbed.raw());
    const std::string path = std::string(root) + "/dev/" + node;
    g_free(root);
    // mkfifo() fails when the path exists, so the testbed's own node goes first.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    // The umask cuts the mode given to mkfifo() (022 would leave 0644); chmod() is not subject to
    // it.
    chmod(path.c_str(), 0666);
    // O_RDWR keeps both ends open, so the open does not wait for a peer and the fill stays in the
    // FIFO when clients close it. Without O_NONBLOCK the loops in wake() and sleepIfIdle() would
    // hang.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    if (!umockdev_testbed_attach_ioctl(testbed.raw(), ("/dev/" + node).c_str(), handler, &error)) {
        std::string message = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + message);
    }
    return fd;
}

// A new FIFO is empty and so writable, whatever the state of the others. Setting `awake` gets
// sleepIfIdle() past its early return, so that it fills the new node too unless a URB is waiting.
void EmulatedFtdi::State::adoptNode(int fd)
{
    pipes.push_back(fd);
    awake = true;
    sleepIfIdle();
}

// --- URBs --------------------------------------------------------------------------

void EmulatedFtdi::State::complete(Urb urb, int status)
{
    // The status is 0 or a negative errno, which the host finds in its usbdevfs_urb. The
    // references in `urb` pass to the client's queue, or are dropped when the client has gone and
    // nobody can reap it.
    urb.status = status;
    auto it = clients.find(urb.client);
    if (it == clients.end()) {
        releaseUrb(urb);
        return;
    }
    it->second.completed.push_back(urb);
    wake();
}

// Empties all three lists, held writes included even while holdWrites is on. Clearing the payload
// makes each URB come back with an actual length of 0.
void EmulatedFtdi::State::failUrbsInFlight()
{
    for (auto* inFlight : {&pendingIn, &unansweredControl, &heldWrites}) {
        while (!inFlight->empty()) {
            Urb urb = inFlight->front();
            inFlight->pop_front();
            urb.payload.clear();
            complete(urb, -ENODEV);
        }
    }
}

// The setup packet is recorded; then the faults may take the request, or the
// chip answers it.
void EmulatedFtdi::State::handleControl(Urb& urb)
{
    // The first eight bytes are the setup packet; USBDEVFS_SUBMITURB has already turned away
    // shorter control URBs.
    std::uint8_t* setup = urb.buffer->data;
    ControlRequest r;
    r.requestType = setup[0];
    r.request = setup[1];
    // The 16-bit fields are little-endian: bytes 0x10, 0x27 give 0x2710.
    r.value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    r.index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    r.length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    requests.push_back(r);
    if (meetsControlFault(urb, r)) return;
    answerControl(urb, r);
}

// --- ioctls ------------------------------------------------------------------------

gboolean EmulatedFtdi::State::finish(UMockdevIoctlClient* client, long result, int error)
{
    // The host's ioctl returns `result` with `error` as its errno. TRUE tells umockdev that the
    // request has been handled.
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

gboolean EmulatedFtdi::State::handleIoctl(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Held for the whole dispatch, so the State methods called from here work on the lists without
    // locking again.
    std::lock_guard lock(mutex);
    auto found = clients.find(client);
    if (found == clients.end()) found = clients.emplace(client, Client{generation, {}}).first;
    Client& me = found->second;
    ++ioctlCount;
    // Plugging back in does not revive an old client: one recorded under generation 1 stays stale
    // when the generation is 2, though `plugged` is true.
    const bool stale = !plugged || me.generation != generation;

    // The result is a new reference that each case must drop or hand on, or null when the host's
    // memory cannot be reached.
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
        // The host's struct holds only a pointer to its data, so the buffer is resolved through
        // that field as a second block.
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
            // Data follows the setup packet: a control URB of 10 bytes has offset 8 and room for 2
            // bytes. From handleControl() on, the references belong to whichever list takes the
            // URB, so nothing is released here.
            urb.offset = 8;
            urb.length -= 8;
            handleControl(urb);
        } else if (raw->type == USBDEVFS_URB_TYPE_BULK && raw->endpoint == 0x81) {
            // Queued first, so that this very read can be served by what is ready now; the chip
            // thread is then notified that the list has changed.
            pendingIn.push_back(urb);
            const auto now = Clock::now();
            advance(now);
            deliver(now);
            changed.notify_all();
        } else {  // bulk OUT: taken whole; a Pro widget hears it
            hostWrote(urb.buffer->data, urb.length);
            // Only the size of this payload matters: it becomes actual_length at the reap, so a
            // write of 64 bytes reports 64, and 0 if completeHeldWrite() cleared it after an
            // unlink.
            urb.payload.assign(urb.length, 0);
            // The submission itself succeeds; only the completion is withheld.
            if (holdWrite(urb)) return finish(client, 0, 0);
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
        // Comes before any check of `stale`, so a client whose chip was pulled out still gets its
        // failed URBs, and ENODEV only when its queue is empty.
        if (!me.completed.empty()) {
            Urb urb = me.completed.front();
            me.completed.pop_front();
            UMockdevIoctlData* where = resolve(sizeof(void*));
            if (!where) {
                releaseUrb(urb);
                return finish(client, -1, EFAULT);
            }
            // Endpoint 0 also has the direction bit clear, so the offset tells control URBs (8)
            // from bulk OUT (0). Copying for a bulk OUT would overwrite the host's data with the
            // placeholder zeros.
            const bool isOut = (urb.raw()->endpoint & 0x80) == 0 && urb.offset == 0;
            if (!isOut && !urb.payload.empty())
                std::memcpy(urb.buffer->data + urb.offset, urb.payload.data(), urb.payload.size());
            urb.raw()->status = urb.status;
            // As in usbdevfs, the eight setup bytes are not counted: a control reply of 2 bytes
            // reports 2.
            urb.raw()->actual_length = static_cast<int>(urb.payload.size());
            // The host gets back the address of its own usbdevfs_urb, by which libusb finds the
            // transfer.
            umockdev_ioctl_data_set_ptr(where, 0, urb.urb);
            g_object_unref(where);
            releaseUrb(urb);
            // The URB has left the queue by now; if it was the last one, the FIFO is filled again
            // and POLLOUT ends.
            sleepIfIdle();
            return finish(client, 0, 0);
        }
        sleepIfIdle();
        return finish(client, -1, stale ? ENODEV : EAGAIN);
    }
    case USBDEVFS_DISCARDURB: {
        gulong address = 0;
        // The ioctl's argument is the address of the URB itself, not a pointer to it, so its bytes
        // are compared with the client address noted at submission.
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
        for (auto it = pendingIn.begin(); it != pendingIn.end(); ++it) {
            if (it->client == client && it->urb->client_addr == address) {
                // Copied before erase() destroys the element. The discarded URB is not dropped:
                // the host still reaps it, with ENOENT.
                Urb urb = *it;
                pendingIn.erase(it);
                complete(urb, -ENOENT);
                return finish(client, 0, 0);
            }
        }
        if (discardHeldWrite(client, address) || discardUnansweredControl(client, address)) return finish(client, 0, 0);
        // Also the answer for a URB that has already completed and waits to be reaped, since it is
        // in none of the in-flight lists.
        return finish(client, -1, EINVAL);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: return claimInterface(client, request, arg, stale);
    case USBDEVFS_RELEASEINTERFACE: return releaseInterface(client, stale);
    case USBDEVFS_IOCTL: return driverIoctl(client, arg, stale);
    case USBDEVFS_GETDRIVER: return getDriver(client, arg, stale);
    case USBDEVFS_CONNECTINFO: {
        if (stale) return finish(client, -1, ENODEV);
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_connectinfo));
        if (d) {
            auto* info = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
            // This is the chip's own device number; the `address` under USBDEVFS_DISCARDURB is
            // local to that block.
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
        // Accepted with no effect: the chip's settings and the URBs in flight stay as they are.
        if (stale) return finish(client, -1, ENODEV);
        return finish(client, 0, 0);
    default:
        return finish(client, -1, ENOTTY);
    }
}

// Unlike a discard, this releases the client's URBs without completing them, as nobody is left to
// reap them. Every trace of the pointer must go before the final unref, or the lists would refer
// to a freed client.
void EmulatedFtdi::State::clientGone(UMockdevIoctlClient* client)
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

namespace {

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<EmulatedFtdi::State*>(self)->handleIoctl(client);
}

void onClientNotifyConnected(GObject* object, GParamSpec*, gpointer self)
{
    auto* client = UMOCKDEV_IOCTL_CLIENT(object);
    // The signal reports any change of the property; only a disconnection goes on from here.
    if (umockdev_ioctl_client_get_connected(client)) return;
    // Disconnected before clientGone(), which may drop the last reference to the client, and so
    // that it cannot run twice and unref twice.
    g_signal_handlers_disconnect_by_data(client, self);
    static_cast<EmulatedFtdi::State*>(self)->clientGone(client);
}

void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* state = static_cast<EmulatedFtdi::State*>(self);
    {
        std::lock_guard lock(state->mutex);
        // Ties the client to the plug-in it opened. emplace() leaves an existing entry alone, such
        // as one made by handleIoctl().
        state->clients.emplace(client, EmulatedFtdi::State::Client{state->generation, {}});
    }
    // Keeps the pointer valid as a key of `clients` and in the URBs; clientGone() gives this
    // reference back.
    g_object_ref(client);
    g_signal_connect(client, "notify::connected", G_CALLBACK(onClientNotifyConnected), self);
}

}  // namespace

// --- The chip's lifetime -----------------------------------------------------------

EmulatedFtdi::EmulatedFtdi(Testbed& testbed, ChipIdentity identity)
    : s_(std::make_unique<State>(testbed, std::move(identity)))
{
    s_->address = testbed.allocateAddress(s_->id.bus);
    s_->id.address = s_->address;
    // makeNode() attaches this handler to the node, so it exists, with its signals connected,
    // before plugIn(). The thread starts last, on a state that is complete.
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
        // Changed under the mutex, so that the chip thread cannot miss the notification between
        // testing the flag and going to sleep.
        s_->running = false;
        s_->changed.notify_all();
    }
    // Joined with the mutex released, since a thread that needs it to finish would otherwise never
    // end.
    if (s_->thread.joinable()) s_->thread.join();
    s_->pullOut();
    s_->testbed.releaseHubsFor(s_->id.bus, s_->id.ports);
    // The umockdev thread may still hold clients of this chip: the handler
    // and its state stay alive, answering ENODEV (a small leak per chip, in
    // tests only), rather than be freed under a running callback.
    (void)s_.release();
}

// --- What the host did on the node -------------------------------------------------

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
    // The requests that met a fault are kept in a list of their own, which is not cleared here.
    s_->requests.clear();
    s_->ioctls.clear();
}

bool EmulatedFtdi::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // Runs without the chip's lock, so the condition may call the chip's methods, which take it
    // themselves. It is tested before the deadline is, so a timeout of 0 still tests it once.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ftdiemu
