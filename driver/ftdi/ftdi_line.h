// The line settings of an open FTDI chip, through libftdi's control
// requests: the line-state record onto baud rate, line properties (data
// bits, parity, stop bits), flow control and the DTR and RTS lines; RTS and
// DTR alone; purges of the chip's buffers; the latency timer.
//
// A chip that stops answering: every control request gives up after the
// timeout set on the libftdi context (the backend's kControlTimeoutMs
// instead of libftdi's 5 s). Once one has timed out, the chip counts as not
// answering and later requests fail at once, so a Connect, a Disconnect or a
// close waits for at most one timeout.
//
// Thread safety: none of its own; the device that owns it serialises its
// calls (one mutex around every control request).
#pragma once

#include <libftdi1/ftdi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "d2xx.h"

namespace d2xx::ftdi {

class FtdiLine {
public:
    FtdiLine(std::string description, std::chrono::milliseconds controlTimeout)
        : description_(std::move(description)), controlTimeout_(controlTimeout)
    {
    }

    // The chip the requests go to; null: none (every request fails).
    void attach(ftdi_context* f) { ftdi_ = f; }
    // A fresh chip (after a re-plug) answers again.
    void forgetNotAnswering() { notAnswering_ = false; }

    bool setLineState(const DCB& dcb);
    // The chip's side of a serial link to a device behind it: `baud`, 8N1.
    bool setSerialLink(unsigned baud);
    // The baud rate alone (the rest as it is).
    bool setBaudRate(unsigned baud);
    // SETRTS, CLRRTS, SETDTR, CLRDTR.
    bool escape(std::uint32_t function);
    bool purgeReceive();
    bool purgeTransmit();
    bool setLatencyTimer(unsigned char ms);

    // Runs one libftdi control request: false when it fails, and at once
    // when an earlier one timed out.
    bool control(const std::function<int(ftdi_context*)>& request);

private:
    const std::string description_;
    const std::chrono::milliseconds controlTimeout_;
    ftdi_context* ftdi_ = nullptr;
    bool notAnswering_ = false;
};

}  // namespace d2xx::ftdi
