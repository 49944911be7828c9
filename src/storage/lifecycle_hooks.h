#pragma once

// The calls of the storage lifecycle jobs that cross upward, into the cloud report and mining.
// The App fills each member with the subsystem's function. An unset member does nothing, except
// that an unset delete_miner fails (a share is never taken as returned without asking its pool).

#include <functional>
#include <string_view>

#include "core/error.h"

namespace keelbox::storage {

struct LifecycleHooks {
  // Reports the device to the device cloud ("activation" after a deployment).
  std::function<void(std::string_view mode)> sync_tessel;
  // Reports one app row to the device cloud.
  std::function<void(std::string_view name, std::string_view version, std::string_view state,
                     std::string_view order_id)>
      sync_app_soft_data;
  // Takes the device's share back from a mining pool. An error fails the reset.
  std::function<Status(std::string_view pool_addr, std::string_view device_id,
                       std::string_view pool_name)>
      delete_miner;
};

}  // namespace keelbox::storage
