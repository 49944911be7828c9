// The purge of a bucket through the gRPC client against the fake daemon, end to end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "unit/outbound/daemon_fixture.h"

namespace keelbox::outbound {
namespace {

using testing::DaemonTest;
using ::testing::HasSubstr;

class PurgeTest : public DaemonTest {
 protected:
  // The override replaces the base version, so that one is called explicitly, before the bucket
  // used by these tests is added.
  void SetUp() override {
    DaemonTest::SetUp();
    AddBucket("sharebucket1", "tessel-1", "token-1");
  }
};

TEST_F(PurgeTest, EmptiesTheBucketToleratingRefusals) {
  fake_.AddObjects("tessel-1", 2500);
  // One key from each page of 1000, so a refusal has to be tolerated on the first, the middle and
  // the last page.
  const std::vector<std::string> refused = {"object-000007", "object-001500", "object-002499"};
  fake_.SetPermissionDenied(refused);
  auto daemon = MakeDaemon();
  fakes::LogCapture log(clock_);
  auto count = daemon->PurgeBucket("sharebucket1");
  ASSERT_TRUE(count.has_value()) << count.error().message;
  // Refused keys are part of the count: 2500 are reported, though 2497 are gone and three remain.
  EXPECT_EQ(*count, 2500);
  EXPECT_EQ(fake_.Objects("tessel-1"), refused);
  EXPECT_EQ(fake_.CallCount("ListObjects"), 3u);
  EXPECT_EQ(fake_.CallCount("DeleteObject"), 2500u);
  for (const auto& call : fake_.Calls("DeleteObject")) {
    // ASSERT ends the test at the first wrong call, where EXPECT could report the same failure
    // 2500 times.
    ASSERT_EQ(call.Field("header.Id"), "tessel-1");
    ASSERT_EQ(call.Field("header.token"), "token-1");
  }
  EXPECT_TRUE(log.Has("INFO", "Start to delete order bucket data,bucket is sharebucket1"));
  EXPECT_TRUE(log.Has("INFO", "delete bucket tesselId is tessel-1"));
  // The purge's connection was its own, not one of the pool.
  EXPECT_FALSE(daemon->PoolStatsForTest().created);
}

TEST_F(PurgeTest, EmptyBucketIsOneListing) {
  auto daemon = MakeDaemon();
  // value() throws if the purge failed, so an error fails the test here without an assertion of
  // its own.
  EXPECT_EQ(daemon->PurgeBucket("sharebucket1").value(), 0);
  EXPECT_EQ(fake_.CallCount("ListObjects"), 1u);
  EXPECT_EQ(fake_.CallCount("DeleteObject"), 0u);
}

TEST_F(PurgeTest, ListingErrorFailsThePurge) {
  fake_.AddObjects("tessel-1", 2500);
  fake_.SetListError("listing broke", 1);
  auto daemon = MakeDaemon();
  auto count = daemon->PurgeBucket("sharebucket1");
  ASSERT_FALSE(count.has_value());
  EXPECT_THAT(count.error().message, HasSubstr("listing broke"));
}

TEST_F(PurgeTest, DeletionErrorFailsThePurge) {
  fake_.AddObjects("tessel-1", 10);
  // The text differs from the permission refusal, the one deletion error that a purge tolerates,
  // so this one has to reach the caller.
  fake_.SetError("DeleteObject", "disk failure");
  auto daemon = MakeDaemon();
  auto count = daemon->PurgeBucket("sharebucket1");
  ASSERT_FALSE(count.has_value());
  EXPECT_THAT(count.error().message, HasSubstr("disk failure"));
}

TEST_F(PurgeTest, UnreachableDaemonFails) {
  // Set before MakeDaemon, and leads to a port where no daemon is expected to listen.
  zconfig_.mutable_connstorage()->set_storageserveraddress(":1");
  auto daemon = MakeDaemon();
  EXPECT_FALSE(daemon->PurgeBucket("sharebucket1").has_value());
}

// The purge's transport follows mpdSerJson.supportTLS.
TEST(TlsPurge, UsesTlsWhenTheStorageConfigurationAsks) {
  const fakes::TlsIdentity cert = fakes::MakeSelfSignedCert();
  fakes::FakeStorageDaemon fake({.tls = cert});
  fake.AddObjects("tessel-1", 3);
  core::ManualClock clock(db::testing::TestEpoch());
  std::unique_ptr<db::testing::Scratch> scratch;
  std::unique_ptr<db::Db> db;
  // A fatal assertion inside a helper only leaves the helper. This macro ends the test as well,
  // before db is dereferenced below.
  ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock, scratch, db));
  db::StorageAccessInfoEntity r;
  r.bucket = "sharebucket1";
  r.tessel_id = "tessel-1";
  ASSERT_TRUE(db->Create(r).has_value());
  fakes::TempDir dir("keelbox-purge-tls");
  // A self-signed certificate is its own issuer, so the one that the fake presents also serves as
  // the CA file. It is written below the temporary directory, while env names it by the path it
  // has under that root.
  dir.Write("/etc/keelbox/storage-ca.pem", cert.cert_pem);
  core::Paths paths(dir.path());
  core::EnvSettings env;
  env.storage_ca_file = "/etc/keelbox/storage-ca.pem";
  proto::ZConfig zconfig;
  zconfig.mutable_connstorage()->set_enable(true);
  zconfig.mutable_connstorage()->set_storageipaddress(fake.host());
  zconfig.mutable_connstorage()->set_storageserveraddress(fake.port_suffix());
  GrpcStorageDaemon daemon({zconfig, env, paths, clock, *db, 2});

  // The fake speaks TLS, so a plaintext connection gets nowhere. The next purge still counts 3,
  // which shows that this one deleted nothing.
  EXPECT_FALSE(daemon.PurgeBucket("sharebucket1").has_value());  // plaintext
  // Changed after the daemon was built, so the second purge succeeds only if the setting is read
  // at each purge and not kept from construction.
  zconfig.mutable_mpdserjson()->set_supporttls(true);
  EXPECT_EQ(daemon.PurgeBucket("sharebucket1").value(), 3);
  EXPECT_TRUE(fake.Objects("tessel-1").empty());
}

}  // namespace
}  // namespace keelbox::outbound
