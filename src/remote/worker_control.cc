/*
 * Keeps the queue worker running through Redis outages, copies task outcomes from the result store
 * into the database, and winds the worker down. The result store is the source of a task's state,
 * and the row is written from what is read there. Shutdown depends on that order: the running task
 * is first marked failed in the store, then copied to its row, and the worker is stopped last.
 */
#include "remote/worker_control.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "db/db.h"
#include "db/entities.h"

namespace keelbox::remote {

void PostTaskHandler(TaskQueue& queue, db::Db& db, const std::string& uuid) {
  log::Info("Start to update task db");
  auto state = queue.GetState(uuid);
  // When the state cannot be read the row stays as it was; the failure is only logged, so the
  // caller does not learn of it.
  if (!state) {
    log::Errorf("Failed to get task state: %v", state.error());
    return;
  }
  db::TaskEntity update;
  update.status = std::string(MapStateWord(state->state));
  update.task_name = state->task_name;
  update.error = state->error;
  update.result_created_at = state->created_at;
  update.ttl = state->ttl;
  if (auto r = db.Updates(update, "uuid = ?", {uuid}); !r) {
    log::Errorf("Failed to update task status in database: %v", r.error());
  }
}

void RunWorker(Worker& worker, core::Clock& clock) {
  log::Info("Start to run worker...");
  std::chrono::seconds pause = kFirstReconnectPause;
  bool failing = false;
  while (!worker.Stopped()) {
    Status st = worker.Start();
    if (st) {
      if (failing) log::Info("Worker reconnected to Redis");
      failing = false;
      pause = kFirstReconnectPause;
      st = worker.Serve();
      if (st) return;  // stopped
    }
    // A stop that arrives while Start or Serve is failing ends the run here, before the failure is
    // logged as an outage.
    if (worker.Stopped()) return;
    failing = true;
    // The logged pause is the unscaled one; the wait itself uses the clock's scaled value.
    log::Errorf("Worker cannot use Redis: %v; reconnecting in %d s", st.error(), pause.count());
    if (!clock.WaitUntil(clock.SteadyNow() + clock.Scaled(pause), worker.StopToken())) return;
    // Failures in a row wait 1, 2, 4, 8, 16, 32 and then 60 s, since 64 is capped.
    pause = std::min(pause * 2, kLastReconnectPause);
  }
}

std::unique_ptr<RedisClient> InitializeRedisClient(const RedisAddress& address) {
  auto client = std::make_unique<RedisClient>(address);
  // The client is returned even when the ping fails, so the result is never null and callers must
  // check their own commands.
  if (auto st = client->Ping(); !st) log::Infof("Failed to connect to Redis: %v", st.error());
  return client;
}

Result<std::string> GetLastTaskUUID(RedisClient& redis, std::string_view prefix) {
  std::vector<std::string> keys;
  // SCAN starts at cursor "0" and is complete when the server hands "0" back. A page may be empty
  // before that, so the cursor ends the loop, not the key count. A key may also be listed twice,
  // which does no harm to a search for the maximum.
  std::string cursor = "0";
  // The prefix becomes part of a glob pattern, so characters such as * or ? in it would match as
  // wildcards.
  const std::string pattern = std::string(prefix) + "*";
  do {
    auto r = redis.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (!r) return std::unexpected(r.error());
    if (r->elements.size() != 2) return Fail(ErrorKind::kUnknown, "redis: malformed SCAN reply");
    cursor = r->elements[0].str;
    for (auto& k : r->elements[1].elements) keys.push_back(std::move(k.str));
  } while (cursor != "0");
  if (keys.empty()) return Fail(ErrorKind::kNotFound, "no tasks found in queue");

  std::string last_uuid;
  std::chrono::system_clock::time_point last_time{};
  bool any = false;
  for (const auto& key : keys) {
    auto value = redis.Command({"GET", key});
    if (!value) return std::unexpected(value.error());
    if (value->IsNil()) continue;  // expired between the listing and the read
    auto state = DecodeTaskState(value->str);
    if (!state) return std::unexpected(state.error());
    auto created = ParseRfc3339(state->created_at);
    if (!created) return std::unexpected(created.error());
    // `any` admits the first record whatever its time; without it a record dated at or before the
    // epoch could not beat the initial last_time.
    if (!any || *created > last_time) {
      last_time = *created;
      last_uuid = state->task_uuid;
      any = true;
    }
  }
  // Reached when every listed key expired before it was read, or when the newest record has no
  // TaskUUID.
  if (last_uuid.empty()) return Fail(ErrorKind::kNotFound, "no valid tasks found");
  return last_uuid;
}

Result<LastTask> IsLastTaskRunning(TaskQueue* queue, std::string_view prefix) {
  if (queue == nullptr) {
    log::Error("Failed to get backend: backend is nil");
    return Fail(ErrorKind::kUnavailable, "backend is not initialized");
  }
  auto redis = InitializeRedisClient(queue->redis().address());
  auto last = GetLastTaskUUID(*redis, prefix);
  // Every failure of the search, an empty store or a Redis error alike, becomes a "not running"
  // result with an empty UUID. Only a missing queue or a failed GetState reaches the caller as an
  // error.
  if (!last) {
    log::Infof("lastUUID is %s,err is %s", "", last.error());
    return LastTask{};
  }
  log::Infof("lastUUID is %s", *last);
  auto state = queue->GetState(*last);
  if (!state) {
    log::Errorf("Failed to get task state: %v", state.error());
    return std::unexpected(state.error());
  }
  return LastTask{state->state == kStatePending || state->state == kStateStarted, *last};
}

void ShutdownWorker(TaskQueue* queue, Worker& worker, db::Db& db, core::Clock& clock) {
  // This answer is only logged; which task gets marked failed is decided below from
  // worker.CurrentTask().
  auto last = IsLastTaskRunning(queue, "task");
  log::Infof("shutdown isRunning is %t,taskUUID is %s,err is %s", last && last->running,
             last ? last->uuid : std::string(), last ? std::string("<nil>") : last.error().message);
  if (!last) log::Errorf("Error checking task status: %v", last.error());

  // The newest record may be a task still waiting in the queue; only the one the worker is
  // running was cut off.
  if (std::string running = worker.CurrentTask(); !running.empty()) {
    // A null queue becomes a failed status, so the success branch below can dereference it.
    Status st = queue == nullptr ? Fail(ErrorKind::kUnavailable, "backend is not initialized")
                                 : queue->SetTaskStateToFailure(running, kManualInterventionReason);
    if (!st) {
      log::Errorf("Error updating task status: %v", st.error());
    } else {
      // Must follow the state change, because PostTaskHandler reads the state back from the store.
      PostTaskHandler(*queue, db, running);
    }
  }
  log::Info("Shutting down worker...");
  clock.Sleep(std::chrono::seconds(2));
  worker.Stop();
  log::Info("Worker shut down gracefully.");
}

}  // namespace keelbox::remote
