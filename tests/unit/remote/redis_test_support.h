#pragma once

// The Redis server of scripts/services (KEELBOX_TEST_REDIS_ADDR, with its password in
// KEELBOX_TEST_REDIS_PASSWORD). ctest runs each test case as a process of its own, side by side:
// each case uses a database index of its own (its suite's base plus its place in the suite) and
// empties it first.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "remote/redis_client.h"

namespace keelbox::remote::testing {

inline constexpr const char* kNoRedis =
    "KEELBOX_TEST_REDIS_ADDR is not set; start a server with scripts/services start <dir> and "
    "source <dir>/services.env";

// The server's address and password (database 0, untouched); nullopt when none is set.
inline std::optional<RedisAddress> TestRedis() {
  const char* env = std::getenv("KEELBOX_TEST_REDIS_ADDR");
  if (env == nullptr || *env == '\0') return std::nullopt;
  auto address = RedisAddress::Parse(env);
  if (!address) return std::nullopt;
  if (const char* password = std::getenv("KEELBOX_TEST_REDIS_PASSWORD")) {
    address->password = password;
  }
  return *address;
}

// The address with the running case's database (`base` plus its place in its suite), emptied;
// nullopt without a server. Suites keep their ranges apart; Redis has databases 0 to 15.
inline std::optional<RedisAddress> FreshRedis(int base) {
  int db = base;
  if (const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite()) {
    const auto* running = ::testing::UnitTest::GetInstance()->current_test_info();
    for (int i = 0; i < suite->total_test_count(); ++i) {
      if (suite->GetTestInfo(i) == running) db = base + i;
    }
  }
  auto address = TestRedis();
  if (!address) return std::nullopt;
  address->db = db;
  RedisClient client(*address);
  if (!client.Command({"FLUSHDB"})) return std::nullopt;
  return *address;
}

}  // namespace keelbox::remote::testing
