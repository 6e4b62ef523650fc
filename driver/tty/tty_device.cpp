#include "tty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "access_advice.h"
#include "frame_queue.h"

namespace d2xx {

namespace {

namespace fs = std::filesystem;

constexpr auto kReplugPoll = std::chrono::milliseconds(250);
constexpr auto kWriteWait = std::chrono::milliseconds(500);
constexpr std::size_t kReadSize = 4096;

// A port opened, checked and taken: one that no one else holds (its lock
// file, exclusive mode, flock, another process with it open: port_claim.h),
// a character device that is a terminal, on a driver that reports breaks.
// Its lock file is then in `lock`. -1 with `why` otherwise; nothing is set
// on a port refused, nothing written to it.
int openPort(const std::string& node, const tty::TtySysfs& sysfs, const tty::ClaimPlaces& places,
             tty::PortInfo& port, tty::UucpLock& lock, std::string& why)
{
    tty::UucpLock taken;  // let go of again if the port is refused
    if (!tty::claimBeforeOpen(node, places, taken, why)) {
        why = node + " is " + why;
        return -1;
    }
    const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES)
            why = permissionAdvice(accessFacts(node, false));
        else
            why = errno == EBUSY ? node + " is " + tty::kExclusiveElsewhere : node + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        why = node + ": not a character device (a serial port is one)";
        ::close(fd);
        return -1;
    }
    if (!isatty(fd)) {
        why = node + ": not a terminal (a serial port is one)";
        ::close(fd);
        return -1;
    }
    port = sysfs.portOfDevice(st.st_rdev, node);
    if (!tty::driverReportsBreaks(port.driver)) {
        why = node + " (" + port.driver + "): " + tty::kCannotDetectBreaks;
        ::close(fd);
        return -1;
    }
    if (!tty::claimOpened(fd, places, why)) {
        why = node + " is " + why;
        ::close(fd);
        return -1;
    }
    lock = std::move(taken);
    return fd;
}

// The /dev/serial/by-id link that points at `node`, if there is one: the
// name the same adapter has again after a re-plug.
std::string byIdLink(const std::string& devDirectory, const std::string& node)
{
    std::error_code ec;
    const fs::path target = fs::canonical(node, ec);
    if (ec) return {};
    for (const auto& entry : fs::directory_iterator(fs::path(devDirectory) / "serial" / "by-id", ec)) {
        std::error_code e;
        if (fs::canonical(entry.path(), e) == target && !e) return entry.path().string();
    }
    return {};
}

// Passes the marked stream on, and marks every segment it opens or closes
// as having lost bytes: used for a read during which the port counted lost
// bytes, which may have gone missing anywhere in it. The loss is reported
// and counted once, at the first segment, unless it already was.
class LostBytesSink : public tty::MarkedStreamSink {
public:
    LostBytesSink(FrameQueue& queue, bool lossCounted) : queue_(queue), sink_(queue), counted_(lossCounted) {}
    void lineBytes(const std::uint8_t* data, std::size_t count) override { sink_.lineBytes(data, count); }
    void lineBreak() override
    {
        markLost();  // the segment this break closes
        sink_.lineBreak();
    }
    void lineError(std::uint32_t ceBits) override { sink_.lineError(ceBits); }
    // The segment still open when the read ends.
    void finish() { markLost(); }

private:
    void markLost()
    {
        if (std::exchange(counted_, true))
            queue_.markOpenSegmentLost();
        else
            queue_.receiveLineError(CE_OVERRUN);
    }

    FrameQueue& queue_;
    tty::FrameQueueSink sink_;
    bool counted_;
};


}  // namespace

TtyDevice::TtyDevice(int fd, tty::UucpLock lock, tty::PortInfo port, const tty::TtySysfs& sysfs, std::string devDirectory,
          tty::ClaimPlaces places, tty::OverrunCounter overrunCounter)
    : fd_(fd),
      lock_(std::move(lock)),
      places_(std::move(places)),
      savedLine_(tty::saveLine(fd)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      port_(std::move(port)),
      name_(port_.name),
      sysfs_(sysfs),
      byId_(byIdLink(devDirectory, port_.node)),
      widget_(queue(), [this](std::span<const std::uint8_t> bytes) { return writeToPort(bytes); }),
      sink_(queue()),
      overrunCounter_(overrunCounter ? std::move(overrunCounter) : tty::kernelOverrunCount)
{
}

TtyDevice::~TtyDevice()
{
    close();
    if (wake_ >= 0) ::close(wake_);
}

bool TtyDevice::writeToPort(std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd out{fd_, POLLOUT, 0};
        ::poll(&out, 1, static_cast<int>(left.count()));
    }
    return true;
}

