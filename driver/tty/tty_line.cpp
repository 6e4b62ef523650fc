// termios2 lives in <asm/termbits.h>, whose struct termios clashes with
// glibc's: this file must not include <termios.h> (nor anything that does).
#include "tty_line.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace d2xx::tty {

namespace {

constexpr std::uint8_t kOddParity = 1;
constexpr std::uint8_t kEvenParity = 2;
// A share of the requested rate, not a number of baud: 250000 accepts 242500 to 257500, and 57600
// accepts 55872 to 59328.
constexpr double kSpeedTolerance = 0.03;

bool getTermios(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0; }

// Raw: no line editing, no echo, no signals, no output processing, no
// software flow control, no translation of received bytes.
void makeRaw(termios2& t)
{
    // The mark and break flags are cleared here too, whatever the port had before, so
    // setMarkedLine and setProLink each add only the ones they need.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                        IGNPAR | PARMRK | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    // Size, stop, parity and speed bits must go to zero because the callers only OR theirs in. A
    // leftover CS8 ORed with CS7 would still read as CS8.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CREAD | CLOCAL;
    // On a non-blocking descriptor an empty read then fails with EAGAIN. With VMIN at 0 it would
    // return 0, which TtyDevice::readPort takes for a port that hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void setSpeed(termios2& t, unsigned baud)
{
    // BOTHER in the output and the input half makes the kernel take the numbers in c_ospeed and
    // c_ispeed. ORing it in relies on makeRaw having cleared both CBAUD fields.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
}

tcflag_t dataBitsFlag(unsigned bits)
{
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    // Stands for 8 bits: setMarkedLine has refused sizes outside 5 to 8 by the time it calls this.
    default: return CS8;
    }
}

// The port's settings made raw (makeRaw), to be changed and applied
// (applyAtSpeed); false with `why` when the port has none.
bool readRaw(int fd, termios2& t, std::string& why)
{
    // Starting from the port's present settings keeps the fields makeRaw does not touch, such as
    // the other control characters.
    if (!getTermios(fd, t)) {
        why = std::string("not a serial port: ") + std::strerror(errno);
        return false;
    }
    makeRaw(t);
    return true;
}

// Sets `wanted` at `baud` and checks that the port runs at that speed.
bool applyAtSpeed(int fd, termios2 wanted, unsigned baud, std::string& why)
{
    setSpeed(wanted, baud);
    if (ioctl(fd, TCSETS2, &wanted) != 0) {
        why = std::string("the port refuses its line settings: ") + std::strerror(errno);
        return false;
    }
    // A successful TCSETS2 does not prove that the driver took the speed, so the settings are read
    // back and compared.
    termios2 got{};
    if (!getTermios(fd, got)) {
        why = std::string("the port's line settings cannot be read back: ") + std::strerror(errno);
        return false;
    }
    // A driver may write a standard rate back as its Bxxx constant rather
    // than BOTHER (57600 as B57600): the speeds say what the port runs at.
    auto off = [baud](unsigned speed) { return std::fabs(static_cast<double>(speed) - baud) / baud; };
    if (off(got.c_ispeed) > kSpeedTolerance || off(got.c_ospeed) > kSpeedTolerance) {
        why = "the port cannot run at " + std::to_string(baud) + " baud (it set " + std::to_string(got.c_ispeed) + ")";
        return false;
    }
    return true;
}

}  // namespace

std::optional<LineSettings> readLineSettings(int fd)
{
    termios2 t{};
    if (!getTermios(fd, t)) return std::nullopt;
    LineSettings s;
    s.inputSpeed = t.c_ispeed;
    s.outputSpeed = t.c_ospeed;
    s.exactSpeed = (t.c_cflag & CBAUD) == BOTHER;
    switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
    }
    s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    s.parity = (t.c_cflag & PARENB) != 0;
    s.oddParity = (t.c_cflag & PARODD) != 0;
    s.receiverOn = (t.c_cflag & CREAD) != 0;
    s.ignoreModem = (t.c_cflag & CLOCAL) != 0;
    s.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
    s.markErrors = (t.c_iflag & PARMRK) != 0;
    s.checkParity = (t.c_iflag & INPCK) != 0;
    s.ignoreBreak = (t.c_iflag & IGNBRK) != 0;
    s.breakInterrupts = (t.c_iflag & BRKINT) != 0;
    s.stripBit8 = (t.c_iflag & ISTRIP) != 0;
    s.ignoreErrors = (t.c_iflag & IGNPAR) != 0;
    s.softwareFlow = (t.c_iflag & (IXON | IXOFF)) != 0;
    s.mapsCr = (t.c_iflag & ICRNL) != 0;
    s.canonical = (t.c_lflag & ICANON) != 0;
    s.echoes = (t.c_lflag & ECHO) != 0;
    s.signals = (t.c_lflag & ISIG) != 0;
    s.postProcesses = (t.c_oflag & OPOST) != 0;
    return s;
}

DCB dmxLine()
{
    DCB dcb;
    dcb.BaudRate = kDmxBaudRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = TWOSTOPBITS;
    return dcb;
}

