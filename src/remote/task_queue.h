#pragma once

// The task queue on Redis: a broker list of task messages and the result store of task states.
//
// Reliability: a task's message goes to the broker list only after its PENDING record exists;
// the worker moves a message atomically from the broker list into its own processing list
// (BLMOVE) and removes it from there only after the task's final state is written. A message
// found in a processing list when a worker starts was cut off by a stop: a task already marked
// finished is handed to the after-task hook and dropped; a task that had started when the process
// died is marked FAILURE (kCutOffError), handed to the hook and dropped, so that a message that
// brings the process down is not run again at every start; any other goes back to the front of
// the queue. So a restart loses no task and runs none twice.
//
//   remote::TaskQueue queue(redis, clock);
//   queue.Register("reboot", RebootTask);
//   auto state = queue.Send({remote::NewTaskUuid(), "reboot", arg});
//   remote::Worker worker(queue, "keelbox_worker", after_task);
//   worker.Launch();  // until Stop()

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "remote/redis_client.h"
#include "remote/task_state.h"

namespace keelbox::remote {

// A task as sent: its UUID, its registered name and its one text argument.
struct TaskSignature {
  std::string uuid;
  std::string name;
  std::string arg;
};

// A handler's outcome: its done flag, or an error that makes the task fail.
using TaskHandler = std::function<Result<bool>(const std::string& arg)>;

// Seconds a finished task's record stays in the result store.
inline constexpr int64_t kResultExpiry = 3600;
// The error of a task that was running when the process died.
inline constexpr std::string_view kCutOffError = "task cut off by a restart of the daemon";

class TaskQueue {
 public:
  // `redis` (the queue's connection) and `clock` must outlive the queue.
  TaskQueue(RedisClient& redis, core::Clock& clock, std::string queue_key = "keelbox:tasks");

  // Handlers are registered before a worker starts.
  void Register(std::string name, TaskHandler handler);
  const TaskHandler* HandlerOf(std::string_view name) const;

  // One attempt to queue a task: its PENDING record, then its message. Returns that record.
  Result<TaskState> Send(const TaskSignature& task);

  // The task's record; kNotFound when there is none.
  Result<TaskState> GetState(const std::string& uuid);
  // Writes the record; a finished one expires after kResultExpiry seconds.
  Status SetState(const TaskState& state);
  // Marks the task FAILURE with `reason`, keeping its name.
  Status SetTaskStateToFailure(const std::string& uuid, std::string_view reason);

  TaskState NewState(const TaskSignature& task, std::string_view word) const;

  RedisClient& redis() { return redis_; }
  core::Clock& clock() { return clock_; }
  const std::string& queue_key() const { return queue_key_; }

 private:
  RedisClient& redis_;
  core::Clock& clock_;
  std::string queue_key_;
  std::map<std::string, TaskHandler, std::less<>> handlers_;
};

std::string EncodeTaskMessage(const TaskSignature& task);
Result<TaskSignature> DecodeTaskMessage(std::string_view text);

// Runs the queue's tasks one at a time on the calling thread.
class Worker {
 public:
  using AfterTask = std::function<void(const std::string& uuid)>;

  // `consumer_tag` names the worker and its processing list. The queue outlives the worker.
  Worker(TaskQueue& queue, std::string consumer_tag, AfterTask after_task);

  // Start, then Serve.
  Status Launch();
  // Makes sure both connections answer (opening again one that an outage cut) and puts back
  // what a stopped run left in the processing list (Recover).
  Status Start();
  // Takes and runs tasks until Stop(). A lost connection ends it with an error; Stop() ends it
  // without one (after the task in hand, or within the second a take waits for).
  Status Serve();
  // Any thread. Also ends the waits on StopToken().
  void Stop() {
    stop_.store(true);
    stop_source_.request_stop();
  }
  bool Stopped() const { return stop_.load(); }
  // Requested by Stop(), for the pauses of whoever runs the worker.
  std::stop_token StopToken() const { return stop_source_.get_token(); }

  // Puts the messages a stopped run left in the processing list back (see the file comment).
  Status Recover();
  // Runs the tasks queued now, without waiting for more; returns how many ran.
  Result<int> RunPending();

  // The UUID of the task running now, empty between tasks.
  std::string CurrentTask() const;

 private:
  Status RunOne(const std::string& message);

  TaskQueue& queue_;
  std::string processing_key_;
  AfterTask after_task_;
  // Blocking takes wait on their own connection, so that the queue's stays free.
  RedisClient blocking_;
  std::atomic<bool> stop_{false};
  std::stop_source stop_source_;
  mutable std::mutex mu_;
  std::string current_;
};

}  // namespace keelbox::remote
