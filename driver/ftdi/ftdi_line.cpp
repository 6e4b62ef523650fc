/*
 * Sends an FTDI chip its line settings as libftdi control requests. Each request passes through
 * control(), which alone marks a chip as not answering, so callers get the same false for an
 * unusable setting, a failed request and a silent chip. A chip must be attached first. After a
 * re-plug the new chip also needs forgetNotAnswering(), because nothing here clears that mark.
 */
#include "ftdi_line.h"

#include <cstdio>

namespace d2xx::ftdi {

bool FtdiLine::control(const std::function<int(ftdi_context*)>& request)
{
    if (notAnswering_ || !ftdi_) return false;
    const auto started = std::chrono::steady_clock::now();
    if (request(ftdi_) == 0) return true;
    // libftdi does not pass on why libusb failed; a failure that took the
    // whole timeout was one.
    if (std::chrono::steady_clock::now() - started >= controlTimeout_) {
        // From now on the check at the top refuses requests before they are sent, so this message
        // appears once per silent chip. A request that fails sooner than the timeout leaves the
        // mark clear, and the next one is still tried.
        notAnswering_ = true;
        std::fprintf(stderr, "dmx2kvn: \"%s\": the interface does not answer control requests\n",
                     description_.c_str());
    }
    return false;
}

// The record's data bits, stop bits, parity and baud rate are checked before the first request, so
// a refused record leaves the chip as it was. When a later request fails, the settings sent before
// it stay in effect.
bool FtdiLine::setLineState(const DCB& dcb)
{
    ftdi_bits_type bits;
    switch (dcb.ByteSize) {
    case 7: bits = BITS_7; break;
    case 8: bits = BITS_8; break;
    default: return false;
    }
    ftdi_stopbits_type stop;
    switch (dcb.StopBits) {
    case ONESTOPBIT: stop = STOP_BIT_1; break;
    case 1: stop = STOP_BIT_15; break;
    case TWOSTOPBITS: stop = STOP_BIT_2; break;
    default: return false;
    }
    ftdi_parity_type parity;
    switch (dcb.Parity) {
    case NOPARITY: parity = NONE; break;
    case 1: parity = ODD; break;
    case 2: parity = EVEN; break;
    case 3: parity = MARK; break;
    case 4: parity = SPACE; break;
    default: return false;
    }
    // The upper bound also keeps the rate within int, which libftdi takes.
    if (dcb.BaudRate == 0 || dcb.BaudRate > 12000000u) return false;
    if (!control([&](ftdi_context* c) { return ftdi_set_baudrate(c, static_cast<int>(dcb.BaudRate)); })) return false;
    if (!control([&](ftdi_context* c) { return ftdi_set_line_property(c, bits, stop, parity); })) return false;

    constexpr std::uint32_t kHandshake = 2;
    // One mode is sent: XON/XOFF wins over RTS/CTS, which wins over DTR/DSR. With fOutxCtsFlow and
    // fInX both set, flow becomes SIO_RTS_CTS_HS but only the XON/XOFF request goes out.
    int flow = SIO_DISABLE_FLOW_CTRL;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == kHandshake)
        flow = SIO_RTS_CTS_HS;
    else if (dcb.fOutxDsrFlow || dcb.fDtrControl == kHandshake)
        flow = SIO_DTR_DSR_HS;
    if (dcb.fOutX || dcb.fInX) {
        const auto xon = static_cast<unsigned char>(dcb.XonChar), xoff = static_cast<unsigned char>(dcb.XoffChar);
        if (!control([&](ftdi_context* c) { return ftdi_setflowctrl_xonxoff(c, xon, xoff); })) return false;
    } else if (!control([&](ftdi_context* c) { return ftdi_setflowctrl(c, flow); })) {
        return false;
    }
    // DTR and RTS as the record asks: disabled low, enabled high; under
    // handshake the chip drives them itself.
    const int dtr = dcb.fDtrControl == 1 ? 1 : 0, rts = dcb.fRtsControl == 1 ? 1 : 0;
    if (dcb.fDtrControl != kHandshake && dcb.fRtsControl != kHandshake)
        return control([&](ftdi_context* c) { return ftdi_setdtr_rts(c, dtr, rts); });
    // Reached when at least one of the lines is under handshake. With fDtrControl 1 and
    // fRtsControl 2, only DTR is set, high; with both at 2 nothing is sent and the result is true.
    if (dcb.fDtrControl != kHandshake) return control([&](ftdi_context* c) { return ftdi_setdtr(c, dtr); });
    if (dcb.fRtsControl != kHandshake) return control([&](ftdi_context* c) { return ftdi_setrts(c, rts); });
    return true;
}

bool FtdiLine::setSerialLink(unsigned baud)
{
    return setBaudRate(baud) && control([](ftdi_context* c) { return ftdi_set_line_property(c, BITS_8, STOP_BIT_1, NONE); });
}

bool FtdiLine::setBaudRate(unsigned baud)
{
    return control([baud](ftdi_context* c) { return ftdi_set_baudrate(c, static_cast<int>(baud)); });
}

bool FtdiLine::escape(std::uint32_t function)
{
    switch (function) {
    case SETRTS: return control([](ftdi_context* c) { return ftdi_setrts(c, 1); });
    case CLRRTS: return control([](ftdi_context* c) { return ftdi_setrts(c, 0); });
    case SETDTR: return control([](ftdi_context* c) { return ftdi_setdtr(c, 1); });
    case CLRDTR: return control([](ftdi_context* c) { return ftdi_setdtr(c, 0); });
    default: return false;
    }
}

// ftdi_tciflush also empties libftdi's own read buffer, not just the chip's.
bool FtdiLine::purgeReceive() { return control(ftdi_tciflush); }

bool FtdiLine::purgeTransmit() { return control(ftdi_tcoflush); }

bool FtdiLine::setLatencyTimer(unsigned char ms)
{
    return control([ms](ftdi_context* c) { return ftdi_set_latency_timer(c, ms); });
}

}  // namespace d2xx::ftdi
