/*
 * Opens an interface in one pass, from description to handle to line state to purge, leaving early
 * at the first refusal with the outcome that names it.
 */
#include "dmx_link.h"

void setDmxLineState(d2xx::DCB& dcb)
{
    // One slot is 11 bits on the wire (start bit, 8 data, 2 stop), so 44 microseconds at this
    // rate.
    dcb.BaudRate = 250000;
    dcb.Parity = d2xx::NOPARITY;
    dcb.StopBits = d2xx::TWOSTOPBITS;
    dcb.ByteSize = 8;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fBinary = 1;
    dcb.fRtsControl = d2xx::RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
}

DmxLinkOpen openDmxInterface(const d2xx::Selection& selection)
{
    DmxLinkOpen link;
    // Zero-filled, so it reads as a terminated string even if the listing writes nothing.
    char description[d2xx::DESCRIPTION_SIZE] = {};
    d2xx::listDevices(selection, 0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION);
    link.description = description;
    link.handle = d2xx::createFile(selection, description, d2xx::GENERIC_READ | d2xx::GENERIC_WRITE, 0, nullptr,
                                   d2xx::OPEN_EXISTING, d2xx::FILE_ATTRIBUTE_NORMAL | d2xx::OPEN_BY_DESCRIPTION,
                                   nullptr);
    if (link.handle == d2xx::INVALID_HANDLE_VALUE) {
        link.outcome = DmxLinkOpen::Outcome::NoDevice;
        link.why = d2xx::lastOpenError();
        return link;
    }

    d2xx::DCB dcb{};
    if (d2xx::getCommState(link.handle, &dcb)) {
        setDmxLineState(dcb);
        if (!d2xx::setCommState(link.handle, &dcb)) {
            // link.handle keeps its value after the close; Bridge::open() sets connected_ from the
            // outcome, so stop() does not close it twice.
            d2xx::closeHandle(link.handle);
            link.outcome = DmxLinkOpen::Outcome::LineStateRefused;
            return link;
        }
    }

    d2xx::purgeComm(link.handle, d2xx::PURGE_TXABORT | d2xx::PURGE_RXABORT);
    link.outcome = DmxLinkOpen::Outcome::Opened;
    return link;
}
