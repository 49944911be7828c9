/*
 * Gives tests of the gRPC client a scratch SQLite database, a fake storage daemon and a
 * configuration that points at it. SetUp opens the database and fills in the addresses, and a test
 * then adds its bucket rows and asks for a client. Clients share the fixture's configuration and
 * database.
 */
#pragma once

// The gRPC client against the fake daemon, over a scratch database.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/db.h"
#include "fakes/fake_storage_daemon.h"
#include "fakes/temp_dir.h"
#include "outbound/storage_daemon_grpc.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::outbound::testing {

inline constexpr std::string_view kPrefix = "ADMINPREFIX";

class DaemonTest : public ::testing::Test {
 protected:
  explicit DaemonTest(fakes::FakeStorageDaemon::Options options = {}) : fake_(std::move(options)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    env_.admin_token_prefix = std::string(kPrefix);
    auto* conn = zconfig_.mutable_connstorage();
    conn->set_enable(true);
    conn->set_storageipaddress(fake_.host());
    // Host and port are configured separately, so the fake supplies the port as its own suffix.
    conn->set_storageserveraddress(fake_.port_suffix());
    zconfig_.mutable_mpdserjson()->set_default_miner_addr("127.0.0.1:9001");
  }

  // Call it after SetUp, as db_ is null until then and is dereferenced here. The caller owns the
  // client.
  std::unique_ptr<GrpcStorageDaemon> MakeDaemon() {
    return std::make_unique<GrpcStorageDaemon>(
        StorageDaemonDeps{zconfig_, env_, paths_, clock_, *db_, 2});
  }

  void AddBucket(const std::string& bucket, const std::string& tessel_id,
                 const std::string& token_key) {
    db::StorageAccessInfoEntity r;
    r.bucket = bucket;
    r.tessel_id = tessel_id;
    r.token_key = token_key;
    ASSERT_TRUE(db_->Create(r).has_value());
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  fakes::TempDir dir_{"keelbox-outbound"};
  core::Paths paths_{dir_.path()};
  core::EnvSettings env_;
  proto::ZConfig zconfig_;
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  fakes::FakeStorageDaemon fake_;
};

}  // namespace keelbox::outbound::testing
