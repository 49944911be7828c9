/*
 * Queues tasks in Redis and runs them on a worker, recording each step as a state stored under the
 * task's UUID. Send pushes a message on the left of the broker list; the worker takes from the
 * right, parks the message in its processing list and passes it to RunOne, which writes STARTED,
 * calls the handler, writes the outcome and removes the message. Start has to come before Serve,
 * because it clears what an earlier run left in that processing list. Only the UUID of the current
 * task is guarded by the worker's mutex.
 */
#include "remote/task_queue.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_parse.h"
#include "core/log.h"

namespace keelbox::remote {

using nlohmann::json;

TaskQueue::TaskQueue(RedisClient& redis, core::Clock& clock, std::string queue_key)
    : redis_(redis), clock_(clock), queue_key_(std::move(queue_key)) {}

void TaskQueue::Register(std::string name, TaskHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

// The pointer leads into the map and stays valid when other names are added; registering the same
// name again replaces the handler behind it.
const TaskHandler* TaskQueue::HandlerOf(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

TaskState TaskQueue::NewState(const TaskSignature& task, std::string_view word) const {
  TaskState s;
  s.task_uuid = task.uuid;
  s.task_name = task.name;
  s.state = std::string(word);
  s.created_at = FormatRfc3339(clock_.Now());
  return s;
}

Result<TaskState> TaskQueue::Send(const TaskSignature& task) {
  TaskState pending = NewState(task, kStatePending);
  // The record has to come first: if the message were pushed before it, a worker could already
  // have written STARTED or a result, and PENDING would then overwrite it.
  if (auto st = SetState(pending); !st) return std::unexpected(st.error());
  auto pushed = redis_.Command({"LPUSH", queue_key_, EncodeTaskMessage(task)});
  if (!pushed) return std::unexpected(pushed.error());
  return pending;
}

Result<TaskState> TaskQueue::GetState(const std::string& uuid) {
  auto r = redis_.Command({"GET", uuid});
  if (!r) return std::unexpected(r.error());
  // A missing key is a successful nil reply in Redis, not an error, so it is turned into one here.
  if (r->IsNil()) return Fail(ErrorKind::kNotFound, "redis: nil");
  return DecodeTaskState(r->str);
}

Status TaskQueue::SetState(const TaskState& state) {
  std::vector<std::string> argv = {"SET", state.task_uuid, EncodeTaskState(state)};
  // Pending and started records get no expiry, so they cannot vanish while a task waits or runs.
  // The test for a positive ttl matters because Redis rejects "EX 0".
  if (state.Completed() && state.ttl > 0) {
    argv.insert(argv.end(), {"EX", std::to_string(state.ttl)});
  }
  auto r = redis_.Command(argv);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status TaskQueue::SetTaskStateToFailure(const std::string& uuid, std::string_view reason) {
  TaskSignature task{uuid, "", ""};
  // The new record replaces the old one whole, so the name is carried over. Without a readable
  // record the name stays empty and the failure is still written.
  if (auto old = GetState(uuid)) task.name = old->task_name;
  TaskState failed = NewState(task, kStateFailure);
  failed.error = std::string(reason);
  failed.ttl = kResultExpiry;
  return SetState(failed);
}

std::string EncodeTaskMessage(const TaskSignature& task) {
  return json{{"uuid", task.uuid}, {"name", task.name}, {"arg", task.arg}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

Result<TaskSignature> DecodeTaskMessage(std::string_view text) {
  json j = core::ParseJson(text);
  if (j.is_discarded() || !j.is_object() || !j.contains("uuid") || !j["uuid"].is_string() ||
      !j.contains("name") || !j["name"].is_string() || !j.contains("arg") ||
      !j["arg"].is_string()) {
    return Fail(ErrorKind::kInvalidArgument, "malformed task message");
  }
  return TaskSignature{j["uuid"].get<std::string>(), j["name"].get<std::string>(),
                       j["arg"].get<std::string>()};
}

// The default queue key and the tag "keelbox_worker" give
// "keelbox:tasks:processing:keelbox_worker". The tag must stay the same across restarts, or
// Recover looks in another list; two live workers must not share one, since Recover would treat
// the other's running task as a leftover.
Worker::Worker(TaskQueue& queue, std::string consumer_tag, AfterTask after_task)
    : queue_(queue),
      processing_key_(queue.queue_key() + ":processing:" + consumer_tag),
      after_task_(std::move(after_task)),
      blocking_(queue.redis().address()) {}

std::string Worker::CurrentTask() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status Worker::Recover() {
  RedisClient& redis = queue_.redis();
  // The range 0 to -1 is the whole list.
  auto left = redis.Command({"LRANGE", processing_key_, "0", "-1"});
  if (!left) return std::unexpected(left.error());
  // Oldest last in the list: put them back in that order at the end the worker takes first.
  for (auto it = left->elements.rbegin(); it != left->elements.rend(); ++it) {
    const std::string& message = it->str;
    auto task = DecodeTaskMessage(message);
    bool finished = false;
    if (task) {
      // A state that cannot be read, or no longer exists, counts as not finished, so the message
      // is queued again.
      auto state = queue_.GetState(task->uuid);
      finished = state && state->Completed();
      if (state && state->state == kStateStarted) {
        log::Warnf("Task %s was running when the daemon stopped; it is not run again", task->uuid);
        if (auto st = queue_.SetTaskStateToFailure(task->uuid, kCutOffError); !st) return st;
        finished = true;
      }
    }
    if (task && finished) {
      if (after_task_) after_task_(task->uuid);
    } else if (task) {
      log::Infof("Requeueing task %s cut off by a stop", task->uuid);
      if (auto r = redis.Command({"RPUSH", queue_.queue_key(), message}); !r) {
        return std::unexpected(r.error());
      }
    }
    // Removed only after the requeue or the failure record has succeeded; an error before this
    // point returns early and leaves the message for the next Recover. A malformed message takes
    // neither branch above and is simply removed.
    if (auto r = redis.Command({"LREM", processing_key_, "1", message}); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

Status Worker::RunOne(const std::string& message) {
  auto task = DecodeTaskMessage(message);
  if (!task) {
    log::Warnf("Dropping a malformed task message: %s", task.error());
  } else {
    {
      // The lock covers just the assignment, so CurrentTask does not have to wait for Redis or for
      // a long handler.
      std::lock_guard lock(mu_);
      current_ = task->uuid;
    }
    if (auto st = queue_.SetState(queue_.NewState(*task, kStateStarted)); !st) {
      std::lock_guard lock(mu_);
      current_.clear();
      return st;
    }
    TaskState done = queue_.NewState(*task, kStateSuccess);
    done.ttl = kResultExpiry;
    if (const TaskHandler* handler = queue_.HandlerOf(task->name)) {
      Result<bool> outcome = Fail(ErrorKind::kUnknown, "task handler failed");
      try {
        outcome = (*handler)(task->arg);
      } catch (const std::exception& e) {
        outcome = Fail(ErrorKind::kUnknown, e.what());
      }
      // This tests for an error, not for the flag: a handler that returns false still ends in
      // SUCCESS, with [{"Type":"bool","Value":false}] as its results.
      if (outcome) {
        done.results = json::array({{{"Type", "bool"}, {"Value", *outcome}}}).dump();
      } else {
        done.state = std::string(kStateFailure);
        done.error = outcome.error().message;
      }
    } else {
      done.state = std::string(kStateFailure);
      done.error = "Task not registered with this worker: " + task->name;
    }
    // A stop while the task ran may have marked it failed already; that mark stays.
    auto now = queue_.GetState(task->uuid);
    if (!(now && now->state == kStateFailure)) {
      if (auto st = queue_.SetState(done); !st) {
        std::lock_guard lock(mu_);
        current_.clear();
        return st;
      }
    }
    // The hook runs after the final state is written, so it can read it, and while CurrentTask
    // still names the task.
    if (after_task_) after_task_(task->uuid);
    std::lock_guard lock(mu_);
    current_.clear();
  }
  // Last step for finished and malformed messages alike. The early returns above skip it, which
  // keeps the message in the processing list for Recover.
  auto r = queue_.redis().Command({"LREM", processing_key_, "1", message});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int> Worker::RunPending() {
  int ran = 0;
  while (!stop_.load()) {
    auto r =
        queue_.redis().Command({"LMOVE", queue_.queue_key(), processing_key_, "RIGHT", "LEFT"});
    if (!r) return std::unexpected(r.error());
    // Unlike the blocking take in Serve, LMOVE answers nil at once when the queue is empty, which
    // ends the run.
    if (r->IsNil()) break;
    if (auto st = RunOne(r->str); !st) return std::unexpected(st.error());
    ++ran;
  }
  return ran;
}

Status Worker::Launch() {
  if (auto st = Start(); !st) return st;
  return Serve();
}

Status Worker::Start() {
  // Both connections must answer. One that an outage cut fails its first command (and is
  // dropped); the second opens it again.
  for (RedisClient* redis : {&blocking_, &queue_.redis()}) {
    if (redis->Ping()) continue;
    if (auto st = redis->Ping(); !st) return st;
  }
  return Recover();
}

Status Worker::Serve() {
  while (!stop_.load()) {
    // The wait of one second bounds how long Stop goes unnoticed and stays below the connection's
    // default read timeout of five seconds. A nil reply means that no task came, and the loop
    // checks the stop flag again.
    auto r =
        blocking_.Command({"BLMOVE", queue_.queue_key(), processing_key_, "RIGHT", "LEFT", "1"});
    if (!r) return std::unexpected(r.error());
    if (r->IsNil()) continue;
    if (auto st = RunOne(r->str); !st) return st;
  }
  return {};
}

}  // namespace keelbox::remote
