#pragma once

// The timeout sweep: storage-stack and app records left in a transitional state for too long
// are failed and their newest task is finished (result left as it is); mining-pool joins and
// removals, app starts and stops and Wi-Fi changes whose task was taken up ("process") and
// never ended are failed as their jobs fail them. One pass (SweepTimedOutWork) runs once at
// start-up and every 15 minutes.

#include <chrono>
#include <optional>

#include "core/clock.h"
#include "core/platform.h"
#include "db/db.h"

namespace keelbox::device {
struct WifiDeps;
}

namespace keelbox::storage {

// The platform (the runner stops the scripts of timed-out work; the clock gives the cut-off
// and the 5-second waits, scaled), the database, and the Wi-Fi side (a cut-off Wi-Fi change
// goes back to the access point).
struct SweepDeps : core::Platform {
  db::Db& db;
  const device::WifiDeps& wifi;
};

// What one pass counts as timed out.
struct SweepWindow {
  // Minutes a record may stay transitional; 0 (once at start-up) counts every transitional
  // record as timed out, since its work died with the previous run of the daemon.
  int threshold_minutes = 0;
  // Now minus the threshold, taken once at the start of the pass.
  core::Clock::SystemTime cutoff;
  // When this process started; only counts with threshold 0 (see UpdateSvcFailed).
  std::optional<core::Clock::SystemTime> process_start;

  bool TimedOut(db::TimePoint updated_at) const {
    return threshold_minutes <= 0 || updated_at < cutoff;
  }
  // Whether a task written (or taken up) at `t` is work of this process, requested or begun
  // since it started: the start-up pass leaves such work alone. Stored times keep at least
  // whole milliseconds, so the start is rounded down to one before comparing.
  bool ThisRunsOwn(db::TimePoint t) const {
    return process_start && threshold_minutes <= 0 &&
           t >= std::chrono::floor<std::chrono::milliseconds>(*process_start);
  }
};

// The storage-stack records ("svc_state" initializing, upgrading or resetting; "cyfs_state"
// initializing): the installer or reset script still working on a record is stopped first,
// then the record is failed and the newest "svc" (or "cyfs") deployment task finished; a reset
// finishes the newest reset task instead, and a reset whose task the reset loop has not taken
// up yet is left to it.
//
// The start-up bootstrap runs just before the start-up pass and may already have written this
// run's first deployment request; a storage-stack record whose newest deployment task was
// written at or after `process_start` is left alone: it is this run's own request, not left-over
// work. The periodic pass fails any stuck work.
void UpdateSvcFailed(const SweepDeps& deps, const SweepWindow& window);

// The app records (initializing, upgrading, uninstalling): failed ("upgrade_failed" after an
// upgrade) and the newest deployment task of the app finished.
void UpdateAppFailed(db::Db& db, const SweepWindow& window);

// The shares (and stakes) whose join task the join job took up and never ended: failed as the
// job fails a join (a stake change whose earlier stake is in service goes back to "finish"; the
// stake records of the request "failed", which the pending stake report then delivers), the
// task "finish"/"failed". The task's last update (when it was taken up) counts for the window;
// a task this process took up is left alone at start-up.
void EndCutOffJoins(db::Db& db, const SweepWindow& window);

// The pool removals whose task the removal job took up and never ended: the share
// "delete_failed" (still lent; the owner can ask again), the task "finish"/"failed". The window
// and this run's own work as for the joins.
void EndCutOffRemovals(db::Db& db, const SweepWindow& window);

// The app starts and stops whose task the operation job took up and never ended:
// "start_failed"/"stop_failed", the task "finish"/"failed". The app its own container operates
// is left alone. The window and this run's own work as for the joins.
void EndCutOffAppOperations(db::Db& db, const SweepWindow& window);

// The Wi-Fi change (or access-point restore) whose task the change task took up and never
// ended: back to the access point, "failed", the task "finish"/"failed"
// (device::FailCutOffWifiChange). The window and this run's own work as for the joins.
void EndCutOffWifiChange(const SweepDeps& deps, const SweepWindow& window);

// One pass: the line "Start to update task failed state", then the storage-stack records, the
// app records, the joins, the removals, the app operations and the Wi-Fi change, all against the
// cut-off now minus `threshold_minutes`. Pass the time this process started as `process_start` at
// start-up (threshold 0).
void SweepTimedOutWork(const SweepDeps& deps, int threshold_minutes,
                       std::optional<core::Clock::SystemTime> process_start = std::nullopt);

}  // namespace keelbox::storage
