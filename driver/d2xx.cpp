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

namespace d2xx {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Backend>> backends;
    std::map<Handle, std::shared_ptr<Device>> open;
    Handle nextHandle = 1;
    std::optional<std::string> selection;  // the selector given to selectInterface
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

struct Chosen {
    std::shared_ptr<Backend> backend;
    InterfaceInfo info;
};

// The serial device at `path`: the listed interface with that node once
// links are resolved, or else the one a backend finds there (a
// pseudo-terminal, a port the listing leaves out).
std::optional<Chosen> resolveTty(const std::string& path, const std::vector<InterfaceInfo>& all,
                                 const std::vector<std::shared_ptr<Backend>>& owners, std::string& error)
{
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    const auto found = matchingInterfaces(ttySelector(real), all);
    if (!found.empty()) return Chosen{owners[found.front()], all[found.front()]};
    for (const auto& backend : backendsSnapshot())
        if (auto info = backend->interfaceAtPath(real)) return Chosen{backend, std::move(*info)};
    error = "not a serial device (" + std::string(real) + ")";
    return std::nullopt;
}

// The one interface `selector` names now, or nullopt with `error`.
std::optional<Chosen> resolve(const std::string& selector, std::string& error)
{
    const auto parsed = parseSelector(selector, error);
    if (!parsed) return std::nullopt;
    std::vector<InterfaceInfo> all;
    std::vector<std::shared_ptr<Backend>> owners;
    for (const auto& backend : backendsSnapshot()) {
        for (auto& info : backend->interfaces()) {
            all.push_back(std::move(info));
            owners.push_back(backend);
        }
    }
    if (parsed->kind == Selector::Kind::Tty) return resolveTty(parsed->value, all, owners, error);
    const auto index = chooseInterface(selector, all, error);
    if (!index) return std::nullopt;
    return Chosen{owners[*index], all[*index]};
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

std::vector<InterfaceInfo> probeInterfaces()
{
    std::vector<InterfaceInfo> all;
    if (const auto selector = selectionSnapshot()) {
        std::string error;
        if (auto chosen = resolve(*selector, error)) {
            chosen->backend->probe(chosen->info);
            all.push_back(std::move(chosen->info));
        }
        return all;
    }
    for (const auto& backend : backendsSnapshot())
        for (auto& info : backend->interfaces()) {
            backend->probe(info);
            all.push_back(std::move(info));
        }
    return all;
}

bool selectInterface(const std::string& selector, std::string& error)
{
    if (!resolve(selector, error)) return false;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.selection = selector;
    return true;
}

Status listDevices(std::uint32_t index, char* description, std::uint32_t flags)
{
    if (!description) return IO_ERROR;
    description[0] = '\0';
    if ((flags & LIST_BY_INDEX) == 0 || (flags & OPEN_BY_DESCRIPTION) == 0) return IO_ERROR;

    if (const auto selector = selectionSnapshot()) {
        std::string error;
        const auto chosen = resolve(*selector, error);
        if (!chosen || index != 0) return DEVICE_NOT_FOUND;
        const std::size_t n = std::min(chosen->info.description.size(), DESCRIPTION_SIZE - 1);
        std::memcpy(description, chosen->info.description.data(), n);
        description[n] = '\0';
        return OK;
    }
    std::uint32_t i = 0;
    for (const auto& backend : backendsSnapshot()) {
        for (const auto& d : backend->descriptions()) {
            if (i++ != index) continue;
            const std::size_t n = std::min(d.size(), DESCRIPTION_SIZE - 1);
            std::memcpy(description, d.data(), n);
            description[n] = '\0';
            return OK;
        }
    }
    return DEVICE_NOT_FOUND;
}

Handle createFile(const char* name, std::uint32_t access, std::uint32_t /*shareMode*/,
                  void* /*security*/, std::uint32_t creation, std::uint32_t flagsAndAttributes,
                  void* /*templateFile*/)
{
    lastOpenWhy.clear();
    if (!name || name[0] == '\0') {
        lastOpenWhy = "no device listed";
        return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & OPEN_BY_DESCRIPTION) == 0 || creation != OPEN_EXISTING ||
        (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        lastOpenWhy = "unsupported open mode";
        return INVALID_HANDLE_VALUE;
    }
    const std::string description(name, strnlen(name, DESCRIPTION_SIZE));
    std::string why = "no device with description \"" + description + "\"";
    if (const auto selector = selectionSnapshot()) {
        // Only the selected interface may be touched.
        const auto chosen = resolve(*selector, why);
        if (chosen && chosen->info.description != description) {
            why = "no device with description \"" + description + "\" is selected";
        } else if (chosen) {
            if (auto device = chosen->backend->openInterface(chosen->info, why)) return addOpen(std::move(device));
        }
        lastOpenWhy = why;
        return INVALID_HANDLE_VALUE;
    }
    for (const auto& backend : backendsSnapshot()) {
        for (const auto& d : backend->descriptions()) {
            if (d != description) continue;
            auto device = backend->open(description, why);
            if (!device) continue;
            return addOpen(std::move(device));
        }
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

bool getLineCounters(Handle h, LineCounters* counters)
{
    auto d = lookup(h);
    LineCounters c;
    const bool ok = d && counters && d->lineCounters(c);
    if (counters) *counters = c;
    return ok;
}

}  // namespace d2xx
