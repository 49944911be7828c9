#pragma once

// A test fixture with a real server on a free loopback port: a SQLite database in a temp dir,
// a manual clock, the log captured in log_ (access lines in access_ when the options say so)
// and a client for the running server.
//
//   class AccountApiTest : public fakes::ApiServerFixture {
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
//       account_ = std::make_unique<Account>(...);
//       StartServing([this](http::Server& s) { account_->RegisterRoutes(s.Routes()); });
//     }
//   };

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/settings.h"
#include "db/db.h"
#include "fakes/capture_writer.h"
#include "fakes/test_client.h"
#include "http/server.h"
#include "security/tokens.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::fakes {

class ApiServerFixture : public ::testing::Test {
 protected:
  static inline const std::string kLocalKey =
      "local-token-key-0123456789abcdef0123456789abcdef0123456789abcdef";
  static inline const std::string kUserKey =
      "user-token-key-0123456789abcdef0123456789abcdef0123456789abcdefg";

  explicit ApiServerFixture(core::Clock::SystemTime start = db::testing::TestEpoch())
      : clock_(start) {}

  // Opens the database and installs the log capture.
  void SetUp() override;
  // Stops the server and puts the default logger back.
  void TearDown() override;

  // Makes server_, lets `add_routes` complete its route table, listens on port 0 and serves on a
  // thread of its own; client_ then talks to it.
  void StartServing(const std::function<void(http::Server&)>& add_routes,
                    http::ServerOptions options = {});
  // Stops the server, waits for its thread and checks that serving ended well.
  void StopServer();

  http::ServerDeps Deps() { return http::ServerDeps{zconfig_, env_, *db_, tokens_, clock_}; }
  // Whether the calling thread is the one that serves (an IO thread).
  bool OnServeThread() const { return std::this_thread::get_id() == serve_.get_id(); }

  core::ManualClock clock_;
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  proto::ZConfig zconfig_;
  core::EnvSettings env_;
  security::Tokens tokens_{kLocalKey, kUserKey, clock_};
  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> access_ = std::make_shared<CaptureWriter>();
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  Status served_;
  std::unique_ptr<Client> client_;
};

}  // namespace keelbox::fakes
