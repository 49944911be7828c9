// The HTTP frame through a real server on a loopback port: envelope, CORS, routing, the four
// authentication checks against a real SQLite database, the fault guard, limits and logging.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/log_writer.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/time_text.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "fakes/jwt.h"
#include "http/json.h"
#include "security/tokens.h"
#include "zconfig.pb.h"

namespace keelbox::http {
namespace {

using namespace std::chrono_literals;
using fakes::Client;
using fakes::MakeJwt;
using fakes::Reply;

// Seed writes this key into the later of the two mybucket rows and kOldOwnerKey into the earlier
// one. Device tokens signed with the first are expected to pass and those signed with the second
// to be refused.
const std::string kOwnerKey = "owner-key-of-mybucket-0123456789";
const std::string kOldOwnerKey = "an-earlier-mybucket-key";
// Unix seconds for the fixture's clock. Token lifetimes and the access line are checked against
// this moment, so the results don't depend on when the tests run.
constexpr int64_t kNow = 1'700'000'000;

// Joins the text by hand and escapes nothing, so `message` must hold no quotes or backslashes and
// `result` must already be JSON. Envelope(400, "token must exist") gives
// {"code":400,"message":"token must exist","result":null}. Tests compare whole bodies with it, so
// key order and spacing count too.
std::string Envelope(int code, const std::string& message, const std::string& result = "null") {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
         "\",\"result\":" + result + "}";
}

// A string result must bring its own quotes: Ok("\"io\"") stands for the answer "io", while
// Ok("io") would give broken JSON.
std::string Ok(const std::string& result) { return Envelope(200, "Response success", result); }

// A plain connection from `source` (any loopback address), for what curl does not send: bodies
// in tiny chunks, headers that never end, other peer addresses.
class RawConnection {
 public:
  // Reports failure only through connected(). The source address is bound before connecting
  // because that is what the server sees as the peer, which lets one process act as several
  // clients.
  RawConnection(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the source port is 0 and the kernel picks a free one. Several connections from
    // the same address can then be open together.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      // Marks the object as unconnected and keeps the destructor from closing the same descriptor
      // a second time.
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close it twice. Declaring these also leaves it
  // without a move, so a test that has to close early holds it in an optional and resets that.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the server has closed the connection.
  bool Send(std::string_view bytes) {
    // send() may take only part of the bytes, so the loop drops what went out and continues with
    // the rest. True means that the kernel accepted everything, not that the server read it.
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process instead of returning an error.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the answer holds `until` or the server closes (or `limit` passes); what came.
  std::string Read(std::string_view until = {}, std::chrono::milliseconds limit = 10s) {
    // With an empty `until` this reads to the close or the time limit. Both can return an empty
    // string, so tests that expect a refusal also look at closed(), which stays false after a mere
    // timeout.
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches everything received so far, not just the last piece, so a marker split over two
      // reads is still found. Checking before the poll ends the loop without another wait.
      if (!until.empty() && in.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
      // arrives; the limit can be overrun by about one slice.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset, which TCP can send
      // when a server closes with input still unread. Both count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  // Set by Read alone: a failed Send does not change it, so a test must read before it asks
  // closed().
  bool closed_ = false;
};

const std::string kPingRequest = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A chunked POST /v1/echo whose body is `chunks` chunks of one byte.
std::string OneByteChunks(size_t chunks) {
  // One chunk takes 6 bytes on the wire ("1", CRLF, "x", CRLF) to carry 1 byte of body. 1024
  // chunks are therefore 6144 bytes, plus 5 for the closing zero-size chunk, which `chunks` does
  // not include.
  std::string req =
      "POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < chunks; ++i) req += "1\r\nx\r\n";
  return req + "0\r\n\r\n";
}

// An aggregate, so a test names just the fields it changes, as in StartServer({.mode = "test"}),
// and the others keep these defaults. An access_log set in `options` has no effect, since
// StartServer replaces it.
struct ServerSetup {
  std::string mode{};
  // Covers loopback in both address families, so the `inner: true` header is honoured for the test
  // clients unless a test passes other ranges.
  std::vector<std::string> trusted = {"127.0.0.0/8", "::1"};
  ServerOptions options{};
};

class ServerTest : public fakes::ApiServerFixture {
 protected:
  ServerTest() : ApiServerFixture(core::Clock::SystemTime(std::chrono::seconds(kNow))) {}

  void SetUp() override {
    // An ASSERT inside the base SetUp leaves only that function. This wrapper stops here as well,
    // before scratch_ and db_ are used half set up.
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    root_ = scratch_->root();
    Seed();
  }

  // Runs before a server exists, so a test can still change the rows and then call StartServer. It
  // leaves one usable account, one deleted account, four bucket keys and one known device.
  void Seed() {
    db::AccountEntity alice;
    alice.username = "alice";
    alice.status = 1;
    alice.access_pass = "pass-digest";  // the claim of AccessToken
    ASSERT_TRUE(db_->Create(alice).has_value());
    // Read after Create because the entity was given no id before it. Tokens and expected answers
    // are built from this value and not from a fixed number.
    alice_id_ = alice.id;
    db::AccountEntity bob;
    bob.username = "bob";
    ASSERT_TRUE(db_->Create(bob).has_value());
    bob_id_ = bob.id;
    // The id is kept although the account is deleted, so tests can make correctly signed tokens
    // whose account is no longer accepted. These must end in "The current token is illegal", not
    // in a parsing error.
    ASSERT_TRUE(db_->Delete<db::AccountEntity>("id=?", {bob_id_}).has_value());

    // The order matters: the old mybucket key goes in before the current one, with rows of other
    // buckets around them. A lookup that took the first mybucket row, or simply the last row of
    // another bucket, would fail the device cases. c_str() gives the four pairs the same type,
    // which the braced list needs.
    for (auto [bucket, key] :
         {std::pair{"sharebucket1", "share-key"}, std::pair{"mybucket", kOldOwnerKey.c_str()},
          std::pair{"sharebucket2", "share-key-2"}, std::pair{"mybucket", kOwnerKey.c_str()}}) {
      db::StorageAccessInfoEntity row;
      row.bucket = bucket;
      row.token_key = key;
      ASSERT_TRUE(db_->Create(row).has_value());
    }
    db::CrestEntity device;
    device.device_id = "dev-1";
    ASSERT_TRUE(db_->Create(device).has_value());
  }

  // The handlers under authentication mostly return what the check stored in the request, so one
  // answer shows both that the check passed and which identity it filled in. ordered_json keeps
  // the keys in the order written, which the text comparisons rely on.
  void AddTestRoutes(Router& r) {
    auto account = r.Group("/v1/account");
    // ":id" first: the fixed "info" must still win.
    account.Add(Method::kGet, "/:id", Auth::kUser, [](Request& req) {
      return Success(nlohmann::ordered_json{{"id", req.Param("id")}});
    });
    account.Add(Method::kGet, "/info", Auth::kUser, [](Request& req) {
      return Success(
          nlohmann::ordered_json{{"userId", req.UserId()}, {"userName", req.UserName()}});
    });
    account.Add(Method::kPost, "/modify_access_password", Auth::kAccess, [](Request& req) {
      return Success(nlohmann::ordered_json{{"userId", req.UserId()}});
    });
    account.Add(Method::kPost, "/bind_tessel", Auth::kCloud, [](Request& req) {
      return Success(nlohmann::ordered_json{{"userId", req.UserId()},
                                            {"email", req.Email()},
                                            {"uuid", req.Uuid()},
                                            {"vrel_account", req.VrelAccount()}});
    });
    r.Group("/v1/space").Add(Method::kGet, "/info", Auth::kDevice, [](Request& req) {
      return Success(nlohmann::ordered_json{{"device_id", req.DeviceId()}});
    });
    auto v1 = r.Group("/v1");
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    v1.Add(Method::kGet, "/boom", Auth::kNone,
           [](Request&) -> Response { throw std::runtime_error("kaboom: disk on fire"); });
    // Reports the size of the body rather than its content, along with the undecoded query and the
    // peer address, so large bodies can be checked with a short answer.
    v1.Add(Method::kPost, "/echo", Auth::kNone, [](Request& req) {
      return Success(nlohmann::ordered_json{
          {"bytes", req.body().size()}, {"query", req.raw_query()}, {"peer", req.peer_address()}});
    });
    // A test must assign slow_release_ before it requests this route, since waiting on an empty
    // future is undefined. Only the first caller fulfils slow_entered_; a second set_value on the
    // same promise would throw.
    v1.Add(Method::kGet, "/slow", Auth::kNone, [this](Request&) {
      if (slow_count_++ == 0) slow_entered_.set_value();
      slow_release_.wait();
      return Success("slow done");
    });
    // The length 6 is given explicitly because the fifth byte is NUL: building the string from the
    // literal alone would stop after 4 bytes.
    v1.Add(Method::kGet, "/download", Auth::kNone, [](Request&) {
      return Raw("application/zip", std::string("PK\x03\x04\0\xff", 6),
                 {{"Content-Disposition", "attachment; filename=logs.zip"}});
    });
    // The file named by ?path=, removed after sending when ?remove=1.
    v1.Add(Method::kGet, "/file", Auth::kNone, [](Request& req) {
      // A missing `remove` compares unequal to "1" and so keeps the file. An error from RawFile
      // becomes a normal failure envelope with its message.
      auto r = RawFile("application/zip", std::string(req.Query("path").value_or("")),
                       {{"Content-Disposition", "attachment; filename=logs.zip"}},
                       req.Query("remove") == "1" ? AfterSending::kRemove : AfterSending::kKeep);
      return r ? std::move(*r) : Fail(r.error().message);
    });
    // Where each kind of route runs: the answer says whether it was the IO thread.
    const std::pair<const char*, Runs> placements[] = {
        {"/runs/inline", Runs::kInline},
        {"/runs/database", Runs::kDatabase},
        {"/runs/may_block", Runs::kMayBlock},
    };
    // Two routes per placement, one open and one behind the user check, for instance /runs/inline
    // and /runs/inline/user. The pair shows whether the check itself moves a request to another
    // thread.
    for (const auto& [path, runs] : placements) {
      for (Auth auth : {Auth::kNone, Auth::kUser}) {
        r.Add(Method::kGet, std::string(path) + (auth == Auth::kUser ? "/user" : ""), auth, runs,
              [this](Request&) { return Success(OnServeThread() ? "io" : "worker"); });
      }
    }
    // Registered without a placement to pin the default, which is expected to be a worker.
    r.Add(Method::kGet, "/runs/unsaid", Auth::kNone,
          [this](Request&) { return Success(OnServeThread() ? "io" : "worker"); });
  }

  // Mode and trusted ranges are written before StartServing so that they are in place when the
  // server starts. A test that needs other values has to pass them here rather than change them
  // afterwards.
  void StartServer(ServerSetup setup = {}) {
    zconfig_.mutable_deploy()->set_mode(setup.mode);
    env_.trusted_internal = setup.trusted;
    ServerOptions options = setup.options;
    options.access_log = access_;
    StartServing(
        [this](Server& s) {
          RegisterCoreRoutes(s.Routes());
          AddTestRoutes(s.Routes());
        },
        options);
  }

  // Needs a started server, because the port is read from it. An IPv6 host must come with its
  // brackets, as in Base("[::1]").
  std::string Base(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(server_->Port());
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test goes on with an empty token and is already marked as failed.
  std::string LocalToken(int64_t id, const std::string& name) {
    auto t = tokens_.GenerateToken(id, name);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  // Sets the clock back 691200 seconds, to 1699308800, issues the token there and returns to kNow.
  // This works as long as a local token lives less than eight days. The clock must be restored, or
  // later tokens would be old as well.
  std::string ExpiredLocalToken() {
    clock_.Set(core::Clock::SystemTime(std::chrono::seconds(kNow - 8 * 24 * 3600)));
    std::string t = LocalToken(alice_id_, "alice");
    clock_.Set(core::Clock::SystemTime(std::chrono::seconds(kNow)));
    return t;
  }
  // The claim must equal the access_pass that Seed gave alice, so hers passes. For bob the same
  // token is well formed, and the refusal comes from his deleted account.
  std::string AccessToken(int64_t id) {
    auto t = tokens_.GenerateAccessPassToken(id, "pass-digest");
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }

  std::string root_;
  int64_t alice_id_ = 0;
  int64_t bob_id_ = 0;
  // Atomic because several blocked handlers may run on different threads at once.
  std::atomic<int> slow_count_{0};
  std::promise<void> slow_entered_;
  // Shared, so that a single set_value on the test's promise releases however many handlers are
  // waiting.
  std::shared_future<void> slow_release_;
};

const std::vector<std::pair<std::string, std::string>> kCors = {
    {"access-control-allow-origin", "*"},         {"access-control-max-age", "86400"},
    {"access-control-allow-methods", "*"},        {"access-control-allow-headers", "*"},
    {"access-control-allow-credentials", "true"},
};

// Called for successes, 404s, OPTIONS, exceptions, raw bytes and files, so a change that loses the
// headers on one of these paths is noticed. `what` names the case in the failure text.
void ExpectCors(const Reply& r, const std::string& what) {
  for (const auto& [name, value] : kCors) EXPECT_EQ(r.Header(name), value) << what << " " << name;
}

TEST_F(ServerTest, PingAnswersTheEnvelopeWithCorsAndKeepsTheConnection) {
  StartServer();
  const Reply first = client_->Get("/v1/ping");
  ASSERT_EQ(first.curl_code, 0);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"code":200,"message":"Response success","result":"pong success"})");
  EXPECT_EQ(first.Header("content-type"), "application/json; charset=utf-8");
  ExpectCors(first, "ping");
  const Reply second = client_->Get("/v1/ping");
  EXPECT_EQ(second.status, 200);
  // Both requests go through the same client, so this fails if the server closes the connection
  // after an answer.
  EXPECT_TRUE(second.reused_connection);
}

// Pins exact matching: a trailing or doubled slash is another path, a GET route does not answer
// HEAD or POST, and a group prefix such as /v1/space is no route by itself.
TEST_F(ServerTest, UnknownPathsAndMethodsGetPlain404WithCors) {
  StartServer();
  struct Case {
    std::string method;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"GET", "/nope"},       {"POST", "/v1/ping"}, {"DELETE", "/v1/account/info"},
      {"GET", "/v1/ping/"},   {"HEAD", "/v1/ping"}, {"GET", "//v1/ping"},
      {"PUT", "/v1/account"}, {"GET", "/v1/space"},
  };
  for (const auto& c : cases) {
    const Reply r = client_->Call(c.method, c.path);
    ASSERT_EQ(r.curl_code, 0) << c.method << " " << c.path;
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    // An answer to HEAD has no body in HTTP, so only its status and headers can be checked.
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found") << c.path;
    }
    ExpectCors(r, c.method + " " + c.path);
  }
  ASSERT_TRUE(log_->WaitFor("status_code:404,client_ip:127.0.0.1,req_method:GET,req_uri:/nope,"));
}

// The list includes a path without a route and a device route with a worthless token. All get 200,
// so OPTIONS has to be answered ahead of both routing and authentication.
TEST_F(ServerTest, OptionsEndsWithCorsAndNoRequestLog) {
  StartServer();
  for (std::string path : {"/v1/ping", "/v1/space/info", "/no/such/path?x=1"}) {
    const Reply r = client_->Call("OPTIONS", path, {"Authorization: Bearer nothing"});
    ASSERT_EQ(r.curl_code, 0) << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.Header("content-length"), "0") << path;
    ExpectCors(r, "OPTIONS " + path);
  }
  // A later request's log line shows that the OPTIONS requests wrote none.
  ASSERT_EQ(client_->Get("/v1/ping").status, 200);
  ASSERT_TRUE(log_->WaitFor("req_uri:/v1/ping,"));
  EXPECT_EQ(log_->text().find("OPTIONS"), std::string::npos) << log_->text();
  // The access line is written for them all.
  EXPECT_TRUE(access_->WaitFor("| 200 |"));
  EXPECT_TRUE(access_->WaitFor("| 127.0.0.1 | OPTIONS /no/such/path?x=1\n"));
}

TEST_F(ServerTest, FixedSegmentBeatsTheParameter) {
  StartServer();
  const std::string auth = "Authorization: Bearer " + LocalToken(alice_id_, "alice");
  EXPECT_EQ(client_->Get("/v1/account/info", {auth}).body,
            Ok(R"({"userId":)" + std::to_string(alice_id_) + R"(,"userName":"alice"})"));
  EXPECT_EQ(client_->Get("/v1/account/42", {auth}).body, Ok(R"({"id":"42"})"));
  // The parameter reaches the handler decoded: a%20b arrives as "a b". Only req.raw_query() keeps
  // its escapes.
  EXPECT_EQ(client_->Get("/v1/account/a%20b", {auth}).body, Ok(R"({"id":"a b"})"));
}

struct AuthCase {
  std::string name;
  std::string method;
  std::string path;
  std::string authorization;  // the header value; empty: no header
  std::vector<std::string> extra;
  std::string body;  // the whole expected answer
};

// A failed transfer ends the remaining cases because ASSERT returns from this function, while a
// wrong answer is recorded and the loop goes on.
void RunCases(Client& client, const std::vector<AuthCase>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.extra;
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    const Reply r = client.Call(c.method, c.path, headers);
    ASSERT_EQ(r.curl_code, 0) << c.name;
    // Refusals are expected with HTTP status 200 too; whether the request was let in shows only in
    // the envelope's code and message.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// The code for a refusal depends on the kind of route. A missing token gives 420 on cloud routes
// and 400 on the other three. A token that does not verify gives 400 on user routes and 420
// elsewhere. A verified token whose account or device is not accepted gives 400.
TEST_F(ServerTest, AuthenticationChecks) {
  StartServer();
  const std::string alice = std::to_string(alice_id_);
  const std::string local = LocalToken(alice_id_, "alice");
  // Moves the clock while the server is already running, but puts it back before a request is
  // sent, so the requests are judged at kNow.
  const std::string expired = ExpiredLocalToken();
  const std::string deleted = LocalToken(bob_id_, "bob");
  const std::string access = AccessToken(alice_id_);
  const std::string access_deleted = AccessToken(bob_id_);
  const std::string cloud = MakeJwt(
      R"({"user_id":7,"email":"owner@example.com","vrel_account":"vr-1","token_hash":"h","uuid":"u-1"})",
      kUserKey);
  const std::string device = MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey);
  const std::string device_old_key = MakeJwt(R"({"device_id":"dev-1"})", kOldOwnerKey);
  // Signed with the current key, so verification succeeds and the refusal comes from the missing
  // device row.
  const std::string device_unknown = MakeJwt(R"({"device_id":"dev-x"})", kOwnerKey);

  const std::string must_exist = "token must exist";
  const std::string parsing = "token parsing error";
  const std::string illegal = "The current token is illegal";
  const std::string u = "/v1/account/info";
  const std::string a = "/v1/account/modify_access_password";
  const std::string c = "/v1/account/bind_tessel";
  const std::string d = "/v1/space/info";

  // The scheme word is not checked: in "Token \t <token>  extra" the second field between blanks
  // is the token and the rest is ignored. The `inner` header replaces the device token only with
  // the exact value "true", and the handler then sees an empty device id.
  RunCases(
      *client_,
      {
          {"U without header", "GET", u, "", {}, Envelope(400, must_exist)},
          {"U Bearer only", "GET", u, "Bearer", {}, Envelope(400, must_exist)},
          {"U Bearer and blanks", "GET", u, "Bearer   ", {}, Envelope(400, must_exist)},
          {"U garbage", "GET", u, "Bearer abc.def", {}, Envelope(400, parsing)},
          {"U expired", "GET", u, "Bearer " + expired, {}, Envelope(400, parsing)},
          {"U cloud token", "GET", u, "Bearer " + cloud, {}, Envelope(400, parsing)},
          {"U deleted account", "GET", u, "Bearer " + deleted, {}, Envelope(400, illegal)},
          {"U valid",
           "GET",
           u,
           "Bearer " + local,
           {},
           Ok(R"({"userId":)" + alice + R"(,"userName":"alice"})")},
          {"U any scheme, runs of blanks",
           "GET",
           u,
           "Token \t " + local + "  extra",
           {},
           Ok(R"({"userId":)" + alice + R"(,"userName":"alice"})")},

          {"A Bearer only", "POST", a, "Bearer", {}, Envelope(400, must_exist)},
          {"A expired", "POST", a, "Bearer " + expired, {}, Envelope(420, parsing)},
          {"A cloud token", "POST", a, "Bearer " + cloud, {}, Envelope(420, parsing)},
          {"A deleted account", "POST", a, "Bearer " + access_deleted, {}, Envelope(400, illegal)},
          {"A access token", "POST", a, "Bearer " + access, {}, Ok(R"({"userId":)" + alice + "}")},
          {"A local token lacks the access password claim",
           "POST",
           a,
           "Bearer " + local,
           {},
           Envelope(400, illegal)},

          {"C Bearer only", "POST", c, "Bearer", {}, Envelope(420, must_exist)},
          {"C local token", "POST", c, "Bearer " + local, {}, Envelope(420, parsing)},
          {"C valid",
           "POST",
           c,
           "Bearer " + cloud,
           {},
           Ok(R"({"userId":7,"email":"owner@example.com","uuid":"u-1","vrel_account":"vr-1"})")},

          {"D Bearer only", "GET", d, "Bearer", {}, Envelope(400, must_exist)},
          {"D expired local", "GET", d, "Bearer " + expired, {}, Envelope(420, parsing)},
          {"D key of an earlier mybucket row",
           "GET",
           d,
           "Bearer " + device_old_key,
           {},
           Envelope(420, parsing)},
          {"D unknown device", "GET", d, "Bearer " + device_unknown, {}, Envelope(400, illegal)},
          {"D valid", "GET", d, "Bearer " + device, {}, Ok(R"({"device_id":"dev-1"})")},
          {"D inner from loopback", "GET", d, "", {"inner: true"}, Ok(R"({"device_id":""})")},
          {"D inner not exactly true", "GET", d, "", {"inner: TRUE"}, Envelope(400, must_exist)},
      });
  // The cloud and device refusals log the verification error; never the token.
  EXPECT_TRUE(log_->WaitFor("token parse err is "));
  // Both waits come before the searches for the tokens, so those searches run on a log that
  // already holds refusal lines.
  EXPECT_TRUE(log_->WaitFor("token err is "));
  EXPECT_EQ(log_->text().find(local), std::string::npos);
  EXPECT_EQ(log_->text().find(device_old_key), std::string::npos);
}

// In this mode the cloud and device handlers run without an identity, so their fields are 0 or
// empty. User and access routes still demand a token.
TEST_F(ServerTest, TestModeOpensCloudAndDeviceRoutesOnly) {
  StartServer({.mode = "test"});
  RunCases(*client_,
           {
               {"U", "GET", "/v1/account/info", "Bearer", {}, Envelope(400, "token must exist")},
               {"A",
                "POST",
                "/v1/account/modify_access_password",
                "",
                {},
                Envelope(400, "token must exist")},
               {"C",
                "POST",
                "/v1/account/bind_tessel",
                "",
                {},
                Ok(R"({"userId":0,"email":"","uuid":"","vrel_account":""})")},
               {"D", "GET", "/v1/space/info", "Bearer", {}, Ok(R"({"device_id":""})")},
           });
}

// The ranges leave out loopback, so the header must change nothing: no token gives 400, a bad one
// 420 and a good one passes with its own device id, not the empty one of an inner call.
TEST_F(ServerTest, InnerFromAnUntrustedPeerIsCheckedAsUsual) {
  StartServer({.trusted = {"10.0.0.0/8", "fd00::/8"}});
  const std::string device = MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey);
  RunCases(*client_, {
                         {"no token",
                          "GET",
                          "/v1/space/info",
                          "",
                          {"inner: true"},
                          Envelope(400, "token must exist")},
                         {"bad token",
                          "GET",
                          "/v1/space/info",
                          "Bearer x.y.z",
                          {"inner: true"},
                          Envelope(420, "token parsing error")},
                         {"good token",
                          "GET",
                          "/v1/space/info",
                          "Bearer " + device,
                          {"inner: true"},
                          Ok(R"({"device_id":"dev-1"})")},
                     });
}

TEST_F(ServerTest, InnerFromIpv6Loopback) {
  StartServer();
  Client v6(Base("[::1]"));
  const Reply r = v6.Get("/v1/space/info", {"inner: true"});
  // A transfer that fails here is taken to mean that the machine has no IPv6 loopback, so the test
  // is skipped and not failed.
  if (r.curl_code != 0) GTEST_SKIP() << "no IPv6 loopback here (curl code " << r.curl_code << ")";
  EXPECT_EQ(r.body, Ok(R"({"device_id":""})"));
  const Reply echo = v6.Call("POST", "/v1/echo", {}, "x");
  EXPECT_EQ(echo.body, Ok(R"({"bytes":1,"query":"","peer":"::1"})"));
}

TEST_F(ServerTest, WithoutAMybucketRowEveryDeviceTokenIsRefused) {
  // Removes both mybucket rows before the server starts. The earlier owner key must not come back
  // into use, nor may the key of another bucket step in, while inner calls need no key and go on
  // working.
  ASSERT_TRUE(
      db_->DeletePermanently<db::StorageAccessInfoEntity>("bucket=?", {"mybucket"}).has_value());
  StartServer();
  RunCases(*client_, {
                         {"owner key token",
                          "GET",
                          "/v1/space/info",
                          "Bearer " + MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey),
                          {},
                          Envelope(420, "token parsing error")},
                         {"empty key token",
                          "GET",
                          "/v1/space/info",
                          "Bearer " + MakeJwt(R"({"device_id":"dev-1"})", ""),
                          {},
                          Envelope(420, "token parsing error")},
                         {"share key token",
                          "GET",
                          "/v1/space/info",
                          "Bearer " + MakeJwt(R"({"device_id":"dev-1"})", "share-key"),
                          {},
                          Envelope(420, "token parsing error")},
                         {"inner still passes",
                          "GET",
                          "/v1/space/info",
                          "",
                          {"inner: true"},
                          Ok(R"({"device_id":""})")},
                     });
}

TEST_F(ServerTest, FaultGuardAnswersFailWithTheExceptionText) {
  StartServer();
  const Reply r = client_->Get("/v1/boom");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Envelope(400, "kaboom: disk on fire"));
  ExpectCors(r, "boom");
  // An exception costs only its own request; the server must go on answering.
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
}

