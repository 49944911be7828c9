#pragma once

// The Redis server of scripts/services (KEELBOX_TEST_REDIS_ADDR). Each test program uses a
// database index of its own and empties it first, so that programs running side by side do not
// meet.

#include <cstdlib>
#include <optional>
#include <string>

#include "remote/redis_client.h"

namespace keelbox::remote::testing {

inline constexpr const char* kNoRedis =
    "KEELBOX_TEST_REDIS_ADDR is not set; start a server with scripts/services start <dir> and "
    "source <dir>/services.env";

// The address with database `db`, emptied; nullopt without a server.
inline std::optional<RedisAddress> FreshRedis(int db) {
  const char* env = std::getenv("KEELBOX_TEST_REDIS_ADDR");
  if (env == nullptr || *env == '\0') return std::nullopt;
  auto address = RedisAddress::Parse(env);
  if (!address) return std::nullopt;
  address->db = db;
  RedisClient client(*address);
  if (!client.Command({"FLUSHDB"})) return std::nullopt;
  return *address;
}

}  // namespace keelbox::remote::testing
