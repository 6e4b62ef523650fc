/*
 * Reads the facts a replay needs out of raw descriptor bytes, and writes such bytes from libusb's
 * parsed structures. The parsers check size and type at the front before reading fixed offsets;
 * the configuration parser then walks the chain of descriptors by their own length bytes. The
 * writers put the fields out one at a time, 16-bit values low byte first, which is the order
 * word() reads, so their output can go through the parsers again.
 */
#include "usb_descriptors.h"

#include <libusb-1.0/libusb.h>

namespace d2xx::capture {

namespace {

constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;
constexpr std::uint8_t kBulk = 2;

// Low byte first: 0x03 0x04 gives 0x0403. The caller must have checked that at + 1 lies inside the
// bytes.
std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void putWord(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Holds the descriptors libusb does not parse, such as class-specific ones; they belong right
// behind the descriptor they follow.
void putExtra(std::vector<std::uint8_t>& out, const unsigned char* extra, int length)
{
    if (extra && length > 0) out.insert(out.end(), extra, extra + length);
}

}  // namespace

std::optional<DeviceDescriptor> parseDeviceDescriptor(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 18 || bytes[1] != kDeviceDescriptorType) return std::nullopt;
    return DeviceDescriptor{word(bytes, 8), word(bytes, 10), bytes[4]};
}

std::optional<ConfigSummary> parseConfigDescriptor(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 9 || bytes[1] != kConfigDescriptorType) return std::nullopt;
    ConfigSummary summary;
    std::size_t at = 0;
    // The configuration descriptor is itself the first step of the walk and matches neither test.
    // The walk goes on after an endpoint is found, since a CDC interface may come later.
    while (at + 2 <= bytes.size()) {
        const std::size_t length = bytes[at];
        // A length of 0 would never advance, and one past the end would read outside the bytes.
        // What was found before that point is still returned.
        if (length < 2 || at + length > bytes.size()) break;  // a broken descriptor ends the walk
        const std::uint8_t type = bytes[at + 1];
        if (type == kInterfaceType && length >= 9 && (bytes[at + 5] == kCdcClass || bytes[at + 5] == kCdcDataClass))
            summary.cdc = true;
        // Bit 0x80 marks an IN endpoint, so a stored address is never 0 and the first match is the
        // one kept.
        if (type == kEndpointType && length >= 7 && (bytes[at + 2] & 0x80) && (bytes[at + 3] & 3) == kBulk &&
            summary.bulkInEndpoint == 0) {
            summary.bulkInEndpoint = bytes[at + 2];
            // Bits above the low 11 are not part of the size: 0x1400 gives 1024.
            summary.bulkInPacketSize = word(bytes, at + 4) & 0x7FF;
        }
        at += length;
    }
    return summary;
}

std::vector<std::uint8_t> deviceDescriptorBytes(libusb_device* device)
{
    libusb_device_descriptor d{};
    if (!device || libusb_get_device_descriptor(device, &d) != 0) return {};
    std::vector<std::uint8_t> out{d.bLength, d.bDescriptorType};
    putWord(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    putWord(out, d.idVendor);
    putWord(out, d.idProduct);
    putWord(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

std::vector<std::uint8_t> configDescriptorBytes(libusb_device* device)
{
    libusb_config_descriptor* c = nullptr;
    if (!device || libusb_get_active_config_descriptor(device, &c) != 0 || !c) return {};
    // The two zeros hold the place of the total length, known only once everything is written: a
    // 9-byte header, one 9-byte interface and two 7-byte endpoints make 32, stored as 0x20 0x00.
    std::vector<std::uint8_t> out{c->bLength, c->bDescriptorType, 0, 0, c->bNumInterfaces, c->bConfigurationValue,
                                  c->iConfiguration, c->bmAttributes, c->MaxPower};
    putExtra(out, c->extra, c->extra_length);
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        const libusb_interface& interface = c->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& s = interface.altsetting[a];
            out.insert(out.end(), {s.bLength, s.bDescriptorType, s.bInterfaceNumber, s.bAlternateSetting,
                                   s.bNumEndpoints, s.bInterfaceClass, s.bInterfaceSubClass, s.bInterfaceProtocol,
                                   s.iInterface});
            putExtra(out, s.extra, s.extra_length);
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = s.endpoint[e];
                out.insert(out.end(), {ep.bLength, ep.bDescriptorType, ep.bEndpointAddress, ep.bmAttributes});
                putWord(out, ep.wMaxPacketSize);
                out.push_back(ep.bInterval);
                // Audio endpoints are 9 bytes long; others 7.
                for (int pad = 7; pad < ep.bLength; ++pad) out.push_back(0);
                putExtra(out, ep.extra, ep.extra_length);
            }
        }
    }
    // The interfaces, endpoints and extra bytes above all belong to c, so it is freed only after
    // the last copy.
    libusb_free_config_descriptor(c);
    const auto total = static_cast<std::uint16_t>(out.size());
    out[2] = static_cast<std::uint8_t>(total);
    out[3] = static_cast<std::uint8_t>(total >> 8);
    return out;
}

}  // namespace d2xx::capture