TEST_F(ServerTest, RequestLogHasAnEmptyBodySlotAndNoSecrets) {
  StartServer();
  const std::string token = LocalToken(alice_id_, "alice");
  const Reply r = client_->Call("POST", "/v1/echo?x=1&y=%20", {"Authorization: Bearer " + token},
                                R"({"password":"hunter2-secret"})");
  EXPECT_EQ(r.body, Ok(R"({"bytes":29,"query":"x=1\u0026y=%20","peer":"127.0.0.1"})"));
  // The expected text ends with the quote that follows "body:" directly, which proves that the
  // slot is empty even though the request had a body.
  ASSERT_TRUE(log_->WaitFor(
      R"("msg":"Middleware for this request","http":"status_code:200,client_ip:127.0.0.1,)"
      R"(req_method:POST,req_uri:/v1/echo?x=1&y=%20,body:")"));
  EXPECT_TRUE(access_->WaitFor("| 200 |"));
  // The word "Bearer" is in the list so that a logged Authorization header is caught even if its
  // token were cut or masked.
  for (const std::string& secret : {token, std::string("hunter2-secret"), std::string("Bearer")}) {
    EXPECT_EQ(log_->text().find(secret), std::string::npos) << secret;
    EXPECT_EQ(access_->text().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(access_->text().find(" | 127.0.0.1 | POST /v1/echo?x=1&y=%20\n"), std::string::npos)
      << access_->text();
}

TEST_F(ServerTest, BodiesUpToTheLimitPassAndLargerOnesAreRefused) {
  StartServer();
  // 64 << 10 is 65536 bytes, exactly the limit, sent once with a length and once in chunks. The
  // refused bodies below are one byte longer.
  const std::string exact(64 << 10, 'a');
  const Reply ok = client_->Call("POST", "/v1/echo", {}, exact);
  EXPECT_EQ(ok.body, Ok(R"({"bytes":65536,"query":"","peer":"127.0.0.1"})"));
  const Reply chunked_ok = client_->Call("POST", "/v1/echo", {"Transfer-Encoding: chunked"}, exact);
  EXPECT_EQ(chunked_ok.body, Ok(R"({"bytes":65536,"query":"","peer":"127.0.0.1"})"));

  struct Case {
    std::string name;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"content-length", {}},
      {"chunked", {"Transfer-Encoding: chunked"}},
  };
  for (const auto& c : cases) {
    // A new client per case, since its connection is expected to be cut. client_ keeps its own
    // connection and shows that the server still answers others.
    Client other(Base());
    const Reply big = other.Call("POST", "/v1/echo", c.headers, std::string((64 << 10) + 1, 'b'));
    // The connection is closed without reading the body: no answer at all.
    EXPECT_NE(big.curl_code, 0) << c.name;
    // Zero means that no status line arrived, so the refusal is a bare close and not an error
    // answer.
    EXPECT_EQ(big.status, 0) << c.name;
    EXPECT_EQ(client_->Get("/v1/ping").status, 200) << c.name;
  }
}

TEST_F(ServerTest, BodiesOfManyTinyChunksAreRefused) {
  // The parser keeps a record per chunk: a body in 1-byte chunks would cost many times its size,
  // so the number of chunks is bounded as well as the bytes.
  StartServer();
  RawConnection at_limit(server_->Port());
  ASSERT_TRUE(at_limit.Send(OneByteChunks(kMaxBodyChunks)));
  // "bytes" comes before "peer" in the echo, so once "peer" has arrived the number is complete.
  // 1024 is the chunk limit itself, which still passes.
  EXPECT_NE(at_limit.Read("peer").find(R"("bytes":1024,)"), std::string::npos);

  RawConnection over(server_->Port());
  // The result of Send is not checked: the server may close while the chunks are still going out,
  // so both outcomes are acceptable.
  over.Send(OneByteChunks(kMaxBodyChunks + 1));
  EXPECT_EQ(over.Read(), "");
  EXPECT_TRUE(over.closed());

  // The 64 KiB of the flood that found it: refused after the first 1024 chunks.
  RawConnection flood(server_->Port());
  // 65536 chunks carry a body that is within the byte limit, so only the count of chunks can be
  // the reason for the refusal.
  flood.Send(OneByteChunks(64 << 10));
  EXPECT_EQ(flood.Read(), "");
  EXPECT_TRUE(flood.closed());
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
}

TEST_F(ServerTest, AConnectionWhoseHeadersDoNotEndIsClosed) {
  StartServer({.options = {.read_timeout = 200ms}});
  RawConnection slow(server_->Port());
  // The blank line that ends the headers is left out, so the server keeps waiting for more until
  // its read timeout.
  ASSERT_TRUE(slow.Send("GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"));
  // Another connection is served meanwhile.
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
  // The 10 s limit is far above the 200 ms timeout. Together with closed() it tells a close by the
  // server from this side giving up.
  EXPECT_EQ(slow.Read({}, 10s), "");
  EXPECT_TRUE(slow.closed());
}

TEST_F(ServerTest, OnePeerCannotTakeEveryConnection) {
  StartServer({.options = {.max_connections_per_peer = 2}});
  const int port = server_->Port();
  // Two connections of 127.0.0.1, each with an answer, so that both are counted.
  std::optional<RawConnection> first(std::in_place, port);
  RawConnection second(port);
  for (RawConnection* c : {&*first, &second}) {
    ASSERT_TRUE(c->Send(kPingRequest));
    ASSERT_NE(c->Read("pong success").find("pong success"), std::string::npos);
  }
  // A third one of the same address is closed at once.
  RawConnection third(port);
  // Not asserted, because the server may already have closed the connection before the request is
  // written.
  third.Send(kPingRequest);
  EXPECT_EQ(third.Read(), "");
  EXPECT_TRUE(third.closed());
  // Another address is served.
  RawConnection other(port, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(kPingRequest));
  EXPECT_NE(other.Read("pong success").find("pong success"), std::string::npos);
  // Once one of the first two goes (the server sees it close a moment later), the address gets
  // its place back.
  first.reset();
  bool served = false;
  // Retries because the server learns of the close with some delay. A refused attempt ends quickly
  // on its close, and `again` is destroyed at the end of each round, so the attempts don't hold
  // places themselves.
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    RawConnection again(port);
    again.Send(kPingRequest);
    served = again.Read("pong success").find("pong success") != std::string::npos;
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, RefusedConnectionsDoNotUseUpTheServer) {
  // Far more refusals than connections the server may hold; then the other limit, in all.
  StartServer({.options = {.max_connections = 3, .max_connections_per_peer = 1}});
  const int port = server_->Port();
  RawConnection held(port);
  ASSERT_TRUE(held.Send(kPingRequest));
  ASSERT_NE(held.Read("pong success").find("pong success"), std::string::npos);
  // If a refused connection kept its place in the count of 3, these 50 would fill the server and
  // the connections from new addresses below would be turned away.
  for (int i = 0; i < 50; ++i) {
    RawConnection refused(port);
    refused.Send(kPingRequest);
    EXPECT_EQ(refused.Read(), "") << i;
  }
  // Together with `held` these make three connections from three addresses, which fills the total
  // without passing the limit of one per address.
  RawConnection second(port, "127.0.0.2");
  RawConnection third(port, "127.0.0.3");
  for (RawConnection* c : {&second, &third}) {
    ASSERT_TRUE(c->Send(kPingRequest));
    EXPECT_NE(c->Read("pong success").find("pong success"), std::string::npos);
  }
  // Comes from an address not used so far, so the limit per peer cannot be the cause; only the
  // total of 3 refuses it.
  RawConnection fourth(port, "127.0.0.4");
  fourth.Send(kPingRequest);
  EXPECT_EQ(fourth.Read(), "");
  EXPECT_TRUE(fourth.closed());
}

TEST_F(ServerTest, LongUrisAreLoggedCut) {
  StartServer();
  // 6 + 4000 = 4006 bytes, the number expected in the logged suffix. The first 256 bytes are kept,
  // that is "/nope/" and 250 letters; the searches for a 300-byte prefix show that nothing longer
  // was written.
  const std::string uri = "/nope/" + std::string(4000, 'u');
  EXPECT_EQ(client_->Get(uri).status, 404);
  const std::string logged = uri.substr(0, 256) + "...(4006 bytes)";
  ASSERT_TRUE(log_->WaitFor("req_uri:" + logged + ",body:"));
  ASSERT_TRUE(access_->WaitFor("| GET " + logged + "\n"));
  EXPECT_EQ(log_->text().find(uri.substr(0, 300)), std::string::npos);
  EXPECT_EQ(access_->text().find(uri.substr(0, 300)), std::string::npos);
}

TEST_F(ServerTest, RawAnswersCarryTheirBytesAndHeaders) {
  StartServer();
  const Reply r = client_->Get("/v1/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("PK\x03\x04\0\xff", 6));
  EXPECT_EQ(r.Header("content-type"), "application/zip");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=logs.zip");
  ExpectCors(r, "download");
}

TEST_F(ServerTest, ABlockedHandlerDoesNotHoldUpOthers) {
  StartServer();
  std::promise<void> release;
  // Must be set before the request is sent, because the handler waits on it. The same holds for
  // the next test.
  slow_release_ = release.get_future().share();
  auto entered = slow_entered_.get_future();
  // Has its own client, since client_ is used by the main thread while this request is still
  // blocked.
  std::thread slow([&] {
    Client c(Base());
    EXPECT_EQ(c.Get("/v1/slow").body, Ok(R"("slow done")"));
  });
  // Without this wait the ping could be answered before the slow handler has started, and the test
  // would prove nothing.
  entered.wait();
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
  // The release must come before the join, or the two would wait for each other for ever.
  release.set_value();
  slow.join();
}

TEST_F(ServerTest, BlockingRoutesDoNotDelayInlineOnes) {
  // One IO thread and one worker: the blocked handler holds the only worker and a second
  // blocking request waits behind it, yet ping, an inline route, is answered.
  StartServer({.options = {.io_threads = 1, .workers = 1}});
  std::promise<void> release;
  slow_release_ = release.get_future().share();
  auto entered = slow_entered_.get_future();
  std::vector<std::thread> slow;
  // Either request may reach the worker first; the counter in the handler makes sure that only
  // that one signals slow_entered_.
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      Client c(Base());
      EXPECT_EQ(c.Get("/v1/slow").body, Ok(R"("slow done")"));
    });
  }
  entered.wait();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->Get("/v1/ping").status, 200);
  release.set_value();
  for (auto& t : slow) t.join();
}

