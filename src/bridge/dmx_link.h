// Opening the DMX interface the way a Connect does, shared by the window and
// headless mode: the description of device 0 of the list, an open by that
// description, the line set to DMX512 timing, the pending transfers purged.
//
// UI thread (or whichever thread owns the link); the driver calls themselves
// are safe from any thread.
#pragma once

#include <string>

#include "d2xx.h"
#include "selection.h"

// The changes a Connect makes to the line-state record it read: DMX512
// receive timing (250000 baud, 8 data bits, no parity, 2 stop bits), binary,
// no flow control, RTS control off; every other field as read.
void setDmxLineState(d2xx::DCB& dcb);

struct DmxLinkOpen {
    enum class Outcome { Opened, NoDevice, LineStateRefused };
    Outcome outcome = Outcome::NoDevice;
    // The handle of the open: valid when Opened; after LineStateRefused it
    // names an interface that has been closed again.
    d2xx::Handle handle = d2xx::INVALID_HANDLE_VALUE;
    std::string description;  // of device 0, as listed (empty when none is)
    std::string why;          // for NoDevice: the driver's reason
};

// Lists device 0 of the list `selection` sees, opens it by its description
// (only what `selection` names may be opened) and sets its line state with
// setDmxLineState. When the line state is refused, the interface is closed
// again (left open it would stay busy and refuse every later open). When it
// is Opened, the pending transfers are purged.
DmxLinkOpen openDmxInterface(const d2xx::Selection& selection);
