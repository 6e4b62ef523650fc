/*
 * Maps numeric handles to open devices and passes the serial-style driver calls on to them. One
 * registry behind one mutex holds the backends, the open handles and the supervision timing; calls
 * from here into backends and devices are made after that mutex is released. A call on a handle
 * goes through lookup, which copies the shared pointer, so a thread blocked in waitCommEvent does
 * not keep closeHandle out. Listing and opening go through a Selection, and an opened device
 * becomes reachable once addOpenHandle has entered it in the table.
 */
#include "d2xx.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "selection.h"
#include "supervised_device.h"

namespace d2xx {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Backend>> backends;
    std::map<Handle, std::shared_ptr<Device>> open;
    Handle nextHandle = 1;
    SupervisedDevice::Timing supervision;
};

// Built on first use, so a backend registered from another file's static initializer still finds a
// constructed registry.
Registry& registry()
{
    static Registry r;
    return r;
}

// Per thread, so a failed open on one thread does not overwrite the reason another thread is about
// to read.
thread_local std::string lastOpenWhy;

SupervisedDevice::Timing supervisionTiming()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.supervision;
}

}  // namespace

Handle addOpenHandle(std::shared_ptr<Device> device)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Handle h = r.nextHandle++;
    // Numbers run from 1 to 0xFFFFFFFE and then start at 1 again, so neither 0 nor
    // INVALID_HANDLE_VALUE is handed out.
    if (r.nextHandle == INVALID_HANDLE_VALUE) r.nextHandle = 1;
    r.open.emplace(h, std::move(device));
    return h;
}

namespace {

// The device behind a handle, kept alive for the length of one call even if
// another thread closes the handle meanwhile.
std::shared_ptr<Device> lookup(Handle h)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(h);
    return it == r.open.end() ? nullptr : it->second;
}

}  // namespace

void registerBackend(std::shared_ptr<Backend> backend)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.backends.push_back(std::move(backend));
}

// Open handles stay in the table and keep working on their devices. The mutex is not recursive and
// is held while the list is cleared, so a backend's destructor must not call back into the
// registry.
void unregisterAllBackends()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.backends.clear();
    r.supervision = {};
}

// Returns a copy, so callers can run slow backend methods without the lock, and a backend
// unregistered meanwhile lives until the copy is gone.
std::vector<std::shared_ptr<Backend>> registeredBackends()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.backends;
}

// Fills in the description alone: serial and bus path stay empty and canOpen stays true. A backend
// with two devices of the same description has to override this and openInterface, which finds the
// device by that text.
std::vector<InterfaceInfo> Backend::interfaces()
{
    std::vector<InterfaceInfo> list;
    for (auto& description : descriptions()) {
        InterfaceInfo info;
        info.description = std::move(description);
        list.push_back(std::move(info));
    }
    return list;
}

std::unique_ptr<Device> Backend::openInterface(const InterfaceInfo& info, std::string& why)
{
    return open(info.description, why);
}

std::vector<InterfaceInfo> listInterfaces()
{
    std::vector<InterfaceInfo> all;
    for (const auto& backend : registeredBackends())
        for (auto& info : backend->interfaces()) all.push_back(std::move(info));
    return all;
}

Status listDevices(const Selection& selection, std::uint32_t index, char* description, std::uint32_t flags)
{
    if (!description) return IO_ERROR;
    // Emptied before the other checks, so each failure below leaves an empty string behind.
    description[0] = '\0';
    // Both flags are required together (0x40000002); either one alone is refused.
    if ((flags & LIST_BY_INDEX) == 0 || (flags & OPEN_BY_DESCRIPTION) == 0) return IO_ERROR;
    std::string why;
    const auto listed = selection.candidates(why);
    if (index >= listed.size()) return DEVICE_NOT_FOUND;
    const std::string name = listedDescription(listed[index].info.description);
    std::memcpy(description, name.data(), name.size());
    description[name.size()] = '\0';
    return OK;
}

Status listDevices(std::uint32_t index, char* description, std::uint32_t flags)
{
    return listDevices(Selection{}, index, description, flags);
}

Handle createFile(const Selection& selection, const char* name, std::uint32_t access, std::uint32_t /*shareMode*/,
                  void* /*security*/, std::uint32_t creation, std::uint32_t flagsAndAttributes, void* /*templateFile*/)
{
    lastOpenWhy.clear();
    // A null or empty name skips the mode check and goes straight to openSelected. For a real
    // name, one of GENERIC_READ and GENERIC_WRITE is enough.
    if (name && name[0] != '\0' && ((flagsAndAttributes & OPEN_BY_DESCRIPTION) == 0 || creation != OPEN_EXISTING ||
                                     (access & (GENERIC_READ | GENERIC_WRITE)) == 0)) {
        lastOpenWhy = "unsupported open mode";
        return INVALID_HANDLE_VALUE;
    }
    return openSelected(selection, name);
}