// Runs the same routes on two servers. When the database can block, /runs/database moves from "io"
// to "worker", and so does the inline route behind the user check; the plain inline route stays on
// the IO thread.
TEST_F(ServerTest, EachRouteRunsWhereItsRegistrationSays) {
  const std::string token = "Authorization: Bearer " + LocalToken(alice_id_, "alice");
  struct Case {
    std::string path;
    bool database_blocks;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"/runs/inline", false, "io"},         {"/runs/inline/user", false, "io"},
      {"/runs/database", false, "io"},       {"/runs/may_block", false, "worker"},
      {"/runs/unsaid", false, "worker"},     {"/runs/inline", true, "io"},
      {"/runs/inline/user", true, "worker"},  // the token check reads the database
      {"/runs/database", true, "worker"},    {"/runs/may_block", true, "worker"},
  };
  for (bool database_blocks : {false, true}) {
    StartServer({.options = {.io_threads = 1, .database_blocks = database_blocks}});
    for (const Case& c : cases) {
      if (c.database_blocks != database_blocks) continue;
      EXPECT_EQ(client_->Get(c.path, {token}).body, Ok("\"" + c.where + "\""))
          << c.path << (database_blocks ? " with a database server" : "");
    }
    // The next round starts a server with other options, so this one has to be stopped first.
    StopServer();
  }
}

