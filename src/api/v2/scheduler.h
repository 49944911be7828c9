#pragma once

// Remote maintenance requests, route group "/v2/scheduler": a task is checked, recorded in the
// task table and queued for the task-queue worker.
//
//   api::v2::Scheduler scheduler({*app.db, *app.task_queue, app.redis.get(), clock, env}, auth);
//   scheduler.RegisterRoutes(server.Routes());  // scheduler must outlive the server
//
// The route reboots the device and changes the Samba password, so it is open only to callers
// from the trusted internal networks (KEELBOX_TRUSTED_INTERNAL) and to callers with a valid
// device token; any other caller is answered like a request without its device token.

#include "core/clock.h"
#include "core/settings.h"
#include "http/auth.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::db {
class Db;
}
namespace keelbox::remote {
class RedisClient;
class TaskQueue;
}  // namespace keelbox::remote

namespace keelbox::api::v2 {

inline constexpr std::string_view kMsgParameterIncorrect = "The parameter is incorrect";
inline constexpr std::string_view kMsgInvalidTaskId = "Invalid task ID";
inline constexpr std::string_view kMsgRegisterFailed = "Failed to register task";
inline constexpr std::string_view kMsgRecordFailed = "register task failed";
inline constexpr int kSendAttempts = 5;

struct SchedulerDeps {
  db::Db& db;
  remote::TaskQueue& queue;
  remote::RedisClient* redis;  // the plain client of the key clean-up; null without deploy.redis
  core::Clock& clock;
  const core::EnvSettings& env;
};

class Scheduler {
 public:
  // Every reference must outlive this object.
  Scheduler(SchedulerDeps deps, const http::Authenticator& auth);

  http::Response RegisterTask(http::Request& req);  // POST /v2/scheduler/register

  // This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  SchedulerDeps d_;
  const http::Authenticator& auth_;
  http::TrustedNetworks trusted_;
};

}  // namespace keelbox::api::v2
