#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/loop_scheduler.h"
#include "core/platform.h"
#include "core/quit_queue.h"
#include "db/db.h"
#include "http/server.h"
#include "remote/mqtt_link.h"
#include "security/tokens.h"

namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::api::v1 {
class Account;
class Cbs;
class Common;
class Crest;
class Cyfs;
class Ipfs;
class Miner;
class Space;
}  // namespace keelbox::api::v1
namespace keelbox::api::v2 {
class Hc;
class Nexus;
class Stake;
class Wallet;
}  // namespace keelbox::api::v2
namespace keelbox::outbound {
class CloudHttp;
struct CloudDeps;
class StorageDaemon;
}  // namespace keelbox::outbound
namespace keelbox::addons {
class OodClient;
}

namespace keelbox::app {

struct Deps;
struct RemoteControl;

// Everything the daemon is made of, built once in main and passed by reference. The platform
// parts are held by interface: main builds the App on a core::SystemPlatform, a test on fakes.
struct App {
  // Every part of `platform` must outlive the App.
  explicit App(const core::Platform& platform);
  // Stops the HTTP server and the loops and waits for their threads (the daemon itself ends
  // with the process instead; tests end here).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const core::Platform platform;
  std::unique_ptr<proto::ZConfig> zconfig;
  core::ServerConfig server;
  std::unique_ptr<db::Db> db;
  // The local storage daemon's RPC client.
  std::unique_ptr<outbound::StorageDaemon> storage_daemon;
  // When this process started; the start-up sweep leaves alone what this start requested.
  core::Clock::SystemTime started = platform.clock.Now();
  core::QuitQueue quit;
  core::LoopScheduler loops{platform.clock};
  std::unique_ptr<security::Tokens> tokens;
  // Serialises the edits of the storage daemon's JSON file in this process.
  std::mutex mpd_conf_lock;
  // Serialises the admission of shares and the start of their removal (mining::MiningDeps).
  std::mutex share_lock;
  // The clients of the maker's cloud services (made at start-up, before the first sync).
  std::unique_ptr<outbound::CloudHttp> cloud_http;
  std::unique_ptr<outbound::CloudDeps> cloud;
  // The CYFS OOD's control client, shared by the check route and the deployment job.
  std::unique_ptr<addons::OodClient> ood;
  // The jobs' and route groups' dependencies on the parts above (made after the cloud clients).
  std::unique_ptr<Deps> deps;
  // Handler objects of the route groups, declared before the server so that they outlive it.
  std::unique_ptr<api::v1::Account> account;
  std::unique_ptr<api::v1::Crest> crest;
  std::unique_ptr<api::v1::Common> common;
  std::unique_ptr<api::v1::Cbs> cbs;
  std::unique_ptr<api::v1::Ipfs> ipfs;
  std::unique_ptr<api::v1::Cyfs> cyfs;
  std::unique_ptr<api::v1::Miner> miner;
  std::unique_ptr<api::v1::Space> space;
  std::unique_ptr<api::v2::Stake> stake;
  std::unique_ptr<RemoteControl> remote;  // task queue, worker, registration route
  std::unique_ptr<api::v2::Hc> hc;
  std::unique_ptr<api::v2::Nexus> nexus;
  std::unique_ptr<api::v2::Wallet> wallet;
  std::unique_ptr<http::Server> http;
  std::thread http_thread;  // serves `http`
  unsigned processors = 1;  // parallel deletion workers of the bucket cleanup
  // The MQTT link (broker.enable); absent until the MQTT side starts. Declared last, so that it
  // goes first: its handlers read the database.
  remote::MqttLink mqtt;
};

}  // namespace keelbox::app