TEST_F(ServerTest, FileBodiesAreStreamedAndTheirFileRemovedWhenAsked) {
  StartServer();
  std::string bytes;
  // 3145745 bytes, an odd size just over 3 MiB, so the last piece is a partial one. The pattern
  // repeats every 251 bytes, which does not line up with power-of-two buffers, so pieces that are
  // swapped or repeated show up as a difference.
  for (int i = 0; i < (3 << 20) + 17; ++i) bytes += static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    bool remove;
  };
  for (const Case& c : {Case{"kept", false}, Case{"removed", true}}) {
    const std::filesystem::path file = std::filesystem::path(root_) / ("archive-" + c.name);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    const Reply r = client_->Get("/v1/file?path=" + file.string() + (c.remove ? "&remove=1" : ""));
    EXPECT_EQ(r.status, 200) << c.name;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(r.body == bytes) << c.name << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.Header("content-length"), std::to_string(bytes.size())) << c.name;
    EXPECT_EQ(r.Header("content-type"), "application/zip") << c.name;
    EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=logs.zip") << c.name;
    ExpectCors(r, c.name);
    // Checked right after the answer is complete, so a requested removal has to be done by then.
    EXPECT_EQ(std::filesystem::exists(file), !c.remove) << c.name;
  }
  // The connection goes on after a file body.
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
  const Reply missing = client_->Get("/v1/file?path=" + root_ + "/none");
  EXPECT_NE(missing.body.find("open " + root_ + "/none: No such file or directory"),
            std::string::npos)
      << missing.body;
}