bool TtyDevice::setUpMarkedLine(std::string& why)
{
    std::lock_guard lock(mutex_);
    const bool onFtdiSio = port_.driver == "ftdi_sio";
    if (!tty::setMarkedLine(fd_, dcb_, !onFtdiSio, why)) return false;
    if (onFtdiSio && !tty::setLowLatency(fd_, sysfs_.root(), name_))
        std::fprintf(stderr, "dmx2kvn: %s: the latency timer cannot be set to 1 ms; frames may come late\n",
                     port_.node.c_str());
    if (rts_) tty::setModemLine(fd_, *rts_);
    if (dtr_) tty::setModemLine(fd_, *dtr_);
    tty::flushInput(fd_);
    overruns_.emplace(fd_, overrunCounter_);
    return true;
}

bool TtyDevice::start(std::string& why)
{
    if (wake_ < 0) {
        why = std::string("no eventfd: ") + std::strerror(errno);
        return false;
    }
    std::string linkWhy;
    bool linkSet = false;
    {
        std::lock_guard lock(mutex_);
        linkSet = tty::setProLink(fd_, linkWhy);
        if (linkSet) tty::flushInput(fd_);
        // A widget's replies and packets, too, would wait in the chip.
        if (port_.driver == "ftdi_sio") tty::setLowLatency(fd_, sysfs_.root(), name_);
    }
    if (linkSet) {
        mode_ = Mode::Pro;
        startReader();
        widgetInfo_ = widget_.probe();
        stopReader();
    }
    if (widgetInfo_) {
        mode_ = Mode::Pro;
        overruns_.emplace(fd_, overrunCounter_);
        if (!widget_.startReceiving()) {
            why = port_.node + ": the Pro widget does not take the \"send always\" request";
            return false;
        }
    } else {
        mode_ = Mode::MarkedLine;
        std::string lineWhy;
        if (!setUpMarkedLine(lineWhy)) {
            why = port_.node + ": " + lineWhy;
            return false;
        }
    }
    queue().clear();
    startReader();
    return true;
}

void TtyDevice::startOnStream()
{
    mode_ = Mode::MarkedLine;
    streamOnly_ = true;
    overruns_.emplace(fd_, overrunCounter_);
    startReader();
}

void TtyDevice::startReader()
{
    stopReading_.store(false);
    reader_ = std::thread([this] { readLoop(); });
}

void TtyDevice::stopReader()
{
    stopReading_.store(true);
    // The eventfd's counter cannot overflow from one wake, and reading it
    // back only empties it for the next reader: neither call can fail in a
    // way that matters here.
    eventfd_write(wake_, 1);
    if (reader_.joinable()) reader_.join();
    eventfd_t drained = 0;
    eventfd_read(wake_, &drained);
}

bool TtyDevice::stopRequested(std::chrono::milliseconds timeout)
{
    pollfd wake{wake_, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(timeout.count()));
    return stopReading_.load();
}

bool TtyDevice::lostBytes() { return overruns_ && overruns_->lostBytesSince(fd_); }

void TtyDevice::deliver(std::span<const std::uint8_t> bytes, Loss loss)
{
    if (mode_ == Mode::Pro) {
        if (loss == Loss::New)
            widget_.linkLostBytes();
        else if (loss == Loss::Carried)
            widget_.resetStream();  // the open segment was marked when the loss was reported
        widget_.receive(bytes);
        return;
    }
    if (resetParser_.exchange(false)) marks_.reset();
    if (loss == Loss::None) {
        marks_.feed(bytes, sink_);
        return;
    }
    // Where in the chunk the bytes went missing is not known: no segment
    // it touches may become a frame.
    LostBytesSink lossy(queue(), loss == Loss::Carried);
    marks_.feed(bytes, lossy);
    lossy.finish();
}

bool TtyDevice::readPort()
{
    std::array<std::uint8_t, kReadSize> buffer;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            // The kernel counts lost bytes before the bytes after the gap
            // reach the tty layer: a count grown by now may concern this chunk.
            const bool carried = std::exchange(lossCarried_, false);
            const Loss loss = lostBytes() ? Loss::New : carried ? Loss::Carried : Loss::None;
            deliver(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), loss);
            // Grown since: the gap lies before bytes not read yet, which
            // may still belong to the open segment or to the next ones.
            if (lostBytes()) {
                if (mode_ == Mode::Pro)
                    widget_.linkLostBytes();
                else
                    queue().receiveLineError(CE_OVERRUN);
                lossCarried_ = true;
            }
            if (static_cast<std::size_t>(n) < buffer.size()) return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;  // EIO, or end of file: the port hung up
    }
}

void TtyDevice::readLoop()
{
    pthread_setname_np(pthread_self(), "tty-reader");
    for (;;) {
        if (stopReading_.load()) return;
        if (gone_.load()) {
            if (stopRequested(kReplugPoll)) return;
            if (!streamOnly_) reopen();
            continue;
        }
        std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            markGone("the port cannot be polled");
            continue;
        }
        if (fds[1].revents != 0 && stopReading_.load()) return;
        if (fds[0].revents & POLLIN) {
            if (!readPort()) markGone("the port went away");
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            markGone("the port went away");
        }
    }
}

