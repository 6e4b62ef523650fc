// The USB descriptors a capture may hold (the device's and its
// configuration's, as the host read them at enumeration) and what a replay
// needs from them: vendor and product, whether the device is CDC-ACM, and
// the bulk-IN endpoint with its packet size. Both ways: read from the bytes
// of a capture (outside input: every length checked against the bytes
// there), and written from what libusb knows of an open device, for a
// recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct libusb_device;

namespace d2xx::capture {

inline constexpr std::uint8_t kDeviceDescriptorType = 1;
inline constexpr std::uint8_t kConfigDescriptorType = 2;
inline constexpr std::uint8_t kGetDescriptor = 6;
inline constexpr std::uint8_t kCdcClass = 0x02;      // communications (device or interface)
inline constexpr std::uint8_t kCdcDataClass = 0x0A;  // CDC data interface
inline constexpr std::uint16_t kFtdiVendor = 0x0403;

struct DeviceDescriptor {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t deviceClass = 0;
};

struct ConfigSummary {
    bool cdc = false;                 // an interface of class CDC or CDC data
    std::uint8_t bulkInEndpoint = 0;  // the first bulk-IN endpoint (0: none)
    std::size_t bulkInPacketSize = 0;
};

std::optional<DeviceDescriptor> parseDeviceDescriptor(std::span<const std::uint8_t> bytes);
std::optional<ConfigSummary> parseConfigDescriptor(std::span<const std::uint8_t> bytes);

// The device and active configuration descriptors of `device`, as the
// device sent them (from what libusb has read; nothing is sent to the
// device). Empty when libusb has none.
std::vector<std::uint8_t> deviceDescriptorBytes(libusb_device* device);
std::vector<std::uint8_t> configDescriptorBytes(libusb_device* device);

}  // namespace d2xx::capture