// Expected and logged time go through the same LocalTimeText, so the test does not depend on the
// machine's time zone.
TEST_F(ServerTest, AccessLineTakesTimeAndLatencyFromTheClock) {
  StartServer();
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
  // The manual clock stands still: no latency, and its time.
  EXPECT_TRUE(access_->WaitFor("[HTTP] " + core::LocalTimeText(clock_.Now()) +
                               " | 200 |    0.000 ms | 127.0.0.1 | GET /v1/ping\n"))
      << access_->text();
}

TEST_F(ServerTest, BusyPortIsAnErrorValue) {
  StartServer();
  // Built from the same dependencies as the running server and given its port, so the bind has to
  // fail. The failure must come back as a value: Port() stays 0, Serve() returns an error too, and
  // the first server is not disturbed.
  Server second(Deps(), ServerOptions{.access_log = access_});
  RegisterCoreRoutes(second.Routes());
  auto st = second.Listen(server_->Port());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "listen tcp :" + std::to_string(server_->Port()) + ": bind: address already in use");
  EXPECT_EQ(second.Port(), 0);
  EXPECT_FALSE(second.Serve().has_value());
  EXPECT_EQ(client_->Get("/v1/ping").status, 200);
}

TEST_F(ServerTest, SetupErrorsStopListen) {
  {
    Server s(Deps(), ServerOptions{.access_log = access_});
    RegisterCoreRoutes(s.Routes());
    RegisterCoreRoutes(s.Routes());
    // Port 0 lets the system choose a free port, so an error here can only come from the setup.
    // Registering a route twice raises nothing at the call itself; Listen is where it is reported.
    auto st = s.Listen(0);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "route GET /v1/ping: registered twice");
  }
  {
    // Set before the server is built. The first entry is valid and the second is no address range,
    // so the message has to name the entry at fault in quotes.
    env_.trusted_internal = {"127.0.0.0/8", "loopback"};
    Server s(Deps(), ServerOptions{.access_log = access_});
    auto st = s.Listen(0);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find("\"loopback\""), std::string::npos);
  }
}

// A stop that comes before Serve must be remembered; otherwise Serve would block here and the test
// would hang. The second Stop has to be harmless.
TEST_F(ServerTest, StopBeforeServeAndTwice) {
  Server s(Deps(), ServerOptions{.access_log = access_});
  RegisterCoreRoutes(s.Routes());
  ASSERT_TRUE(s.Listen(0).has_value());
  s.Stop();
  s.Stop();
  EXPECT_TRUE(s.Serve().has_value());  // returns at once
}

}  // namespace
}  // namespace keelbox::http
