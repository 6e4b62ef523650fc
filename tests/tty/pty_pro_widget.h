// A pseudo-terminal playing a Pro widget (or a silent port), for the tests
// of serial devices opened by path: the program opens the slave side
// (slavePath(), as tty:/dev/pts/N), this fixture talks on the master side.
//
// The widget answers label 10 with its serial number (4 BCD bytes) and label
// 3 with its parameters (firmware version), notes label 8 ("send always"),
// and sends the label-5 messages a test asks for. Silent: it answers
// nothing, as a port with a plain DMX line behind it.
//
// Thread safety: a thread of its own reads the master side; sendDmx(),
// sendRaw() and the queries may be called from any thread. Qt-free and
// free of any test framework. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pro_messages.h"

namespace ttytest {

class PtyProWidget {
public:
    // What it answers: serial number 12345678, firmware 1.44.
    static constexpr std::uint32_t kSerialBcd = 0x12345678;
    static constexpr std::uint8_t kFirmwareLow = 44;
    static constexpr std::uint8_t kFirmwareHigh = 1;

    explicit PtyProWidget(bool answers = true) : answers_(answers)
    {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        slavePath_ = name;
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~PtyProWidget()
    {
        hangUp();
        if (slave_ >= 0) ::close(slave_);
        if (stop_ >= 0) ::close(stop_);
    }
    PtyProWidget(const PtyProWidget&) = delete;
    PtyProWidget& operator=(const PtyProWidget&) = delete;

    bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
    const std::string& slavePath() const { return slavePath_; }
    // The slave side, held open by the fixture: its line settings are the
    // port's (read them with tty::readLineSettings). Never read from it.
    int slaveFd() const { return slave_; }
    // Closes the fixture's own open of the slave side (slaveFd() is -1
    // after), for a test that has another process open the port: that
    // program would see this open as another program holding its port.
    void letGoOfSlave()
    {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
    }

    bool sendAlwaysRequested() const { return sendAlways_.load(); }
    int probesAnswered() const { return probes_.load(); }

    // One label-5 message: status byte, then start code and slots.
    void sendDmx(std::span<const std::uint8_t> frame, std::uint8_t status = 0)
    {
        std::vector<std::uint8_t> data{status};
        data.insert(data.end(), frame.begin(), frame.end());
        sendRaw(d2xx::pro::encodeMessage(d2xx::pro::ReceivedDmxPacket, data));
    }
    void sendRaw(std::span<const std::uint8_t> bytes)
    {
        std::lock_guard lock(writeMutex_);
        std::size_t done = 0;
        while (master_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Closes the master side: the slave hangs up, as an unplugged port.
    void hangUp()
    {
        if (stop_ >= 0) {
            eventfd_write(stop_, 1);
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(writeMutex_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    void run()
    {
        d2xx::pro::MessageParser parser;
        std::uint8_t buffer[1024];
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL) && !(fds[0].revents & POLLIN)) {
                // No slave open yet (or any more): wait a little, not spin.
                pollfd stop{stop_, POLLIN, 0};
                if (::poll(&stop, 1, 10) > 0) return;
                continue;
            }
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            parser.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                        [this](std::uint8_t label, std::span<const std::uint8_t> data) { onMessage(label, data); });
        }
    }

    void onMessage(std::uint8_t label, std::span<const std::uint8_t> data)
    {
        if (!answers_) return;
        using namespace d2xx::pro;
        if (label == GetWidgetSerialNumber) {
            const std::uint32_t s = kSerialBcd;
            const std::uint8_t bcd[4] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                                         static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)};
            sendRaw(encodeMessage(GetWidgetSerialNumber, bcd));
            probes_.fetch_add(1);
        } else if (label == GetWidgetParameters) {
            // Firmware version, break time, mark-after-break time, rate.
            const std::uint8_t parameters[5] = {kFirmwareLow, kFirmwareHigh, 9, 1, 40};
            sendRaw(encodeMessage(GetWidgetParameters, parameters));
        } else if (label == ReceiveDmxOnChange && data.size() == 1 && data[0] == 0) {
            sendAlways_.store(true);
        }
    }

    const bool answers_;
    int master_ = -1;
    int slave_ = -1;
    int stop_ = -1;
    std::string slavePath_;
    std::mutex writeMutex_;
    std::atomic<bool> sendAlways_{false};
    std::atomic<int> probes_{0};
    std::thread thread_;
};

}  // namespace ttytest
