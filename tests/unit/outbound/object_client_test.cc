/*
 * Connects an ObjectStore to a fake storage daemon and checks both ends: what the client returns,
 * and which header and request fields the daemon recorded. A test first fills the fake's bucket or
 * sets its refusals, then connects, calls the store and reads back the fake's call log. The
 * fixture owns the fake, so it outlives the clients that a test makes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_storage_daemon.h"
#include "outbound/storage_daemon_grpc.h"

namespace keelbox::outbound {
namespace {

class ObjectClientTest : public ::testing::Test {
 protected:
  // Returns null when no client could be made, since EXPECT_TRUE records the failure but does not
  // leave the function. Callers assert on the pointer before they use it.
  std::unique_ptr<ObjectStore> Connect() {
    auto client = NewClientFromToken(fake_.address(), "tessel-1", "token-1", {});
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : nullptr;
  }

  fakes::FakeStorageDaemon fake_;
};

TEST_F(ObjectClientTest, ListsPageByPageWithTheContinuationToken) {
  fake_.AddObjects("tessel-1", 2500);
  auto store = Connect();
  ASSERT_NE(store, nullptr);
  std::vector<size_t> sizes;
  std::vector<std::string> keys;
  std::string token;
  // Three pages hold the 2500 keys; the bound of five ends the loop even if is_truncated never
  // turned false.
  for (int page = 0; page < 5; ++page) {
    auto res = store->ListObjects("", token, 1000);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    sizes.push_back(res->keys.size());
    keys.insert(keys.end(), res->keys.begin(), res->keys.end());
    if (!res->is_truncated) break;
    token = res->next_marker;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(keys, fake_.Objects("tessel-1"));

  auto calls = fake_.Calls("ListObjects");
  ASSERT_EQ(calls.size(), 3u);
  // Each token is the last key of the page before. Numbering starts at 0, so the first thousand
  // ends at object-000999.
  const std::vector<std::string> tokens = {"", "object-000999", "object-001999"};
  for (size_t i = 0; i < calls.size(); ++i) {
    std::map<std::string, std::string> want = {
        {"header.Id", "tessel-1"}, {"header.token", "token-1"}, {"request.max_keys", "1000"}};
    // An empty token has to be left out of the request, not sent as an empty field; the comparison
    // of whole maps fails on any extra entry.
    if (!tokens[i].empty()) want["request.continuation_token"] = tokens[i];
    EXPECT_EQ(calls[i].fields, want) << i;
  }
}

TEST_F(ObjectClientTest, DeletesOneKeyAndPassesRefusalsOn) {
  fake_.PutObjects("tessel-1", {"a", "b"});
  fake_.SetPermissionDenied({"b"});
  auto store = Connect();
  ASSERT_NE(store, nullptr);
  const std::vector<std::string> a = {"a"};
  auto deleted = store->DeleteObject({}, a);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, a);
  const std::vector<std::string> b = {"b"};
  auto refused = store->DeleteObject({}, b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kPermissionError);
  // One comparison covers both calls: "a" is gone and the refused "b" is still there.
  EXPECT_EQ(fake_.Objects("tessel-1"), b);

  auto calls = fake_.Calls("DeleteObject");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields, (std::map<std::string, std::string>{{"header.Id", "tessel-1"},
                                                                 {"header.token", "token-1"},
                                                                 {"request.objects.0.key", "a"}}));
}

TEST_F(ObjectClientTest, StopCancelsTheCalls) {
  std::stop_source stop;
  auto client = NewClientFromToken(fake_.address(), "tessel-1", "token-1",
                                   {.transport = {}, .stop = stop.get_token()});
  ASSERT_TRUE(client.has_value());
  // The client already exists, so it is the listing itself that has to fail, and before the daemon
  // records a call.
  stop.request_stop();
  EXPECT_FALSE((*client)->ListObjects("", "", 1000).has_value());
  EXPECT_EQ(fake_.CallCount("ListObjects"), 0u);
}

}  // namespace
}  // namespace keelbox::outbound
