/*
 * Turns a user's selector, or the lack of one, into a Candidate: an interface record paired with
 * the backend that can open it. A lookup asks the registered backends afresh and keeps no listing,
 * so its answer follows what is plugged in at that moment. resolve goes by the selector's kind,
 * while resolveAfterLoss holds a tty: selection to what was taken first. openSelected filters the
 * candidates by description, opens the first that works and gives its supervisor a resolver for
 * later losses.
 */
#include "selection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <filesystem>

#include "interface_selector.h"

namespace d2xx {
namespace {

// Every interface the backends list, with the backend that lists it;
// without a selection only those of backends taken without one.
struct Listing {
    std::vector<InterfaceInfo> infos;
    // Runs parallel to infos: owners[i] is the backend that listed infos[i], so both must grow
    // together.
    std::vector<std::shared_ptr<Backend>> owners;
};

Listing listWithOwners(bool defaultOnly)
{
    Listing all;
    for (const auto& backend : registeredBackends()) {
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
    // Compares resolved paths, so a /dev/serial/by-id link to ../../ttyUSB0 finds the interface
    // whose node is /dev/ttyUSB0.
    const auto found = matchingInterfaces(ttySelector(real), all.infos);
    if (!found.empty()) return Candidate{all.owners[found.front()], all.infos[found.front()]};
    for (const auto& backend : registeredBackends())
        if (auto info = backend->interfaceAtPath(real)) return Candidate{backend, std::move(*info)};
    error = "not a serial device (" + std::string(real) + ")";
    return std::nullopt;
}

// The capture replay:REQUEST names, from the backend that plays captures.
std::optional<Candidate> resolveReplay(const std::string& request, std::string& error)
{
    // A backend answers in three ways: an interface ends the search, a reason in why is a refusal
    // and ends it too, and neither means that the next backend is asked.
    for (const auto& backend : registeredBackends()) {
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

// "serial A50285BI, path 1-1.4", for messages.
std::string usbIdentity(const InterfaceInfo& info)
{
    std::string text;
    if (!info.serial.empty()) text = "serial " + info.serial;
    if (!info.busPath.empty()) text += (text.empty() ? "" : ", ") + std::string("path ") + info.busPath;
    return text.empty() ? std::string("no USB identity") : text;
}

}  // namespace

TtyStanding ttyStanding(const std::string& path)
{
    // Judged by the spelling alone, since resolving the link would lose the by-path name.
    // /dev/serial/by-path/x has the parent by-path and the grandparent serial, so it is a Socket;
    // /dev/ttyUSB0 is an Adapter.
    const std::filesystem::path p(path);
    const auto folder = p.parent_path();
    if (folder.filename() == "by-path" && folder.parent_path().filename() == "serial") return TtyStanding::Socket;
    return TtyStanding::Adapter;
}

bool sameInterface(const InterfaceInfo& taken, const InterfaceInfo& now, TtyStanding standing)
{
    if (!hasUsbIdentity(taken)) return false;
    // Example: taken has serial A1 on path 1-1.4, now has serial A1 on path 1-2. As an Adapter it
    // is the same, as a Socket it is not. Without the test for emptiness, two unknown paths would
    // compare equal.
    if (standing == TtyStanding::Socket || taken.serial.empty())
        return !taken.busPath.empty() && now.busPath == taken.busPath;
    return now.serial == taken.serial;
}

std::optional<Selection> Selection::parse(const std::string& selector, std::string& error)
{
    const auto parsed = parseSelector(selector, error);
    if (!parsed) return std::nullopt;
    if (parsed->kind == Selector::Kind::Tty) {
        // A path that is there but is no serial device is a mistake, not an
        // interface to wait for.
        char real[PATH_MAX];
        if (realpath(parsed->value.c_str(), real)) {
            std::string why;
            if (!resolveTty(parsed->value, listWithOwners(false), why)) {
                error = why;
                return std::nullopt;
            }
        }
    }
    if (parsed->kind == Selector::Kind::Replay) {
        // A capture that cannot be played is a mistake now, not an
        // interface to wait for.
        std::string why;
        if (!resolveReplay(parsed->value, why)) {
            error = why;
            return std::nullopt;
        }
    }
    Selection selection;
    selection.selector_ = selector;
    return selection;
}

std::string Selection::name() const { return selector_ ? *selector_ : std::string("an FTDI interface"); }

std::optional<Candidate> Selection::resolve(std::string& why) const
{
    if (!selector_) {
        const Listing all = listWithOwners(true);
        if (all.infos.empty()) {
            why = "no DMX interface is plugged in (without --device only FTDI dongles are taken; name a serial "
                  "port with --device tty:PATH)";
            return std::nullopt;
        }
        return Candidate{all.owners.front(), all.infos.front()};
    }
    const auto parsed = parseSelector(*selector_, why);
    if (!parsed) return std::nullopt;
    // Comes before the listing because captures are never listed, so chooseInterface could not
    // find one.
    if (parsed->kind == Selector::Kind::Replay) return resolveReplay(parsed->value, why);
    const Listing all = listWithOwners(false);
    if (parsed->kind == Selector::Kind::Tty) return resolveTty(parsed->value, all, why);
    const auto index = chooseInterface(*selector_, all.infos, why);
    if (!index) return std::nullopt;
    return Candidate{all.owners[*index], all.infos[*index]};
}

std::optional<Candidate> Selection::resolveAfterLoss(const InterfaceInfo& taken, std::string& why) const
{
    std::string error;
    const auto parsed = selector_ ? parseSelector(*selector_, error) : std::nullopt;
    // Only a tty: selection is compared with taken; the others and the default rule are looked up
    // as at first. resolve parses again and reports any error itself.
    if (!parsed || parsed->kind != Selector::Kind::Tty) return resolve(why);
    const std::string& path = parsed->value;
    const TtyStanding standing = ttyStanding(path);
    const std::string wanted = standing == TtyStanding::Socket
                                   ? "the socket " + path + " names (path " + taken.busPath + ")"
                                   : "the adapter " + path + " named (" + usbIdentity(taken) + ")";
    if (!hasUsbIdentity(taken)) {
        why = path + " had no USB identity to know it by";
        return std::nullopt;
    }
    // First what the path names now, then every port listed under any name.
    const Listing all = listWithOwners(false);
    std::string atWhy;
    // atWhy goes unused: a path that has vanished is normal after a re-plug, and the search below
    // may still succeed.
    auto atPath = resolveTty(path, all, atWhy);
    if (atPath && sameInterface(taken, atPath->info, standing)) return atPath;
    // Example: the adapter with serial A1 was /dev/ttyUSB0 and comes back as /dev/ttyUSB1. The old
    // path no longer leads to it, but this loop finds A1 under its new node. Entries without a
    // node are no serial ports and are skipped.
    for (std::size_t i = 0; i < all.infos.size(); ++i)
        if (!all.infos[i].node.empty() && sameInterface(taken, all.infos[i], standing))
            return Candidate{all.owners[i], all.infos[i]};
    why = wanted + " is not plugged in";
    if (atPath)
        why += "; " + path + " is now another adapter (" + usbIdentity(atPath->info) + "), which is left alone";
    return std::nullopt;
}

std::vector<Candidate> Selection::candidates(std::string& why) const
{
    std::vector<Candidate> list;
    if (selector_) {
        if (auto chosen = resolve(why)) list.push_back(std::move(*chosen));
        return list;
    }
    Listing all = listWithOwners(true);
    // Called for its message alone: resolve lists again and, if there is still nothing, writes the
    // reason into why.
    if (all.infos.empty()) resolve(why);
    for (std::size_t i = 0; i < all.infos.size(); ++i) list.push_back(Candidate{all.owners[i], std::move(all.infos[i])});
    return list;
}

std::vector<InterfaceInfo> Selection::probe(bool probeAll, std::string* error) const
{
    std::vector<InterfaceInfo> all;
    if (selector_) {
        std::string why;
        if (auto chosen = resolve(why)) {
            if (!chosen->info.replay.empty()) {
                if (error)
                    *error = "replay:" + chosen->info.replay + " is a capture, not a device: --list-devices lists devices";
                return all;
            }
            chosen->backend->probe(chosen->info);
            all.push_back(std::move(chosen->info));
        } else if (error) {
            *error = why;
        }
        return all;
    }
    // Unlike the default rule, this covers the backends that need a selection too, so the user
    // sees what --device could name.
    for (const auto& backend : registeredBackends())
        for (auto& info : backend->interfaces()) {
            if (probeAll) backend->probe(info);
            all.push_back(std::move(info));
        }
    return all;
}

Handle openSelected(const Selection& selection, const char* name)
{
    std::string why = "no device listed";
    if (!name || name[0] == '\0') {
        // Device 0 was empty: say why the selection names nothing.
        selection.resolve(why);
        setLastOpenError(why);
        return INVALID_HANDLE_VALUE;
    }
    // strnlen stops at DESCRIPTION_SIZE, so a name that fills its buffer without a terminator is
    // not read past it. The cut then gives the form shown in the device list.
    const std::string description = listedDescription(std::string(name, strnlen(name, DESCRIPTION_SIZE)));
    why = "no device with description \"" + description + "\"";
    std::string listWhy;
    std::vector<Candidate> candidates = selection.candidates(listWhy);
    if (selection.selector() && candidates.empty()) why = listWhy;
    // Only the selected interface (or, by the default rule, one listed with
    // that description) may be touched.
    for (auto& chosen : candidates) {
        // Both sides are cut to the same length; otherwise an overlong description could never
        // match the name from the list.
        if (listedDescription(chosen.info.description) != description) {
            if (selection.selector()) why = "no device with description \"" + description + "\" is selected";
            continue;
        }
        auto device = chosen.backend->openInterface(chosen.info, selection.openOptions(), why);
        // Another candidate with the same description is still tried, so one busy dongle does not
        // hide its twin.
        if (!device) continue;
        // After a loss the selection names what this interface was: a tty:
        // path never hands the handle another adapter that got its name.
        Resolver again = [selection, taken = chosen.info](std::string& error) {
            return selection.resolveAfterLoss(taken, error);
        };
        // The resolver copied chosen.info into taken before it is moved from here; in the other
        // order later comparisons would use an emptied record.
        return addOpenHandle(SupervisedDevice::start(std::move(device), std::move(chosen.info), selection.name(),
                                                     std::move(again), currentSupervisionTiming(),
                                                     selection.openOptions()));
    }
    setLastOpenError(why);
    return INVALID_HANDLE_VALUE;
}

}  // namespace d2xx