Handle createFile(const char* name, std::uint32_t access, std::uint32_t shareMode, void* security,
                  std::uint32_t creation, std::uint32_t flagsAndAttributes, void* templateFile)
{
    return createFile(Selection{}, name, access, shareMode, security, creation, flagsAndAttributes, templateFile);
}

void setLastOpenError(std::string why) { lastOpenWhy = std::move(why); }

SupervisedDevice::Timing currentSupervisionTiming() { return supervisionTiming(); }

// An unknown handle gives false before the tap is handed over; the caller's pointer is then simply
// released.
bool setFrameTap(Handle h, std::shared_ptr<const FrameTap> tap, bool takesFrames)
{
    auto d = lookup(h);
    return d && d->setFrameTap(std::move(tap), takesFrames);
}

std::string lastOpenError() { return lastOpenWhy; }

bool closeHandle(Handle h)
{
    std::shared_ptr<Device> device;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.open.find(h);
        if (it == r.open.end()) return false;
        // Taken out of the table under the lock, so of two threads closing the same handle one
        // gets the device and the other gets false.
        device = std::move(it->second);
        r.open.erase(it);
    }
    // Runs without the registry lock, so a slow close does not hold up calls on other handles.
    // Calls already under way hold their own reference, and the last one to let go destroys the
    // device.
    device->close();
    return true;
}

bool getCommState(Handle h, DCB* dcb)
{
    auto d = lookup(h);
    return d && dcb && d->getCommState(*dcb);
}

bool setCommState(Handle h, const DCB* dcb)
{
    auto d = lookup(h);
    return d && dcb && d->setCommState(*dcb);
}

bool purgeComm(Handle h, std::uint32_t mask)
{
    auto d = lookup(h);
    return d && d->purgeComm(mask);
}

bool escapeCommFunction(Handle h, std::uint32_t function)
{
    auto d = lookup(h);
    return d && d->escapeCommFunction(function);
}

bool setCommTimeouts(Handle h, const COMMTIMEOUTS* timeouts)
{
    auto d = lookup(h);
    return d && timeouts && d->setCommTimeouts(*timeouts);
}

bool setCommMask(Handle h, std::uint32_t mask)
{
    auto d = lookup(h);
    return d && d->setCommMask(mask);
}

bool waitCommEvent(Handle h, std::uint32_t* event, void* /*overlapped*/)
{
    auto d = lookup(h);
    std::uint32_t e = 0;
    const bool ok = d && d->waitCommEvent(e);
    // On failure the caller sees 0, even if the device had set some bits before it failed.
    if (event) *event = ok ? e : 0;
    return ok;
}

bool clearCommError(Handle h, std::uint32_t* errors, COMSTAT* stat)
{
    auto d = lookup(h);
    std::uint32_t e = 0;
    const bool ok = d && d->clearCommError(e, stat);
    if (errors) *errors = ok ? e : 0;
    return ok;
}

Status getQueueStatus(Handle h, std::uint32_t* count)
{
    // The handle is checked before the pointer: a closed handle with a null count gives
    // INVALID_HANDLE, not IO_ERROR.
    auto d = lookup(h);
    if (!d) return INVALID_HANDLE;
    if (!count) return IO_ERROR;
    return d->getQueueStatus(*count);
}

bool readFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, void* /*overlapped*/)
{
    std::uint32_t got = 0;
    auto d = lookup(h);
    const bool ok = d && buffer && d->readFile(buffer, toRead, got);
    // Unlike the event and error words above, the count is passed on as the device left it even
    // when the read fails; it is 0 for an unknown handle or a null buffer.
    if (read) *read = got;
    return ok;
}

void setSupervisionTiming(std::chrono::milliseconds tick, int ticksBeforeLookingAgain)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.supervision = SupervisedDevice::Timing{tick, ticksBeforeLookingAgain};
}

bool interfaceGone(Handle h)
{
    auto d = lookup(h);
    return d && d->gone();
}

bool getLineCounters(Handle h, LineCounters* counters)
{
    auto d = lookup(h);
    LineCounters c;
    const bool ok = d && counters && d->lineCounters(c);
    // Written on failure too, so an unknown handle gives zeros rather than leaving old counts in
    // place.
    if (counters) *counters = c;
    return ok;
}

}  // namespace d2xx