// The whole DCB is checked before the first ioctl, so a refused one leaves the port's settings as
// they were.
bool setMarkedLine(int fd, const DCB& dcb, bool markParity, std::string& why)
{
    if (dcb.BaudRate == 0) {
        why = "a line speed of 0 baud";
        return false;
    }
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) {
        why = std::to_string(dcb.ByteSize) + " data bits";
        return false;
    }
    if (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS) {
        why = "1.5 stop bits";
        return false;
    }
    if (dcb.Parity != NOPARITY && dcb.Parity != kOddParity && dcb.Parity != kEvenParity) {
        why = "mark or space parity";
        return false;
    }
    if (dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX) {
        why = "flow control on a receive-only DMX line";
        return false;
    }
    termios2 t{};
    if (!readRaw(fd, t, why)) return false;
    // Since makeRaw turned off ISTRIP and IGNPAR, a received 0xFF arrives doubled and can be told
    // from the 0xFF that begins a mark.
    t.c_iflag |= PARMRK;
    if (markParity) t.c_iflag |= INPCK;
    t.c_cflag |= dataBitsFlag(dcb.ByteSize);
    if (dcb.StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
    if (dcb.Parity != NOPARITY) t.c_cflag |= PARENB;
    // PARODD only picks the kind of parity; even parity is PARENB alone.
    if (dcb.Parity == kOddParity) t.c_cflag |= PARODD;
    return applyAtSpeed(fd, t, dcb.BaudRate, why);
}

bool setProLink(int fd, std::string& why)
{
    constexpr unsigned kProBaud = 57600;
    termios2 t{};
    if (!readRaw(fd, t, why)) return false;
    // With PARMRK and BRKINT off, a break that was not ignored would be read as a zero byte in the
    // middle of a widget message.
    t.c_iflag |= IGNBRK;
    t.c_cflag |= CS8;
    return applyAtSpeed(fd, t, kProBaud, why);
}

bool setLowLatency(int fd, const std::string& sysfsRoot, const std::string& ttyName)
{
    const std::string attribute = sysfsRoot + "/class/tty/" + ttyName + "/device/latency_timer";
    const int timer = ::open(attribute.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (timer >= 0) {
        // The driver takes or rejects the value during the write itself, so its result decides
        // whether the fallback below is tried.
        const bool written = ::write(timer, "1", 1) == 1;
        ::close(timer);
        if (written) return true;
    }
    serial_struct serial{};
    // Read first, so that setting the one flag hands the port's other serial settings back
    // unchanged.
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

bool flushInput(int fd) { return ioctl(fd, TCFLSH, TCIFLUSH) == 0; }
bool flushOutput(int fd) { return ioctl(fd, TCFLSH, TCOFLUSH) == 0; }

bool setModemLine(int fd, std::uint32_t function)
{
    int bits = 0;
    unsigned long request = 0;
    switch (function) {
    // TIOCMBIS and TIOCMBIC change only the lines named in `bits`, so switching RTS leaves DTR
    // alone, and the reverse.
    case SETRTS: bits = TIOCM_RTS; request = TIOCMBIS; break;
    case CLRRTS: bits = TIOCM_RTS; request = TIOCMBIC; break;
    case SETDTR: bits = TIOCM_DTR; request = TIOCMBIS; break;
    case CLRDTR: bits = TIOCM_DTR; request = TIOCMBIC; break;
    default: return false;
    }
    if (ioctl(fd, request, &bits) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;  // no modem lines on this port
}

std::optional<std::uint64_t> kernelOverrunCount(int fd)
{
    serial_icounter_struct counts{};
    if (ioctl(fd, TIOCGICOUNT, &counts) != 0) return std::nullopt;
    // The counters are signed ints. Going through unsigned first keeps one past 2147483647 from
    // being sign-extended to a huge 64-bit value, and the 64-bit sum cannot overflow.
    return static_cast<std::uint64_t>(static_cast<unsigned>(counts.overrun)) +
           static_cast<unsigned>(counts.buf_overrun);
}

OverrunWatch::OverrunWatch(int fd, OverrunCounter counter) : counter_(std::move(counter))
{
    // An empty counter function counts as unsupported, and lostBytesSince then returns before it
    // would call it.
    const auto now = counter_ ? counter_(fd) : std::nullopt;
    supported_ = now.has_value();
    last_ = now.value_or(0);
}

bool OverrunWatch::lostBytesSince(int fd)
{
    if (!supported_) return false;
    const auto now = counter_(fd);
    // `last_` stays as it was after a failed read, so a loss in the meantime still shows at the
    // next one that works.
    if (!now) return false;
    const bool lost = *now > last_;
    // Each growth is reported once: from 5 to 7 gives true, a second look at 7 gives false. A
    // count that fell, say to 2, is no loss but becomes the new base line.
    last_ = *now;
    return lost;
}

bool lockPort(int fd)
{
    // The lock comes before TIOCEXCL, so a port someone else has locked is not changed. LOCK_NB
    // makes the call fail at once instead of waiting for the holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Root may still open it; everyone else gets EBUSY.
    (void)ioctl(fd, TIOCEXCL);
    return true;
}

// The exclusive flag belongs to the terminal, not to this descriptor: if another process still had
// the port open, it would outlast our close.
void unlockPort(int fd) { (void)ioctl(fd, TIOCNXCL); }

std::optional<bool> exclusiveMode(int fd)
{
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) return std::nullopt;
    return exclusive != 0;
}

// saveLine and restoreLine copy a whole termios2 through these bytes; a larger struct would run
// past the array.
static_assert(sizeof(termios2) <= sizeof(SavedLine::raw));

std::optional<SavedLine> saveLine(int fd)
{
    termios2 t{};
    // No value, rather than zeroed settings, tells TtyDevice::closePort to skip the restore.
    if (!getTermios(fd, t)) return std::nullopt;
    SavedLine saved;
    std::memcpy(saved.raw.data(), &t, sizeof t);
    return saved;
}

bool restoreLine(int fd, const SavedLine& saved)
{
    termios2 t{};
    std::memcpy(&t, saved.raw.data(), sizeof t);
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace d2xx::tty
