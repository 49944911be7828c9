#pragma once

#include "core/platform.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::appliance {

// The box and the outside services that the installer and service operations act through: the
// platform (every path they touch, also inside a command text, goes through `paths`; the clock
// times the fixed waits and retry pauses; `env` holds the package-information and template
// server addresses) and the device configuration.
struct BoxContext : core::Platform {
  const proto::ZConfig& zconfig;
};

}  // namespace keelbox::appliance
