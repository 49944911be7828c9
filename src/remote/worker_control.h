#pragma once

// The worker's life around the queue: the after-task copy of a task's outcome into its row,
// the launch with retries, the search for the newest task, and the orderly stop.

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

// Launches the worker until it stops; up to three launches 2 seconds apart when it fails.
Status RunWorker(Worker& worker, core::Clock& clock);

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
