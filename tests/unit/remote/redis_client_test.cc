// The Redis client against the password-protected server of scripts/services: the password is
// sent before the database is selected, and a wrong or missing one fails with Redis' reason.
#include "remote/redis_client.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/remote/redis_test_support.h"

namespace keelbox::remote {
namespace {

TEST(RedisClientTest, AuthenticatesBeforeSelectingItsDatabase) {
  auto server = testing::TestRedis();
  if (!server) GTEST_SKIP() << testing::kNoRedis;
  if (server->password.empty()) GTEST_SKIP() << "KEELBOX_TEST_REDIS_PASSWORD is not set";
  const std::string right = server->password;
  const std::string wrong = "not-" + right;
  struct Case {
    const char* name;
    std::string password;
    int db;
    std::string error;  // the start of the message; empty: the commands work
  } cases[] = {
      {"right password", right, 0, ""},
      {"right password, database 3", right, 3, ""},
      {"wrong password", wrong, 3, "redis: authentication failed: WRONGPASS"},
      {"no password", "", 0, "NOAUTH Authentication required"},
      {"no password, database 3", "", 3, "redis: select database: NOAUTH Authentication required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisAddress address = *server;
    address.password = c.password;
    address.db = c.db;
    RedisClient client(address);
    // Read-only commands: the databases belong to the other suites.
    for (int i = 0; i < 2; ++i) {  // the second one connects again after a refusal
      auto reply = client.Command({"DBSIZE"});
      if (c.error.empty()) {
        EXPECT_TRUE(reply) << reply.error().message;
        EXPECT_TRUE(client.Ping());
        continue;
      }
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().message.starts_with(c.error)) << reply.error().message;
      EXPECT_EQ(reply.error().message.find(right), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace keelbox::remote
