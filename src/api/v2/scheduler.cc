/*
 * Turns a posted message into a queued task. A request passes the caller check, parsing, the
 * task-id lookup and the content check, in that order, before anything is stored. Then a PENDING
 * row is created and the task is sent with retries; if every attempt fails, the result-store key
 * and the row are removed again. One uuid ties the row, the queued task and that key together.
 */
#include "api/v2/scheduler.h"

#include <chrono>
#include <string>

#include "core/log.h"
#include "db/db.h"
#include "db/entities.h"
#include "remote/task_message.h"
#include "remote/task_queue.h"

namespace keelbox::api::v2 {

using http::Request;
using http::Response;

void Scheduler::RegisterRoutes(http::Router& router) {
  // Sends to the queue with pauses between attempts.
  router.Group("/v2/scheduler")
      .Add(http::Method::kPost, "/register", http::Auth::kNone, http::Runs::kMayBlock,
           [this](Request& r) { return RegisterTask(r); });
}

Scheduler::Scheduler(SchedulerDeps deps, const http::Authenticator& auth) : d_(deps), auth_(auth) {
  // The server itself refuses to start on a malformed list; here it only narrows to nobody.
  if (auto t = http::TrustedNetworks::Parse(d_.env.trusted_internal)) trusted_ = std::move(*t);
}

namespace {

// Removes what a failed send may have left in the result store.
void CleanUpKey(remote::RedisClient* redis, const std::string& key) {
  // The client is optional, and without it there is nothing to clean. Failures in here are only
  // logged, since the caller is already on its way to an error answer.
  if (redis == nullptr) return;
  auto type = redis->Command({"TYPE", key});
  if (!type) {
    log::Error("Failed to get key type: ", type.error());
    return;
  }
  // Redis answers TYPE with "none" for a key that does not exist.
  if (type->str == "none") return;
  if (auto del = redis->Command({"DEL", key}); !del) {
    log::Error("Failed to delete incorrect key: ", del.error());
  } else {
    log::Info("Deleted incorrect key: ", key);
  }
}

}  // namespace

Response Scheduler::RegisterTask(Request& req) {
  // The route is registered with Auth::kNone, so access is decided here: a peer inside the trusted
  // networks skips the token check, and any other must pass the device check.
  if (!trusted_.Contains(req.peer_address())) {
    if (auto refused = auth_.Device(req)) return *refused;
  }
  auto msg = remote::ParseMessage(req.body());
  if (!msg) {
    log::Error("Failed to register task", msg.error());
    return http::Fail(kMsgParameterIncorrect);
  }
  {
    // Only this copy has its content replaced for the log. `msg` must keep the original, because
    // it is encoded into the task argument further down.
    remote::Message shown = *msg;
    shown.content_json = remote::ContentForLog(msg->content_json);
    log::Info("Start to register task,data is ", log::Excerpt(remote::MessageJson(shown)));
  }
  auto name = remote::TaskNameOf(msg->id);
  if (!name) {
    log::Errorf("Failed to register task: ID %d is not valid", msg->id);
    return http::Fail(kMsgInvalidTaskId);
  }
  if (auto st = remote::ValidateContent(msg->id, msg->content_json); !st) {
    return http::Fail(st.error().message);
  }

  // Created once, outside the retry loop, so each attempt sends the same uuid and matches the row
  // written below.
  remote::TaskSignature task{remote::NewTaskUuid(), std::string(*name),
                             remote::EncodeTaskArg(*msg)};
  // The row is written before the task is queued, so that a task finishing at once finds it.
  db::TaskEntity row;
  row.uuid = task.uuid;
  row.task_name = task.name;
  row.task_id = msg->id;
  row.content = remote::ContentForRecord(*msg);
  row.target = msg->target;
  row.status = "PENDING";
  if (auto id = d_.db.Create(row); !id) {
    log::Error("register task failed ", id.error());
    return http::Fail(kMsgRecordFailed);
  }

  // A placeholder error that the first attempt overwrites.
  Result<remote::TaskState> sent = Fail(ErrorKind::kUnavailable, "not sent");
  // With kSendAttempts at 5 there are at most five sends and four pauses of one second, as the
  // last failure is not followed by a sleep. A request can thus be held for 4 s plus the time of
  // the sends.
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    sent = d_.queue.Send(task);
    if (sent) break;
    log::Error("Failed to register task attempt ", attempt, ": ", sent.error());
    if (attempt < kSendAttempts) d_.clock.Sleep(std::chrono::seconds(1));
  }
  if (!sent) {
    log::Error("Failed to register task: ", sent.error());
    CleanUpKey(d_.redis, task.uuid);
    // The task never reached the queue: its row goes.
    if (auto r = d_.db.Delete<db::TaskEntity>("uuid = ?", {task.uuid}); !r) {
      log::Error("register task failed ", r.error());
    }
    return http::Fail(kMsgRegisterFailed);
  }

  std::string result = "{\"task_uuid\":";
  http::AppendJsonString(result, sent->task_uuid);
  result += ",\"task_name\":";
  http::AppendJsonString(result, sent->task_name);
  result += '}';
  return http::Success(http::JsonText{std::move(result)});
}

}  // namespace keelbox::api::v2
