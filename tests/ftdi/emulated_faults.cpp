// Faults of the emulated FT232R that a test switches on: control requests
// the chip refuses (STALL) or leaves unanswered until the host discards them
// (failControlRequests), and bulk-OUT writes kept in flight until the test
// lets them come back, written or, when the host unlinked them, cancelled
// (holdWrites), as a slow host controller completes an unlinked URB late.
#include <cerrno>

#include "emulated_ftdi.h"
#include "emulated_ftdi_state.h"

namespace ftdiemu {

// --- Control requests that fail ----------------------------------------------------

bool EmulatedFtdi::State::meetsControlFault(Urb& urb, const ControlRequest& r)
{
    if (controlFault && !controlFaultStarted && controlFaultFrom && controlFaultFrom(r)) controlFaultStarted = true;
    if (!controlFaultStarted) return false;
    faultedRequests.push_back(r);
    if (*controlFault == ControlFault::Refused)
        complete(urb, -EPIPE);
    else
        unansweredControl.push_back(urb);
    return true;
}

// A control URB the chip does not answer: the host's unlink ends it.
bool EmulatedFtdi::State::discardUnansweredControl(UMockdevIoctlClient* client, gulong address)
{
    for (auto it = unansweredControl.begin(); it != unansweredControl.end(); ++it) {
        if (it->client == client && it->urb->client_addr == address) {
            Urb urb = *it;
            unansweredControl.erase(it);
            complete(urb, -ENOENT);
            return true;
        }
    }
    return false;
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

int EmulatedFtdi::unansweredControlRequests() const
{
    std::lock_guard lock(s_->mutex);
    return static_cast<int>(s_->unansweredControl.size());
}

// --- Writes that come back late ----------------------------------------------------

bool EmulatedFtdi::State::holdWrite(const Urb& urb)
{
    if (!holdWrites) return false;
    heldWrites.push_back(urb);
    return true;
}

// A held write unlinked by the host still comes back only when released.
bool EmulatedFtdi::State::discardHeldWrite(UMockdevIoctlClient* client, gulong address)
{
    for (auto& held : heldWrites) {
        if (held.client == client && held.urb->client_addr == address && !held.discarded) {
            held.discarded = true;
            return true;
        }
    }
    return false;
}

// The oldest held write comes back: written, or (unlinked) cancelled.
bool EmulatedFtdi::State::completeHeldWrite()
{
    if (heldWrites.empty()) return false;
    Urb urb = heldWrites.front();
    heldWrites.pop_front();
    if (urb.discarded) urb.payload.clear();
    complete(urb, urb.discarded ? -ENOENT : 0);
    return true;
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

}  // namespace ftdiemu
