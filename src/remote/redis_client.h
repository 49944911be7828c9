#pragma once

// A small Redis client on hiredis: one connection, opened on first use and again after any
// connection failure, shared by the threads that call it (one command at a time). Addresses are
// "host:port", optionally followed by "/<database index>" ("127.0.0.1:6379/3"). With a password
// every new connection authenticates (AUTH) before it selects its database.
//
//   auto address = remote::RedisAddress::Parse("127.0.0.1:6379");
//   address->password = env.redis_password;
//   remote::RedisClient redis(*address);
//   auto reply = redis.Command({"GET", key});

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct redisContext;

namespace keelbox::remote {

struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  int db = 0;
  // Sent with AUTH on connecting; empty sends none. A secret: never logged, not in ToString.
  std::string password;

  // An error names the text and the form it must have. The password is not part of the text.
  static Result<RedisAddress> Parse(const std::string& text);
  std::string ToString() const;  // "127.0.0.1:6379/0"
};

// One reply. Redis errors ("-ERR ...") are returned as errors, not replies.
struct RedisReply {
  enum class Type : uint8_t { kNil, kString, kInteger, kArray, kStatus };
  Type type = Type::kNil;
  std::string str;  // kString and kStatus
  int64_t integer = 0;
  std::vector<RedisReply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
};

class RedisClient {
 public:
  // `read_timeout` bounds every reply; a blocking command must ask for less than it.
  explicit RedisClient(RedisAddress address,
                       std::chrono::milliseconds read_timeout = std::chrono::seconds(5));
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command given as its argument list. A failure to connect, to authenticate or to
  // select the database, or a lost connection, is ErrorKind::kUnavailable (the next command
  // connects again); a Redis error reply is ErrorKind::kUnknown with Redis' own text (a server
  // that wants a password and got none answers "NOAUTH Authentication required.").
  Result<RedisReply> Command(const std::vector<std::string>& argv);

  // PING; fails like Command.
  Status Ping();

  const RedisAddress& address() const { return address_; }

 private:
  Status ConnectLocked();
  // One command of the connection's set-up (AUTH, SELECT); a failure closes the connection and
  // is returned as `what` followed by Redis' answer.
  Status SetUpLocked(const std::vector<std::string>& argv, std::string_view what);

  RedisAddress address_;
  std::chrono::milliseconds read_timeout_;
  std::mutex mu_;
  redisContext* ctx_ = nullptr;
};

}  // namespace keelbox::remote
