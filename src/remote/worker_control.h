#pragma once

// The worker's life around the queue: the after-task copy of a task's outcome into its row,
// the run that outlasts Redis outages, the search for the newest task, and the orderly stop.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "remote/redis_client.h"
#include "remote/task_queue.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::remote {

inline constexpr std::string_view kManualInterventionReason =
    "Task failed due to manual intervention";

// Copies the task's state from the result store into the task rows of its UUID.
void PostTaskHandler(TaskQueue& queue, db::Db& db, const std::string& uuid);

// The pauses before the worker connects again after a failure: the first, doubled after each
// failure in a row up to the last (scaled by the clock).
inline constexpr std::chrono::seconds kFirstReconnectPause{1};
inline constexpr std::chrono::seconds kLastReconnectPause{60};

// Runs the worker until Stop(). When Redis fails it (at the start, or a lost connection while
// it serves) the worker connects again after a pause, kFirstReconnectPause doubling up to
// kLastReconnectPause while the failures go on, and once it has connected the next failure
// starts again at the first pause. Each failure is logged with its pause ("... reconnecting in
// 4 s"), the recovery as "Worker reconnected to Redis". A Stop() during a pause ends it at once.
// Redis being away never ends the daemon: the rest of it goes on serving meanwhile.
void RunWorker(Worker& worker, core::Clock& clock);

// A plain client, pinged once; a failed ping is only logged.
std::unique_ptr<RedisClient> InitializeRedisClient(const RedisAddress& address);

// The UUID of the result-store record under `prefix` with the latest "CreatedAt" (the first one
// read wins a tie). Any record that does not decode fails the search.
Result<std::string> GetLastTaskUUID(RedisClient& redis, std::string_view prefix);

struct LastTask {
  bool running = false;  // its state is PENDING or STARTED
  std::string uuid;
};
// Whether the newest task under `prefix` is still waiting or running.
Result<LastTask> IsLastTaskRunning(TaskQueue* queue, std::string_view prefix);

// The orderly stop: the task the worker is running is marked failed (and its row told so),
// then the worker stops taking tasks. Tasks still queued stay for the next start.
void ShutdownWorker(TaskQueue* queue, Worker& worker, db::Db& db, core::Clock& clock);

}  // namespace keelbox::remote
