#include "d2xx.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "interface_selector.h"
#include "supervised_device.h"

namespace d2xx {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Backend>> backends;
    std::map<Handle, std::shared_ptr<Device>> open;
    Handle nextHandle = 1;
    std::optional<std::string> selection;  // the selector given to selectInterface
    SupervisedDevice::Timing supervision;
};

Registry& registry()
{
    static Registry r;
    return r;
}

thread_local std::string lastOpenWhy;

std::vector<std::shared_ptr<Backend>> backendsSnapshot()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.backends;
}

std::optional<std::string> selectionSnapshot()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.selection;
}

// Every interface the backends list, with the backend that lists it;
// without a selection only those of backends taken without one.
struct Listing {
    std::vector<InterfaceInfo> infos;
    std::vector<std::shared_ptr<Backend>> owners;
};

Listing listWithOwners(bool defaultOnly)
{
    Listing all;
    for (const auto& backend : backendsSnapshot()) {
        if (defaultOnly && !backend->takenWithoutSelection()) continue;
        for (auto& info : backend->interfaces()) {
            all.infos.push_back(std::move(info));
            all.owners.push_back(backend);
        }
    }
    return all;
}

// The serial device at `path`: the listed interface with that node once
// links are resolved, or else the one a backend finds there (a
// pseudo-terminal, a port the listing leaves out).
std::optional<Candidate> resolveTty(const std::string& path, const Listing& all, std::string& error)
{
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const auto found = matchingInterfaces(ttySelector(real), all.infos);
    if (!found.empty()) return Candidate{all.owners[found.front()], all.infos[found.front()]};
    for (const auto& backend : backendsSnapshot())
        if (auto info = backend->interfaceAtPath(real)) return Candidate{backend, std::move(*info)};
    error = "not a serial device (" + std::string(real) + ")";
    return std::nullopt;
}

// The capture replay:REQUEST names, from the backend that plays captures.
std::optional<Candidate> resolveReplay(const std::string& request, std::string& error)
{
    for (const auto& backend : backendsSnapshot()) {
        std::string why;
        if (auto info = backend->replayInterface(request, why)) return Candidate{backend, std::move(*info)};
        if (!why.empty()) {
            error = why;
            return std::nullopt;
        }
    }
    error = "this program plays no captures";
    return std::nullopt;
}

// The one interface the selection names now, or nullopt with `error`: the
// one lookup of the program, at Connect and at every recovery
// (supervised_device.h). Without a selection: the first interface of a
// backend taken without one.
std::optional<Candidate> resolve(const std::optional<std::string>& selector, std::string& error)
{
    if (!selector) {
        const Listing all = listWithOwners(true);
        if (all.infos.empty()) {
            error = "no DMX interface is plugged in (without --device only FTDI dongles are taken; name a serial "
                    "port with --device tty:PATH)";
            return std::nullopt;
        }
        return Candidate{all.owners.front(), all.infos.front()};
    }
    const auto parsed = parseSelector(*selector, error);
    if (!parsed) return std::nullopt;
    if (parsed->kind == Selector::Kind::Replay) return resolveReplay(parsed->value, error);
    const Listing all = listWithOwners(false);
    if (parsed->kind == Selector::Kind::Tty) return resolveTty(parsed->value, all, error);
    const auto index = chooseInterface(*selector, all.infos, error);
    if (!index) return std::nullopt;
    return Candidate{all.owners[*index], all.infos[*index]};
}

// The description as the device list gives it: at most DESCRIPTION_SIZE - 1
// characters.
std::string listedDescription(const std::string& description)
{
    return description.substr(0, DESCRIPTION_SIZE - 1);
}

SupervisedDevice::Timing supervisionTiming()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.supervision;
}

Handle addOpen(std::unique_ptr<Device> device)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Handle h = r.nextHandle++;
    if (r.nextHandle == INVALID_HANDLE_VALUE) r.nextHandle = 1;
    r.open.emplace(h, std::shared_ptr<Device>(std::move(device)));
    return h;
}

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

void unregisterAllBackends()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.backends.clear();
    r.selection.reset();
    r.supervision = {};
}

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
    for (const auto& backend : backendsSnapshot())
        for (auto& info : backend->interfaces()) all.push_back(std::move(info));
    return all;
}

