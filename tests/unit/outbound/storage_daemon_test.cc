/*
 * Runs the storage daemon client against a fake daemon and checks the fields a call sends, the
 * value or error it hands back, and the state of the connection pool afterwards. The tests write
 * the settings that choose the connection, such as enable and support_tls, before MakeDaemon
 * builds the client, then read the recorded calls from fake_ by RPC method name. A token is made
 * from kPrefix and a key stored with AddBucket. The concurrent tests hold the fake's answers until
 * twelve callers are in, which drives the pool past its ten places.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.h"
#include "unit/outbound/daemon_fixture.h"

namespace keelbox::outbound {
namespace {

using testing::DaemonTest;
using ::testing::HasSubstr;
using testing::kPrefix;
using ::testing::Not;

TEST_F(DaemonTest, NodeCallsSendTheirFieldsAndReturnTheAnswers) {
  AddBucket("mybucket", "tessel-self", "key-self");
  AddBucket("sharebucket1", "tessel-share", "key-share");
  fake_.SetPeerId("12D3KooWpeer");
  fake_.SetTesselId("order-1", "tessel-1");
  fake_.SetFileCounts({{"order-1", 2048, 3}});
  fake_.SetBackends({{.bucket = "mybucket",
                      .endpoint = "127.0.0.1:9000",
                      .size_in_bytes = 100,
                      .used_in_bytes = 40,
                      .remain_in_bytes = 60,
                      .id = "tessel-self"}});
  auto daemon = MakeDaemon();
  // The token comes from the key of "mybucket" even when a call names another bucket, so
  // "key-share" must not turn up in a header below.
  const std::string token = std::string(kPrefix) + "key-self";

  EXPECT_EQ(daemon->GetPeerId().value(), "12D3KooWpeer");

  EXPECT_EQ(daemon->GetTesselIdRpc("order-1", 2, 48).value(), "tessel-1");
  auto get_id = fake_.Calls("GetID");
  ASSERT_EQ(get_id.size(), 1u);
  EXPECT_EQ(get_id[0].Field("id"), "order-1");
  EXPECT_EQ(get_id[0].Field("tid"), "2");
  EXPECT_EQ(get_id[0].Field("typ"), "48");

  // 1 << 20 is 1048576, which arrives as decimal text in the "resize" field.
  ASSERT_TRUE(daemon->ResizeRpc(1 << 20, "sharebucket1").has_value());
  auto resize = fake_.Calls("SetMinerDS");
  ASSERT_EQ(resize.size(), 1u);
  // Comparing the whole map also catches a field too many. The id belongs to the bucket named in
  // the call, the token to "mybucket".
  EXPECT_EQ(resize[0].fields, (std::map<std::string, std::string>{{"id", "tessel-share"},
                                                                  {"url", "127.0.0.1:9001"},
                                                                  {"bucket", "sharebucket1"},
                                                                  {"resize", "1048576"},
                                                                  {"header.token", token}}));

  // The new bucket has no record of its own, so the id sent is that of the second argument's
  // bucket, "tessel-self".
  ASSERT_TRUE(daemon->MakeBucketRpc("newbucket", "mybucket").has_value());
  auto make = fake_.Calls("MakeBucket");
  ASSERT_EQ(make.size(), 1u);
  EXPECT_EQ(make[0].fields,
            (std::map<std::string, std::string>{
                {"bucket", "newbucket"}, {"id", "tessel-self"}, {"header.token", token}}));

  const std::vector<std::string> ids = {"order-1", "order-2"};
  auto counts = daemon->GetFileInfo(ids);
  // The result has two layers: the outer one is empty on an error, the inner one when the
  // connection is disabled. Both must hold before the double dereference below.
  ASSERT_TRUE(counts.has_value() && counts->has_value());
  // Two ids are asked for, but the fake has counts for "order-1" alone, so an id without counts
  // gives no row.
  ASSERT_EQ((*counts)->size(), 1u);
  EXPECT_EQ((**counts)[0].id, "order-1");
  EXPECT_EQ((**counts)[0].total, 2048);
  EXPECT_EQ((**counts)[0].count, 3);
  EXPECT_EQ(fake_.Calls("GroupByIds")[0].Field("ids"), "order-1,order-2");

  auto backends = daemon->ListBackendInfoRpc({});
  ASSERT_TRUE(backends.has_value() && backends->has_value());
  ASSERT_EQ((*backends)->size(), 1u);
  EXPECT_EQ((**backends)[0].bucket, "mybucket");
  // 40 and 60 differ, so a swap of the used and remaining bytes would fail here.
  EXPECT_EQ((**backends)[0].used_in_bytes, 40);
  EXPECT_EQ((**backends)[0].remain_in_bytes, 60);
  EXPECT_EQ(fake_.Calls("ListBackendInfo")[0].Field("header.token"), token);
}

TEST_F(DaemonTest, UnknownSpaceAndBucketFallBack) {
  auto daemon = MakeDaemon();
  // A space the daemon does not know is known by its order id.
  EXPECT_EQ(daemon->GetTesselIdRpc("order-9", 1, 32).value(), "order-9");
  // A bucket without a record is resized with an empty id and the bare admin prefix.
  ASSERT_TRUE(daemon->ResizeRpc(0, "sharebucket2").has_value());
  // Neither size 0 nor the missing record makes the client skip the call.
  auto resize = fake_.Calls("SetMinerDS");
  ASSERT_EQ(resize.size(), 1u);
  EXPECT_EQ(resize[0].Field("id"), "");
  EXPECT_EQ(resize[0].Field("header.token"), kPrefix);
}

TEST_F(DaemonTest, RpcErrorsAreLoggedAndReturned) {
  struct Case {
    std::string method;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"GetHostID", "Call GetHostID errdaemon down"},
      {"GetID", "Call GetID err: daemon down"},
      {"SetMinerDS", "Call SetMinerDS err: daemon down"},
      {"MakeBucket", "Call make bucket err: daemon down"},
      {"GroupByIds", "Failed to call GroupByIds: daemon down"},
      {"ListBackendInfo", "Failed to call list backend info: daemon down"},
  };
  auto daemon = MakeDaemon();
  // One client serves all the cases, so a connection lost on an error path shows up in the idle
  // count after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The capture lives for one case, so a line logged by another case cannot satisfy the check.
    fakes::LogCapture log(clock_);
    fake_.SetError(c.method, "daemon down");
    std::string error;
    // One branch runs per case. A method added to the table without a branch here leaves error
    // empty and fails the comparison below.
    if (c.method == "GetHostID") error = daemon->GetPeerId().error().message;
    if (c.method == "GetID") error = daemon->GetTesselIdRpc("o", 2, 48).error().message;
    if (c.method == "SetMinerDS") error = daemon->ResizeRpc(1, "mybucket").error().message;
    if (c.method == "MakeBucket") error = daemon->MakeBucketRpc("b", "mybucket").error().message;
    if (c.method == "GroupByIds") error = daemon->GetFileInfo({}).error().message;
    if (c.method == "ListBackendInfo") error = daemon->ListBackendInfoRpc({}).error().message;
    fake_.SetError(c.method, "");
    EXPECT_EQ(error, "daemon down");
    EXPECT_TRUE(log.Has("ERROR", c.log_line)) << ::testing::PrintToString(log.Lines());
  }
  // Every connection went back to the pool on the way out.
  EXPECT_EQ(daemon->PoolStatsForTest().idle, 10u);
}

TEST_F(DaemonTest, DisabledConnectionCallsNothingAndSucceeds) {
  zconfig_.mutable_connstorage()->set_enable(false);
  auto daemon = MakeDaemon();
  // A disabled connection gives empty strings and nullopt instead of errors, so callers need no
  // special path. With nullopt a caller can tell "not asked" from an empty list.
  EXPECT_EQ(daemon->GetPeerId().value(), "");
  EXPECT_EQ(daemon->GetTesselIdRpc("order-1", 2, 48).value(), "");
  EXPECT_TRUE(daemon->ResizeRpc(5, "mybucket").has_value());
  EXPECT_TRUE(daemon->MakeBucketRpc("b", "mybucket").has_value());
  EXPECT_EQ(daemon->GetFileInfo({}).value(), std::nullopt);
  EXPECT_EQ(daemon->ListBackendInfoRpc({}).value(), std::nullopt);
  // A bucket cannot be emptied without the daemon.
  auto purge = daemon->PurgeBucket("sharebucket1");
  // This call may not succeed quietly like the ones above, since its caller would take the bucket
  // for emptied.
  ASSERT_FALSE(purge.has_value());
  EXPECT_EQ(purge.error().message, "storage daemon connection is disabled");

  EXPECT_TRUE(fake_.Calls().empty());
  // The pool is made all the same, and none of its connections was taken.
  const ConnPoolStats stats = daemon->PoolStatsForTest();
  EXPECT_TRUE(stats.created);
  EXPECT_EQ(stats.idle, 10u);
  EXPECT_EQ(stats.dialled_overflow, 0u);

  // Without an address no pool can be made, which a disabled connection does not mind.
  zconfig_.mutable_connstorage()->Clear();
  auto unaddressed = MakeDaemon();
  EXPECT_EQ(unaddressed->GetPeerId().value(), "");
  // The first client reported a created pool, so created tells a pool that could not be made from
  // one that was not used.
  EXPECT_FALSE(unaddressed->PoolStatsForTest().created);
}

TEST_F(DaemonTest, PoolServesTwelveConcurrentCallers) {
  auto daemon = MakeDaemon();
  fake_.HoldCalls(12);  // each caller holds its connection until all twelve are in
  // Sized before the threads start: each caller writes its own element, so no lock is needed and
  // no growth moves the strings.
  std::vector<std::string> answers(12);
  {
    // The end of this block destroys the jthreads, which joins them, so the answers are complete
    // before they are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 12; ++i) {
      // The index is captured by value, because the loop changes it while the threads run.
      callers.emplace_back([&, i] {
        answers[i] = daemon->GetTesselIdRpc("order-" + std::to_string(i), 2, 48).value_or("failed");
      });
    }
  }
  // These order ids are unknown to the fake, so each answer repeats its own question and a
  // mixed-up reply would show.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(answers[i], "order-" + std::to_string(i));
  EXPECT_EQ(fake_.Peers().size(), 12u);  // twelve connections of their own
  ConnPoolStats stats = daemon->PoolStatsForTest();
  // Ten callers fill the pool and two get connections outside it, 10 + 2 = 12. On return the ten
  // become idle and the two are closed.
  EXPECT_EQ(stats.dialled_pooled, 10u);
  EXPECT_EQ(stats.dialled_overflow, 2u);
  EXPECT_EQ(stats.idle, 10u);
  EXPECT_EQ(stats.closed, 2u);
  EXPECT_FALSE(stats.tls);

  // Later calls reuse the pooled connections.
  const auto peers = fake_.Peers();
  ASSERT_TRUE(daemon->GetPeerId().has_value());
  // A newly dialled connection would add a peer, so equal peers mean that an open one was used.
  EXPECT_EQ(fake_.Peers(), peers);
  stats = daemon->PoolStatsForTest();
  EXPECT_EQ(stats.dialled_overflow, 2u);
  EXPECT_EQ(stats.idle, 10u);
}

TEST_F(DaemonTest, ResizeLogLeavesOutTheKeys) {
  fake_.SetMinerInfos({{.id = "tessel-share",
                        .addr = "127.0.0.1:9001",
                        .size = 5,
                        .access_key = "AKIAFAKEACCESS",
                        .secret_key = "fake-secret-key-value",
                        .session_token = "fake-session-token"}});
  auto daemon = MakeDaemon();
  fakes::LogCapture log(clock_);
  ASSERT_TRUE(daemon->ResizeRpc(5, "sharebucket1").has_value());
  // If no log line matches, this stays empty and the "tessel-share" check fails, so the test
  // cannot pass because nothing was logged.
  std::string line;
  for (const auto& l : log.Lines()) {
    if (l.find("Start to set miner resize, resp is ") != std::string::npos) line = l;
  }
  EXPECT_THAT(line, HasSubstr("tessel-share"));
  for (const char* secret : {"AKIAFAKEACCESS", "fake-secret-key-value", "fake-session-token"}) {
    // The whole log is searched, not just the response line picked out above.
    EXPECT_FALSE(log.Mentions(secret)) << secret;
  }
}

TEST_F(DaemonTest, PoolCreationErrorIsTheConnectionError) {
  zconfig_.mutable_deploy()->set_support_tls(true);
  env_.storage_ca_file = "/etc/keelbox/missing-ca.pem";
  auto daemon = MakeDaemon();
  fakes::LogCapture log(clock_);
  // MakeDaemon still returns a client with the bad CA path. The failure comes out here, as the
  // error of the first call, and names the file.
  auto peer = daemon->GetPeerId();
  ASSERT_FALSE(peer.has_value());
  EXPECT_THAT(peer.error().message, HasSubstr("missing-ca.pem"));
  EXPECT_TRUE(log.Mentions("Failed to get gRPC connection from pool: "));
  EXPECT_TRUE(fake_.Calls().empty());
}

// The daemon serving TLS only: a plaintext connection gets no answer.
class TlsDaemonTest : public DaemonTest {
 protected:
  TlsDaemonTest() : DaemonTest(Options()) {}
  // Runs while the base class is being constructed, before this class has members, so it is static
  // and stores the certificate in a static member.
  static fakes::FakeStorageDaemon::Options Options() {
    cert_ = fakes::MakeSelfSignedCert();
    return {.tls = cert_};
  }
  void SetUp() override {
    DaemonTest::SetUp();
    // The self-signed certificate is also the CA file the client reads. TLS itself stays off here,
    // and a test that wants it sets support_tls.
    dir_.Write("/etc/keelbox/storage-ca.pem", cert_.cert_pem);
    env_.storage_ca_file = "/etc/keelbox/storage-ca.pem";
  }
  // An ordinary member would not exist yet when Options assigns it. Each new fixture replaces the
  // value.
  static inline fakes::TlsIdentity cert_;
};

TEST_F(TlsDaemonTest, EveryPooledAndExtraConnectionUsesTls) {
  zconfig_.mutable_deploy()->set_support_tls(true);
  auto daemon = MakeDaemon();
  fake_.HoldCalls(12);
  std::vector<std::string> answers(12);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 12; ++i) {
      callers.emplace_back([&, i] {
        auto id = daemon->GetTesselIdRpc("order-" + std::to_string(i), 2, 48);
        // The error text is kept as the answer, so a failed handshake can be read in the mismatch
        // below.
        answers[i] = id ? *id : id.error().message;
      });
    }
  }
  // The two extra connections reached the TLS-only daemon too.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(answers[i], "order-" + std::to_string(i));
  const ConnPoolStats stats = daemon->PoolStatsForTest();
  EXPECT_TRUE(stats.tls);
  EXPECT_EQ(stats.dialled_overflow, 2u);
  EXPECT_EQ(fake_.Peers().size(), 12u);
}

TEST_F(TlsDaemonTest, PlaintextGetsNoAnswer) {
  // SetUp has named a CA file, but support_tls is left alone: the file by itself does not switch
  // TLS on.
  auto daemon = MakeDaemon();
  EXPECT_FALSE(daemon->GetPeerId().has_value());
  // The failure has to come from the connection, so the fake must not have seen the call at all.
  EXPECT_EQ(fake_.CallCount("GetHostID"), 0u);
}

}  // namespace
}  // namespace keelbox::outbound