void TtyDevice::markGone(const char* why)
{
    if (gone_.exchange(true)) return;
    std::fprintf(stderr, "dmx2kvn: %s: %s\n", port_.node.c_str(), why);
    queue().setFailed(true);
    closePort();
}

// Gives the port back as it was (a port that went away refuses, unharmed).
void TtyDevice::closePort()
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    if (savedLine_) tty::restoreLine(fd_, *savedLine_);
    tty::unlockPort(fd_);
    ::close(fd_);
    fd_ = -1;
    lock_.release();
}

bool TtyDevice::isThePort(const tty::PortInfo& found) const
{
    return !port_.usbPath.empty() && found.usbSerial == port_.usbSerial && found.usbPath == port_.usbPath;
}

// One look for the port that went away; true when it is back and set up.
// What the node names is told from sysfs before it is opened: opening a
// port raises its DTR and RTS (an Arduino resets), which must never happen
// to another adapter, four times a second.
bool TtyDevice::reopen()
{
    if (port_.usbPath.empty()) return false;  // no USB identity: never taken back (see tty_backend.h)
    const std::string& node = byId_.empty() ? port_.node : byId_;
    struct stat st{};
    if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !isThePort(sysfs_.portOfDevice(st.st_rdev, node)))
        return false;
    tty::PortInfo found;
    tty::UucpLock portLock;
    std::string why;
    const int fd = openPort(node, sysfs_, places_, found, portLock, why);
    if (fd < 0) return false;
    if (!isThePort(found)) {  // the node was replaced since the look
        tty::unlockPort(fd);
        ::close(fd);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        lock_ = std::move(portLock);
        savedLine_ = tty::saveLine(fd);
        name_ = found.name;
    }
    bool ready = false;
    if (mode_ == Mode::Pro) {
        {
            std::lock_guard lock(mutex_);
            ready = tty::setProLink(fd_, why);
            if (port_.driver == "ftdi_sio") tty::setLowLatency(fd_, sysfs_.root(), name_);
        }
        widget_.resetStream();
        overruns_.emplace(fd_, overrunCounter_);
        ready = ready && widget_.startReceiving();
    } else {
        marks_.reset();
        ready = setUpMarkedLine(why);
    }
    if (!ready) {
        closePort();
        return false;
    }
    gone_.store(false);
    queue().setFailed(false);
    std::fprintf(stderr, "dmx2kvn: %s: the interface is back\n", port_.node.c_str());
    return true;
}

void TtyDevice::close()
{
    if (closed_.exchange(true)) return;
    queue().close();  // wakes a receiver blocked in waitCommEvent or readFile
    stopReader();
    closePort();
}

bool TtyDevice::getCommState(DCB& dcb)
{
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    dcb = dcb_;
    return true;
}

bool TtyDevice::setCommState(const DCB& dcb)
{
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    if (mode_ == Mode::MarkedLine && !streamOnly_) {
        std::string why;
        if (!tty::setMarkedLine(fd_, dcb, port_.driver != "ftdi_sio", why)) {
            std::fprintf(stderr, "dmx2kvn: %s: %s\n", port_.node.c_str(), why.c_str());
            return false;
        }
    }
    dcb_ = dcb;
    rts_.reset();
    dtr_.reset();
    return true;
}

bool TtyDevice::purgeBuffers(std::uint32_t mask)
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    if ((mask & PURGE_TXCLEAR) && !streamOnly_ && !tty::flushOutput(fd_)) return false;
    if (mask & PURGE_RXCLEAR) {
        if (mode_ == Mode::MarkedLine) {
            if (!streamOnly_ && !tty::flushInput(fd_)) return false;
            resetParser_.store(true);
        }
        queue().clear();
    }
    return true;
}

bool TtyDevice::escapeCommFunction(std::uint32_t function)
{
    std::lock_guard lock(mutex_);
    if (!usable()) return false;
    const bool modemLine = function == SETRTS || function == CLRRTS || function == SETDTR || function == CLRDTR;
    if (!modemLine) return function == SETXON || function == SETXOFF;  // no flow control here: nothing to do
    if (mode_ == Mode::MarkedLine && !streamOnly_ && !tty::setModemLine(fd_, function)) return false;
    if (function == SETRTS || function == CLRRTS) rts_ = function;
    if (function == SETDTR || function == CLRDTR) dtr_ = function;
    return true;
}

std::unique_ptr<TtyDevice> openDevice(const std::string& node, const tty::TtySysfs& sysfs,
                                      const std::string& devDirectory, const tty::ClaimPlaces& places,
                                      const tty::OverrunCounter& overrunCounter, std::string& why)
{
    tty::PortInfo port;
    tty::UucpLock lock;
    const int fd = openPort(node, sysfs, places, port, lock, why);
    if (fd < 0) return nullptr;
    auto device = std::make_unique<TtyDevice>(fd, std::move(lock), std::move(port), sysfs, devDirectory, places,
                                              overrunCounter);
    if (!device->start(why)) return nullptr;
    return device;
}

}  // namespace d2xx
