#pragma once

#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/config.h"
#include "core/http_client.h"
#include "core/loop_scheduler.h"
#include "core/net_interfaces.h"
#include "core/paths.h"
#include "core/quit_queue.h"
#include "core/settings.h"
#include "db/db.h"
#include "http/server.h"
#include "security/tokens.h"

namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::api::v1 {
class Account;
class Crest;
}  // namespace keelbox::api::v1

namespace keelbox::app {

// Everything the daemon is made of, built once in main and passed by reference.
struct App {
  App(core::Paths p, double time_scale, core::EnvSettings e);
  ~App();

  core::Paths paths;
  core::SystemClock clock;
  core::EnvSettings env;
  std::unique_ptr<proto::ZConfig> zconfig;
  core::ServerConfig server;
  std::unique_ptr<db::Db> db;
  // When this process started; the start-up sweep leaves alone what this start requested.
  core::Clock::SystemTime started = clock.Now();
  core::ProcessRunner runner{clock};
  core::CurlHttpClient http_client;
  core::SystemNetInterfaces net;
  core::QuitQueue quit;
  core::LoopScheduler loops{clock};
  std::unique_ptr<security::Tokens> tokens;
  // Handler objects of the route groups, declared before the server so that they outlive it.
  std::unique_ptr<api::v1::Account> account;
  std::unique_ptr<api::v1::Crest> crest;
  std::unique_ptr<http::Server> http;
  unsigned processors = 1;  // parallel deletion workers of the bucket cleanup
};

}  // namespace keelbox::app
