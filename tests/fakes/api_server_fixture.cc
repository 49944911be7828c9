/*
 * Runs a real HTTP server on its own thread for each test that asks for one, and takes it down
 * before the log capture is removed.
 */
#include "fakes/api_server_fixture.h"

#include <utility>

#include "core/log.h"

namespace keelbox::fakes {

void ApiServerFixture::SetUp() {
  ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
  log::Install(log::MakeConsoleLogger(clock_, log::Console{log_, log_}));
}

void ApiServerFixture::TearDown() {
  StopServer();
  log::Install(nullptr);
}

void ApiServerFixture::StartServing(const std::function<void(http::Server&)>& add_routes,
                                    http::ServerOptions options) {
  server_ = std::make_unique<http::Server>(Deps(), std::move(options));
  add_routes(*server_);
  auto st = server_->Listen(0);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_NE(server_->Port(), 0);
  // The port is already bound here, so the client can be built without waiting for the thread.
  serve_ = std::thread([this] { served_ = server_->Serve(); });
  client_ = std::make_unique<Client>("http://127.0.0.1:" + std::to_string(server_->Port()));
}

void ApiServerFixture::StopServer() {
  // Makes a second call harmless, as when a test stops the server before TearDown does.
  if (!server_) return;
  server_->Stop();
  if (serve_.joinable()) {
    // served_ is written by the serving thread, so it may be read only after the join.
    serve_.join();
    EXPECT_TRUE(served_.has_value());
  }
  client_.reset();
  server_.reset();
}

}  // namespace keelbox::fakes
