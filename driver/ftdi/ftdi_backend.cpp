/*
 * Finds FTDI chips on the USB bus and turns one of them into a running Device, picked by
 * description or by bus path. Each call makes its own libftdi context and enumerates afresh, so an
 * open never relies on an earlier listing. An open passes the chosen chip through openChip and
 * then startDevice, which takes over the context and starts the reads. Failures come back as a
 * null Device with the reason in `why`, or, from a probe, in the interface record itself.
 */
#include "ftdi_backend.h"

#include "ftdi_device.h"

namespace d2xx {

using ftdi::DeviceListPtr;
using ftdi::FtdiContextPtr;

// --- Listing and opening ------------------------------------------------------------

FtdiBackend::FtdiBackend() = default;
FtdiBackend::~FtdiBackend() = default;

std::vector<FtdiDeviceInfo> FtdiBackend::list(std::string* error)
{
    std::vector<FtdiDeviceInfo> infos;
    FtdiContextPtr f = ftdi::newFtdiContext();
    if (!f) {
        if (error) *error = "libftdi could not start (libusb_init failed)";
        return infos;
    }
    DeviceListPtr devices;
    for (auto& item : ftdi::enumerate(f.get(), devices, error)) infos.push_back(std::move(item.info));
    return infos;
}

std::vector<std::string> FtdiBackend::descriptions()
{
    std::vector<std::string> names;
    // Without an error string, a failed listing looks the same here as no devices: an empty
    // vector.
    for (auto& info : list()) names.push_back(std::move(info.description));
    return names;
}

std::unique_ptr<Device> FtdiBackend::open(const std::string& description, std::string& why)
{
    FtdiContextPtr f = newFtdiDeviceContext(why);
    if (!f) return nullptr;
    DeviceListPtr devices;
    std::string listError;
    const auto listed = ftdi::enumerate(f.get(), devices, &listError);
    std::string firstWhy;
    // Descriptions need not be unique. With two dongles of the same name and the first one busy,
    // its reason is kept in firstWhy and the second is tried on the same context, which openChip
    // leaves closed when it fails.
    for (const auto& item : listed) {
        if (item.info.description != description) continue;
        std::string chipWhy;
        if (!openChip(f.get(), item, chipWhy)) {
            if (firstWhy.empty()) firstWhy = chipWhy;
            continue;
        }
        devices.reset();  // the open handle keeps its own reference to the device
        // The context moves into the device, so the loop cannot go on to another item after this;
        // item.info is still held by `listed`.
        return startDevice(std::move(f), item.info, why);
    }
    // The most specific reason wins: a matching chip that would not open, then a failed listing,
    // then no match.
    why = !firstWhy.empty() ? firstWhy
          : !listError.empty() ? listError
                               : "no FTDI device with description \"" + description + "\"";
    return nullptr;
}

std::vector<InterfaceInfo> FtdiBackend::interfaces()
{
    std::vector<InterfaceInfo> list;
    // Qualified because the local `list` hides the member function.
    for (const auto& device : FtdiBackend::list()) {
        InterfaceInfo info;
        info.description = device.description;
        info.serial = device.serial;
        info.busPath = device.location();
        info.kind = "ftdi";
        info.canOpen = ftdi::checkOpenable(device, info.whyNot);
        list.push_back(std::move(info));
    }
    return list;
}

std::unique_ptr<Device> FtdiBackend::openInterface(const InterfaceInfo& wanted, std::string& why)
{
    return openInterface(wanted, OpenOptions{}, why);
}

std::unique_ptr<Device> FtdiBackend::openInterface(const InterfaceInfo& wanted, const OpenOptions& options,
                                                   std::string& why)
{
    FtdiContextPtr f = newFtdiDeviceContext(why);
    if (!f) return nullptr;
    DeviceListPtr devices;
    std::string listError;
    const auto listed = ftdi::enumerate(f.get(), devices, &listError);
    for (const auto& item : listed) {
        // An empty bus path matches nothing, so it ends in the "is gone" message instead of
        // opening some other chip.
        if (wanted.busPath.empty() || item.info.location() != wanted.busPath) continue;
        if (!openChip(f.get(), item, why)) return nullptr;
        devices.reset();  // the open handle keeps its own reference to the device
        return startDevice(std::move(f), item.info, why, true, options.recorder);
    }
    why = !listError.empty() ? listError : "\"" + wanted.description + "\" at " + wanted.busPath + " is gone";
    return nullptr;
}

void FtdiBackend::probe(InterfaceInfo& wanted)
{
    if (wanted.busPath.empty()) return;
    std::string why;
    FtdiContextPtr f = newFtdiDeviceContext(why);
    if (!f) return;
    DeviceListPtr devices;
    const auto listed = ftdi::enumerate(f.get(), devices, nullptr);
    for (const auto& item : listed) {
        if (item.info.location() != wanted.busPath) continue;
        if (!mayBeProWidget(item.info)) return;  // read raw, never probed: "ftdi" it stays
        if (!openChip(f.get(), item, why)) {
            wanted.canOpen = false;
            wanted.whyNot = why;
            return;
        }
        devices.reset();
        // With startWidget false the widget is asked what it is but not told to send DMX.
        auto device = startDevice(std::move(f), item.info, why, false);
        if (!device) {
            wanted.canOpen = false;
            wanted.whyNot = why;
            return;
        }
        if (const auto widget = device->widget()) wanted.kind = widget->describe();
        device->close();  // the interface released, ftdi_sio bound again
        return;
    }
}

void registerFtdiBackend() { registerBackend(std::make_shared<FtdiBackend>()); }

}  // namespace d2xx
