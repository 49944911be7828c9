/*
 * Talks to Redis over one connection that is opened on first use and shared under mu_. Command
 * connects if ctx_ is null, sends the arguments, and copies hiredis' reply into a RedisReply that
 * owns its data. A broken connection is freed and ctx_ set to null, so the next Command dials
 * again, while an error reply from the server leaves the connection in place.
 */
#include "remote/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <utility>

#include "core/files.h"

namespace keelbox::remote {
namespace {

// The whole text must be a number that fits an int: "6379" passes, while "6379x", "" and an
// overflowing value fail.
bool ParseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// 2500 ms gives 2 s and 500000 µs.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies the reply deeply, recursing into arrays, so the result stays valid after freeReplyObject.
// Types without a case, nil among them, give a default-constructed RedisReply.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// Sends one command given as its argument list (binary-safe) and reads its reply; null when the
// connection failed (ctx->errstr says why).
redisReply* RunArgv(redisContext* ctx, const std::vector<std::string>& argv) {
  // These pointers borrow from `argv`, which must stay unchanged until the call returns; the
  // separate lengths let arguments contain zero bytes.
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(ctx, static_cast<int>(args.size()), args.data(), lens.data()));
}

}  // namespace

Result<RedisAddress> RedisAddress::Parse(const std::string& text) {
  auto bad = [&] {
    return Fail(ErrorKind::kInvalidArgument,
                "invalid Redis address \"" + text + "\": want host:port or host:port/db");
  };
  RedisAddress a;
  std::string_view rest = text;
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    if (!ParseInt(rest.substr(slash + 1), a.db) || a.db < 0) return bad();
    rest = rest.substr(0, slash);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  a.host = std::string(rest.substr(0, colon));
  if (!ParseInt(rest.substr(colon + 1), a.port) || a.port <= 0 || a.port > 65535) return bad();
  return a;
}

std::string RedisAddress::ToString() const {
  return host + ":" + std::to_string(port) + "/" + std::to_string(db);
}

RedisClient::RedisClient(RedisAddress address, std::chrono::milliseconds read_timeout)
    : address_(std::move(address)), read_timeout_(read_timeout) {}

RedisClient::~RedisClient() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// The caller holds mu_. On success ctx_ is connected, authenticated and on the right database; on
// failure it is null again.
Status RedisClient::ConnectLocked() {
  if (ctx_ != nullptr) return {};
  redisContext* c = redisConnectWithTimeout(address_.host.c_str(), address_.port,
                                            ToTimeval(std::chrono::seconds(2)));
  if (c == nullptr) return Fail(ErrorKind::kUnavailable, "redis: cannot allocate a connection");
  // hiredis reports a failed connect in a context that still has to be freed, and errstr lives
  // inside it, so the message is built first.
  if (c->err != 0) {
    std::string msg =
        "dial tcp " + address_.host + ":" + std::to_string(address_.port) + ": " + c->errstr;
    redisFree(c);
    return Fail(ErrorKind::kUnavailable, std::move(msg));
  }
  // hiredis opens its socket without close-on-exec.
  (void)core::SetCloseOnExec(c->fd);
  redisSetTimeout(c, ToTimeval(read_timeout_));
  // Stored before the set-up commands because SetUpLocked works on ctx_ and clears it on failure.
  ctx_ = c;
  // The password goes as an argument of its own (never formatted into a text) and Redis' answer
  // to a wrong one does not repeat it.
  if (!address_.password.empty()) {
    if (auto st = SetUpLocked({"AUTH", address_.password}, "redis: authentication failed: "); !st) {
      return st;
    }
  }
  // A new Redis connection starts on database 0, so only another one needs selecting.
  if (address_.db != 0) {
    if (auto st = SetUpLocked({"SELECT", std::to_string(address_.db)}, "redis: select database: ");
        !st) {
      return st;
    }
  }
  return {};
}

Status RedisClient::SetUpLocked(const std::vector<std::string>& argv, std::string_view what) {
  redisReply* r = RunArgv(ctx_, argv);
  const bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
  // The text is copied out here because both sources are freed below.
  std::string msg = r == nullptr
                        ? std::string(ctx_->errstr)
                        : (r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "");
  if (r != nullptr) freeReplyObject(r);
  if (ok) return {};
  // Dropping the connection keeps a later Command from running unauthenticated or on the wrong
  // database.
  redisFree(ctx_);
  ctx_ = nullptr;
  return Fail(ErrorKind::kUnavailable, std::string(what) + msg);
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  if (auto st = ConnectLocked(); !st) return std::unexpected(st.error());
  redisReply* r = RunArgv(ctx_, argv);
  // After such an error hiredis cannot reuse the context. The command is not sent again, since the
  // server may already have run it.
  if (r == nullptr) {
    std::string msg = std::string("redis: ") + ctx_->errstr;
    redisFree(ctx_);
    ctx_ = nullptr;
    return Fail(ErrorKind::kUnavailable, std::move(msg));
  }
  if (r->type == REDIS_REPLY_ERROR) {
    std::string msg(r->str, r->len);
    freeReplyObject(r);
    return Fail(ErrorKind::kUnknown, std::move(msg));
  }
  RedisReply out = Convert(r);
  freeReplyObject(r);
  return out;
}

// Connects if necessary; any reply other than an error counts as success.
Status RedisClient::Ping() {
  auto r = Command({"PING"});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace keelbox::remote
