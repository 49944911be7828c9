#pragma once

// The calls of the storage lifecycle jobs into other subsystems (cloud reports, the optional
// IPFS/CBS/CYFS services, mining-pool removal, app registration with the storage daemon). The
// App fills each member with the subsystem's function. An unset member does nothing, except
// that an unset update_app_conf counts as registered and an unset delete_miner fails (a share
// is never taken as returned without asking its pool).

#include <functional>
#include <string>
#include <string_view>
#include <utility>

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
  // Removes the optional services; their outcome is not checked.
  std::function<void()> uninstall_ipfs;
  std::function<void()> uninstall_cbs;
  std::function<void()> uninstall_cyfs;
  // Sets CYFS up afresh after its removal.
  std::function<void()> init_cyfs;
  // Registers an app with the storage daemon (`user` and `password` empty for apps without
  // credentials); false when it could not be registered.
  std::function<bool(std::string_view app, std::string_view user, std::string_view password,
                     std::string_view address)>
      update_app_conf;
  // The device's qBittorrent web user and password, registered with the storage daemon.
  std::function<std::pair<std::string, std::string>()> qbittorrent_login;
};

}  // namespace keelbox::storage
