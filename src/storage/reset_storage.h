#pragma once

// The reset job of the storage stack: takes the newest "all_storage" "reset" task when it is
// "started", removes the optional services and the stack, takes the device's shares back from
// the mining pools and puts the service row back to "pending_init". Run every 30 seconds by its
// loop.
//
//   const storage::ResetDeps deps{box, db, hooks};  // kept
//   storage::ResetStorage(deps).Run();

#include "appliance/box_context.h"
#include "db/db.h"
#include "storage/lifecycle_hooks.h"

namespace keelbox::storage {

struct ResetDeps {
  appliance::BoxContext box;  // the stack's reset script, the order-id file, the wait after CYFS
  db::Db& db;
  LifecycleHooks hooks;
};

class ResetStorage {
 public:
  // `deps` must outlive the job; the loop keeps one set for every pass.
  explicit ResetStorage(const ResetDeps& deps) : deps_(deps) {}

  // One pass over the service rows. Failures are logged and end in the rows' state words.
  void Run();

 private:
  const ResetDeps& deps_;
};

}  // namespace keelbox::storage