std::vector<InterfaceInfo> probeInterfaces(bool probeAll, std::string* error)
{
    std::vector<InterfaceInfo> all;
    if (const auto selector = selectionSnapshot()) {
        std::string why;
        if (auto chosen = resolve(selector, why)) {
            if (!chosen->info.replay.empty()) {
                if (error) *error = "replay:" + chosen->info.replay + " is a capture, not a device: --list-devices lists devices";
                return all;
            }
            chosen->backend->probe(chosen->info);
            all.push_back(std::move(chosen->info));
        } else if (error) {
            *error = why;
        }
        return all;
    }
    for (const auto& backend : backendsSnapshot())
        for (auto& info : backend->interfaces()) {
            if (probeAll) backend->probe(info);
            all.push_back(std::move(info));
        }
    return all;
}

bool selectInterface(const std::string& selector, std::string& error)
{
    const auto parsed = parseSelector(selector, error);
    if (!parsed) return false;
    if (parsed->kind == Selector::Kind::Tty) {
        // A path that is there but is no serial device is a mistake, not an
        // interface to wait for.
        char real[PATH_MAX];
        if (realpath(parsed->value.c_str(), real)) {
            std::string why;
            if (!resolveTty(parsed->value, listWithOwners(false), why)) {
                error = why;
                return false;
            }
        }
    }
    if (parsed->kind == Selector::Kind::Replay) {
        // A capture that cannot be played is a mistake now, not an
        // interface to wait for.
        std::string why;
        if (!resolveReplay(parsed->value, why)) {
            error = why;
            return false;
        }
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.selection = selector;
    return true;
}

std::string selectionName()
{
    const auto selector = selectionSnapshot();
    return selector ? *selector : std::string("an FTDI interface");
}

Status listDevices(std::uint32_t index, char* description, std::uint32_t flags)
{
    if (!description) return IO_ERROR;
    description[0] = '\0';
    if ((flags & LIST_BY_INDEX) == 0 || (flags & OPEN_BY_DESCRIPTION) == 0) return IO_ERROR;

    std::string listed;
    if (const auto selector = selectionSnapshot()) {
        std::string error;
        const auto chosen = resolve(selector, error);
        if (!chosen || index != 0) return DEVICE_NOT_FOUND;
        listed = listedDescription(chosen->info.description);
    } else {
        const Listing all = listWithOwners(true);
        if (index >= all.infos.size()) return DEVICE_NOT_FOUND;
        listed = listedDescription(all.infos[index].description);
    }
    std::memcpy(description, listed.data(), listed.size());
    description[listed.size()] = '\0';
    return OK;
}

Handle createFile(const char* name, std::uint32_t access, std::uint32_t /*shareMode*/,
                  void* /*security*/, std::uint32_t creation, std::uint32_t flagsAndAttributes,
                  void* /*templateFile*/)
{
    lastOpenWhy.clear();
    if (!name || name[0] == '\0') {
        // Device 0 was empty: say why the selection names nothing.
        std::string why = "no device listed";
        resolve(selectionSnapshot(), why);
        lastOpenWhy = why;
        return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & OPEN_BY_DESCRIPTION) == 0 || creation != OPEN_EXISTING ||
        (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        lastOpenWhy = "unsupported open mode";
        return INVALID_HANDLE_VALUE;
    }
    const std::string description = listedDescription(std::string(name, strnlen(name, DESCRIPTION_SIZE)));
    const auto selector = selectionSnapshot();
    std::vector<Candidate> candidates;
    std::string why = "no device with description \"" + description + "\"";
    if (selector) {
        // Only the selected interface may be touched.
        if (auto chosen = resolve(selector, why)) {
            if (listedDescription(chosen->info.description) == description)
                candidates.push_back(std::move(*chosen));
            else
                why = "no device with description \"" + description + "\" is selected";
        }
    } else {
        Listing all = listWithOwners(true);
        for (std::size_t i = 0; i < all.infos.size(); ++i)
            if (listedDescription(all.infos[i].description) == description)
                candidates.push_back(Candidate{all.owners[i], std::move(all.infos[i])});
    }
    for (auto& chosen : candidates) {
        auto device = chosen.backend->openInterface(chosen.info, why);
        if (!device) continue;
        Resolver again = [selector](std::string& error) { return resolve(selector, error); };
        return addOpen(std::make_unique<SupervisedDevice>(std::move(device), std::move(chosen.info),
                                                          selectionName(), std::move(again), supervisionTiming()));
    }
    lastOpenWhy = why;
    return INVALID_HANDLE_VALUE;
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
        device = std::move(it->second);
        r.open.erase(it);
    }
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
    if (counters) *counters = c;
    return ok;
}

}  // namespace d2xx
