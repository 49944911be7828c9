#pragma once

// The device's product type and the order id written at manufacture.

#include <array>
#include <string>
#include <string_view>

#include "core/paths.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::device {

// The two models; the id rules refer to them by index.
inline constexpr std::array<std::string_view, 2> kCrestProduct = {"crestio", "crest"};
inline constexpr std::string_view kTypeCrestio = kCrestProduct[0];
inline constexpr std::string_view kTypeCrest = kCrestProduct[1];
// A brand device that is neither model: it has an order-id file.
inline constexpr std::string_view kTypeTessel = "tessel";

// The product type: "tessel" when pathConfig.deviceType is empty or names a file that holds a
// non-blank line; otherwise (no such file, or only blank lines) deploy.device_type, or "crest"
// when that is empty.
std::string GetDeviceType(const proto::ZConfig& zconfig, const core::Paths& paths);

// The content of the file named by pathConfig.deviceType without its line breaks; empty when
// it cannot be read.
std::string GetOrderId(const proto::ZConfig& zconfig, const core::Paths& paths);

// True when the file can be read and none of its lines holds anything but white space. A file
// that cannot be opened or read, or that has a line of 64 KiB or more, is not empty.
bool IsFileEmpty(const std::string& path);

}  // namespace keelbox::device
