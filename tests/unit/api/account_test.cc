// The account routes through a real server on a loopback port, a SQLite database in a temp dir
// and a manual clock for token and record times.
#include "api/v1/account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "http/server.h"
#include "security/password.h"
#include "security/tokens.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

// Used twice: DigestOf hashes seeded passwords with it and SetUp copies it into the server's
// configuration. The two must agree, or no seeded account could log in through the routes.
const std::string kSalt = "pepper";
// The record times of rows inserted at the test clock's start (db::testing::TestEpoch).
const std::string kEpochText = "2024-05-01T08:30:15.25Z";
// The same instant as kEpochText in whole Unix seconds, so the quarter second is dropped. The
// account list answers times in this form, while a single-account record answers them as text.
constexpr int64_t kEpochUnix = 1714552215;

// Builds the exact bytes of an answer, so the tests also pin key order and spacing. The result
// goes in as raw JSON: a text must arrive with its quotes, and the message is not escaped. Without
// a result the answer holds null, as refusals do.
std::string Envelope(int code, const std::string& message, const std::string& result = "null") {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
         "\",\"result\":" + result + "}";
}
// Takes ready JSON; use OkText for a plain text, which needs quotes around it.
std::string Ok(const std::string& result) { return Envelope(200, "Response success", result); }
std::string OkText(const std::string& text) { return Ok("\"" + text + "\""); }
// The 400 is the code inside the body. The HTTP status of such an answer is still 200, which Call
// checks separately.
std::string Refused(const std::string& message) { return Envelope(400, message); }

// The account record of a single-account read: only id, name, chain account, e-mail, times and
// memo are filled.
std::string ViewRecord(int64_t id, const std::string& username, const std::string& vrel,
                       const std::string& email, const std::string& created,
                       const std::string& updated) {
  // Texts are pasted in without escaping, so a caller whose name holds special characters must
  // pass the escaped form. The password, access password and status are fixed at their empty
  // values, since the route leaves them out even when the row has them.
  return "{\"id\":" + std::to_string(id) + ",\"createdAt\":\"" + created + "\",\"updatedAt\":\"" +
         updated + "\",\"memo\":\"\",\"username\":\"" + username +
         "\",\"password\":\"\",\"status\":{\"Int64\":0,\"Valid\":false},\"vrel_account\":\"" +
         vrel + "\",\"email\":\"" + email +
         "\",\"device_type\":\"\",\"access_pass\":\"\",\"bind\":false,\"user_uuid\":\"\","
         "\"bind_zeph\":false}";
}

// One digest per password for the whole run: bcrypt is slow on purpose.
const std::string& DigestOf(const std::string& password) {
  // Held during the hashing too, so two threads asking for the same new password would hash it
  // once.
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(password);
  // Besides saving time, the cache gives one digest text per password. Tests that build access
  // tokens from a digest need the very text stored in the row, and hashing the password again
  // would give a different one.
  if (it == cache.end()) {
    auto digest = security::MakePassword(password, kSalt);
    EXPECT_TRUE(digest.has_value());
    // If hashing failed, the empty text is stored and the test goes on with a recorded failure. A
    // map does not move its entries and nothing is erased here, so the returned reference stays
    // good for the rest of the run.
    it = cache.emplace(password, digest.value_or("")).first;
  }
  return it->second;
}

// The starting values of an account for AddAccount. Tests fill it with designated initializers,
// which must follow the order of the members, so moving a member breaks those calls.
struct Seed {
  std::string username{};
  std::string password{};  // plain; stored as its digest
  // 1 is enabled and 0 is disabled. An empty optional stores no status at all, which the login
  // route refuses just like 0.
  std::optional<int64_t> status = 1;
  // Accounts with this device type count towards the account limit and share the access password.
  // Tests pass another type, such as "crest", to get a row that stays outside both.
  std::string device_type = std::string(kAccountDeviceType);
  std::string access_password{};  // plain; stored as its digest
  std::string email{};
  std::string vrel_account{};
};

// Runs each test against its own server and database. Rows are seeded straight into db_, requests
// go through client_, and tokens_ and clock_ are shared with the routes, so a token made by a test
// equals the one the server issues at the same clock time.
class AccountApiTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    // The base set-up must come first because the database is dereferenced below. A fatal failure
    // in it ends this method here.
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    // Must happen before the first request, as the routes hash and check passwords with this salt.
    server_config_.salt = kSalt;
    // The routes work on the fixture's own configuration: one test changes the salt after this
    // point and expects the next login to notice.
    account_ = std::make_unique<Account>(AccountDeps{*db_, tokens_, server_config_, clock_});
    StartServing([this](http::Server& s) { account_->RegisterRoutes(s.Routes()); },
                 http::ServerOptions{.access_log = access_});
  }

  Reply Send(const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& token = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    // An empty token means no Authorization header at all, which is how tests make a request
    // without a token. A header with an empty or odd value has to be sent through client_
    // directly.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return client_->Call(method, path, headers, body);
  }
  // The answer body of a call; the HTTP status must be 200.
  std::string Call(const std::string& method, const std::string& path, const std::string& body = {},
                   const std::string& token = {}) {
    Reply r = Send(method, path, body, token);
    // A failed expectation does not stop the test, so the body is still returned and its
    // comparison shows what the server said.
    EXPECT_EQ(r.status, 200) << method << " " << path;
    return r.body;
  }
  std::string Post(const std::string& path, const std::string& body,
                   const std::string& token = {}) {
    return Call("POST", path, body, token);
  }

  // Writes the row directly, past the route's checks of names, limits and tokens, and returns its
  // new id. In an empty database the ids start at 1 and go up by one, which several tests rely on.
  int64_t AddAccount(const Seed& s) {
    db::AccountEntity a;
    a.username = s.username;
    // An empty password leaves the column empty instead of storing the digest of an empty text.
    // The same holds for the access password below.
    if (!s.password.empty()) a.password = DigestOf(s.password);
    a.status = s.status;
    a.device_type = s.device_type;
    if (!s.access_password.empty()) a.access_pass = DigestOf(s.access_password);
    a.email = s.email;
    a.vrel_account = s.vrel_account;
    EXPECT_TRUE(db_->Create(a).has_value());
    return a.id;
  }
  // The row with that id, soft-deleted or not.
  db::AccountEntity Row(int64_t id) {
    // A normal query hides soft-deleted rows; Unscoped brings them back, so a test can look at the
    // deletion time of an account it removed.
    auto rows = db_->Model<db::AccountEntity>().Unscoped().Find();
    EXPECT_TRUE(rows.has_value());
    for (const db::AccountEntity& a : rows.value_or(std::vector<db::AccountEntity>{})) {
      if (a.id == id) return a;
    }
    // Records the failure without stopping the test; the caller gets an empty entity to go on
    // with.
    ADD_FAILURE() << "no account " << id;
    return {};
  }
  std::string UserToken(int64_t id, const std::string& name) {
    // The result depends on the clock, so make the token at the clock time at which the server
    // issues the one it is compared with. Should generation fail, the empty text makes Send leave
    // out the header.
    return tokens_.GenerateToken(id, name).value_or("");
  }

  static std::string RegisterBody(const std::string& name, const std::string& extra = {}) {
    return R"({"username":")" + name + R"(","password":"s3cret-pw","confirmPassword":"s3cret-pw")" +
           extra + "}";
  }

  // Declared before account_ and therefore destroyed after it, so the configuration outlives the
  // object that was given it.
  core::ServerConfig server_config_;
  std::unique_ptr<Account> account_;
};

// ---- registration and login ----

TEST_F(AccountApiTest, RegisterCreatesAnEnabledDeviceAccountThatCanLogIn) {
  // No token is needed here because the database has no account yet. Once a named account exists,
  // the same request is refused without one.
  EXPECT_EQ(Post("/v1/account/register",
                 RegisterBody("alice", R"(,"email":"a@x.io","vrel_account":"vrel.alice")")),
            OkText("created successfully"));

  const db::AccountEntity a = Row(1);
  EXPECT_EQ(a.username, "alice");
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.device_type, "tessel_crest");
  EXPECT_EQ(a.email, "a@x.io");
  EXPECT_EQ(a.vrel_account, "vrel.alice");
  // The row holds a digest, so the password is checked against it with the configured salt rather
  // than compared as text.
  EXPECT_TRUE(security::CheckPassword(a.password, "s3cret-pw", kSalt).has_value());

  // The token can be compared byte for byte because the clock has not moved since the login. The
  // keys stand in alphabetical order, the order in which nlohmann writes an object.
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"alice","password":"s3cret-pw"})"),
            Ok(R"({"id":1,"token":")" + UserToken(1, "alice") +
               R"(","token_type":"bearer","username":"alice"})"));
}

TEST_F(AccountApiTest, RegisterLogsTheRequestWithoutItsPasswords) {
  // The answer does not matter here; the call is made for what it writes to the log.
  Post("/v1/account/register", RegisterBody("alice", R"(,"tessel_crest_name":"den")"));
  const std::string log = log_->text();
  // The three spaces between "alice" and "den" enclose two empty values, as the body gives no
  // e-mail and no chain account.
  EXPECT_NE(log.find("Start to Register,data is {alice   den false}"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;
}

TEST_F(AccountApiTest, RegisterRefusals) {
  // With an account present, registering needs a token. Sending a good one lets the cases below
  // reach the checks they are about instead of stopping at a missing token.
  const std::string token =
      UserToken(AddAccount({.username = "taken", .password = "taken-pw"}), "taken");
  // The names have two and eleven characters, on either side of the allowed length, and the
  // password "short" has five. The sync flag is refused as text, because it must be a JSON
  // boolean. A taken name is reported although the device still has room for a second account.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"not json", "Parameter error "},
      {R"({"password":"s3cret-pw","confirmPassword":"s3cret-pw"})", "Parameter error "},
      {RegisterBody("ab"), "Parameter error "},
      {RegisterBody("elevenchars"), "Parameter error "},
      {R"({"username":"alice","password":"short","confirmPassword":"short"})", "Parameter error "},
      {R"({"username":"alice","password":"s3cret-pw","confirmPassword":"s3cret-pw",)"
       R"("is_sync":"yes"})",
       "Parameter error "},
      {R"({"username":"alice","password":"s3cret-pw","confirmPassword":"other-pw"})",
       "password not match"},
      {RegisterBody("taken"), "Username already exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/v1/account/register", c.body, token), Refused(c.message)) << c.body;
  }
  // Just the seeded account is left, so no refused request wrote a row. The fallback of -1 makes a
  // failed count fail the test too.
  EXPECT_EQ(db_->Count<db::AccountEntity>().value_or(-1), 1);
}

TEST_F(AccountApiTest, AThirdDeviceAccountIsRefusedWhateverItsName) {
  // This account may vouch for new ones with its token, but its device type keeps it out of the
  // count. Alice and bob are therefore the first and second, and carol is the third.
  const int64_t other =
      AddAccount({.username = "other", .password = "pw-other", .device_type = "crest"});
  const std::string token = UserToken(other, "other");
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("alice"), token),
            OkText("created successfully"));
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("bob"), token),
            OkText("created successfully"));
  // The name carol is free. The limit of two is reported with the same message as a taken name, so
  // a client cannot tell the two apart.
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("carol"), token),
            Refused("Username already exists"));
  // Counts one device type; the "crest" account would make the total three.
  EXPECT_EQ(db_->Count<db::AccountEntity>("device_type=?", {"tessel_crest"}).value_or(-1), 2);
}

TEST_F(AccountApiTest, TheAccessPasswordRowCountsTowardsTheLimit) {
  // On an empty device this creates a nameless account, which takes id 1 and one of the two
  // places.
  EXPECT_EQ(Post("/v1/account/access_pass",
                 R"({"access_password":"door-123","confirm_access_password":"door-123"})"),
            OkText("created AccessPass successfully"));
  // Works without a token even though a row exists, because that row has no name or password to
  // log in with. Alice gets id 2 and fills the last place, so bob is refused below despite his
  // good token.
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("alice")), OkText("created successfully"));
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("bob"), UserToken(2, "alice")),
            Refused("Username already exists"));
}

TEST_F(AccountApiTest, ADeletedAccountsNameCanBeRegisteredAgain) {
  const int64_t old_id = AddAccount({.username = "alice", .password = "old-pass"});
  // A soft delete: the row stays in the table, but neither its name nor its presence hinders the
  // registration below, which needs no token.
  ASSERT_TRUE(db_->Delete<db::AccountEntity>("id=?", {old_id}).has_value());

  EXPECT_EQ(Post("/v1/account/register", RegisterBody("alice")), OkText("created successfully"));
  // The new account has id 2 because the deleted row keeps id 1. The login finds the new row and
  // its new password.
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"alice","password":"s3cret-pw"})"),
            Ok(R"({"id":2,"token":")" + UserToken(2, "alice") +
               R"(","token_type":"bearer","username":"alice"})"));
}

TEST_F(AccountApiTest, RegisterRenamesTheDeviceAndWritesOnlyATrueSyncFlag) {
  db::CrestEntity device;
  device.device_type = "tessel_crest";
  device.device_name = "tessel_crest_ab12c";
  // Starts as true so that a written false would show. The first registration sends false and the
  // flag must stay true.
  device.is_sync = true;
  ASSERT_TRUE(db_->Create(device).has_value());

  EXPECT_EQ(Post("/v1/account/register",
                 RegisterBody("alice", R"(,"tessel_crest_name":"den","is_sync":false)")),
            OkText("created successfully"));
  auto renamed = db_->First<db::CrestEntity>();
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->device_name, "den");
  EXPECT_TRUE(renamed->is_sync);

  // Sets the flag back to false past the routes, so the second registration, which sends true, has
  // something to change.
  ASSERT_TRUE(db_->UpdateColumns<db::CrestEntity>({{"is_sync", false}}, "id=?", {device.id}));
  // Bob is the second account, so this request needs alice's token, while the first one needed
  // none.
  EXPECT_EQ(Post("/v1/account/register",
                 RegisterBody("bob", R"(,"tessel_crest_name":"attic","is_sync":true)"),
                 UserToken(1, "alice")),
            OkText("created successfully"));
  renamed = db_->First<db::CrestEntity>();
  EXPECT_EQ(renamed->device_name, "attic");
  EXPECT_TRUE(renamed->is_sync);
}

TEST_F(AccountApiTest, LoginRefusals) {
  // All three accounts have the same right password, so the refusals of "off" and "unset" come
  // from their status alone.
  AddAccount({.username = "alice", .password = "right-pw"});
  AddAccount({.username = "off", .password = "right-pw", .status = 0});
  AddAccount({.username = "unset", .password = "right-pw", .status = std::nullopt});
  const std::string not_allowed =
      "The current account is not allowed to log in, please contact the administrator";
  // An unknown name and a wrong password get the same message, so the answer does not tell which
  // names exist. A body that is no object, is empty, lacks the password or has too short a one is
  // a parameter error.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"username":"alice","password":"wrong-pw"})", "Incorrect username or password"},
      {R"({"username":"nobody","password":"right-pw"})", "Incorrect username or password"},
      {R"({"username":"off","password":"right-pw"})", not_allowed},
      {R"({"username":"unset","password":"right-pw"})", not_allowed},
      {R"({"username":"alice","password":"short"})", "Parameter error "},
      {R"({"username":"alice"})", "Parameter error "},
      {"[1,2]", "Parameter error "},
      {"", "Parameter error "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/v1/account/login", c.body), Refused(c.message)) << c.body;
  }
}

TEST_F(AccountApiTest, ThePasswordSaltIsReadAtEachCall) {
  AddAccount({.username = "alice", .password = "right-pw"});
  // The stored digest was made with kSalt, so after this change the right password no longer
  // matches. A copy of the salt taken at set-up would let the login through.
  server_config_.salt = "another salt";
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"alice","password":"right-pw"})"),
            Refused("Incorrect username or password"));
}

// ---- routes behind the local user token ----

TEST_F(AccountApiTest, UserRoutesNeedALocalUserToken) {
  // The database is empty, so the token is asked for before the account in the path is looked up.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/v1/account/1"},
           {"PUT", "/v1/account/1"},
           {"PUT", "/v1/account/modifyPassword/1"},
           {"PATCH", "/v1/account/1"},
           {"GET", "/v1/account/1"},
           {"GET", "/v1/account"},
           {"GET", "/v1/account/info"},
           {"POST", "/v1/account/modify_access_password"},
       }) {
    EXPECT_EQ(Call(method, path), Refused("token must exist")) << method << " " << path;
  }
  // A token whose account is gone.
  const int64_t id = AddAccount({.username = "alice", .password = "right-pw"});
  // The token itself is well signed and in date. It is refused because its account is looked up
  // again on each request and the row is now deleted.
  const std::string token = UserToken(id, "alice");
  ASSERT_TRUE(db_->Delete<db::AccountEntity>("id=?", {id}).has_value());
  EXPECT_EQ(Call("GET", "/v1/account", {}, token), Refused("The current token is illegal"));
}

TEST_F(AccountApiTest, DeleteIsSoftAndAnsweredTheSameWhenNothingIsLeft) {
  const int64_t admin = AddAccount({.username = "admin", .password = "right-pw"});
  const int64_t bob = AddAccount({.username = "bob", .password = "right-pw"});
  const std::string token = UserToken(admin, "admin");
  const std::string path = "/v1/account/" + std::to_string(bob);

  EXPECT_EQ(Call("DELETE", path, {}, token), OkText("successfully deleted"));
  // Row sees deleted accounts, so this shows that the row was marked and not removed.
  EXPECT_TRUE(Row(bob).deleted_at.has_value());
  // The second call finds no live row and still answers success, so a client may repeat a delete
  // without harm.
  EXPECT_EQ(Call("DELETE", path, {}, token), OkText("successfully deleted"));
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"bob","password":"right-pw"})"),
            Refused("Incorrect username or password"));
}

TEST_F(AccountApiTest, ModifyPasswordByIdSetsAnotherAccountsPassword) {
  const int64_t admin = AddAccount({.username = "admin", .password = "right-pw"});
  const int64_t bob = AddAccount({.username = "bob", .password = "bob-old-pw"});
  const std::string token = UserToken(admin, "admin");
  const std::string path = "/v1/account/" + std::to_string(bob);

  // The admin's token changes bob's password and the old one is not asked for, unlike the
  // modifyPassword route. A missing confirmation is a parameter error; a differing one has its own
  // message.
  EXPECT_EQ(Call("PUT", path, R"({"password":"bob-new-pw","confirmPassword":"bob-other"})", token),
            Refused("The two passwords do not match"));
  EXPECT_EQ(Call("PUT", path, R"({"password":"bob-new-pw"})", token), Refused("Parameter error "));
  EXPECT_EQ(Call("PUT", path, R"({"password":"bob-new-pw","confirmPassword":"bob-new-pw"})", token),
            OkText("password has been updated"));
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"bob","password":"bob-old-pw"})"),
            Refused("Incorrect username or password"));
  // Looks for the success code alone, since the token in the answer is not the subject here.
  EXPECT_NE(Post("/v1/account/login", R"({"username":"bob","password":"bob-new-pw"})")
                .find("\"code\":200"),
            std::string::npos);
}

TEST_F(AccountApiTest, UpdateCurrentAccountPasswordChecksTheOldOneFirst) {
  const int64_t id = AddAccount({.username = "alice", .password = "alice-old"});
  const std::string token = UserToken(id, "alice");
  const std::string path = "/v1/account/modifyPassword/" + std::to_string(id);
  // The order matters: the last case changes the password, after which "alice-old" would no longer
  // be the right old one. With id 999 the token and the old password are alice's, yet it is
  // refused, so the id in the path picks the account.
  const struct {
    std::string path;
    std::string body;
    std::string answer;
  } cases[] = {
      {path, R"({"password":"alice-new","confirmPassword":"alice-new","old_password":"nope"})",
       Refused("Incorrect old password")},
      // Mismatch is only looked at after the old password.
      {path, R"({"password":"alice-new","confirmPassword":"different","old_password":"nope"})",
       Refused("Incorrect old password")},
      {path, R"({"password":"alice-new","confirmPassword":"different","old_password":"alice-old"})",
       Refused("The two passwords do not match")},
      {"/v1/account/modifyPassword/999",
       R"({"password":"alice-new","confirmPassword":"alice-new","old_password":"alice-old"})",
       Refused("Incorrect old password")},
      {path, R"({"password":"alice-new","old_password":"alice-old"})", Refused("Parameter error ")},
      {path, R"({"password":"alice-new","confirmPassword":"alice-new","old_password":"alice-old"})",
       OkText("password has been updated")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("PUT", c.path, c.body, token), c.answer) << c.body;
  }
  // The successful case stored the digest of the new password.
  EXPECT_TRUE(security::CheckPassword(Row(id).password, "alice-new", kSalt).has_value());
  EXPECT_NE(log_->text().find("accountId is 999"), std::string::npos);
}

TEST_F(AccountApiTest, UpdateStatusToggles) {
  const int64_t admin = AddAccount({.username = "admin", .password = "right-pw"});
  const int64_t bob = AddAccount({.username = "bob", .password = "right-pw"});
  // An account without a status, to show what toggling makes of a missing value.
  const int64_t unset = AddAccount({.username = "unset", .status = std::nullopt});
  const std::string token = UserToken(admin, "admin");

  const std::string path = "/v1/account/" + std::to_string(bob);
  // The request carries no target value; it flips the stored one. Bob goes from 1 to 0 here and
  // back to 1 with the next call, so sending it twice undoes it.
  EXPECT_EQ(Call("PATCH", path, {}, token), OkText("update completed"));
  EXPECT_EQ(Row(bob).status, 0);
  EXPECT_EQ(Call("PATCH", path, {}, token), OkText("update completed"));
  EXPECT_EQ(Row(bob).status, 1);

  EXPECT_EQ(Call("PATCH", "/v1/account/" + std::to_string(unset), {}, token),
            OkText("update completed"));
  // A missing status counts as disabled, so toggling enables the account.
  EXPECT_EQ(Row(unset).status, 1);

  // Unlike the delete route, an unknown id is refused here, and an id that is not a number gets
  // the same answer.
  EXPECT_EQ(Call("PATCH", "/v1/account/999", {}, token), Refused("fail to edit"));
  EXPECT_EQ(Call("PATCH", "/v1/account/abc", {}, token), Refused("fail to edit"));
}

TEST_F(AccountApiTest, GetAccountByIdAnswersTheViewRecord) {
  // Both passwords are set so that the empty values in the expected record show that the route
  // leaves the digests out.
  const int64_t id = AddAccount({.username = "alice",
                                 .password = "right-pw",
                                 .access_password = "door-123",
                                 .email = "a@x.io",
                                 .vrel_account = "vrel.alice"});
  const std::string token = UserToken(id, "alice");
  // Moves the time of the update away from that of the creation: 08:30:15.25 plus 90 seconds is
  // 08:31:45.25. The update stamps the new time itself and leaves createdAt alone.
  clock_.Advance(90s);
  ASSERT_TRUE(db_->UpdateColumns<db::AccountEntity>({{"email", "b@x.io"}}, "id=?", {id}));

  EXPECT_EQ(
      Call("GET", "/v1/account/" + std::to_string(id), {}, token),
      Ok(ViewRecord(id, "alice", "vrel.alice", "b@x.io", kEpochText, "2024-05-01T08:31:45.25Z")));
  // A missing account gives the empty record.
  const std::string empty =
      ViewRecord(0, "", "", "", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z");
  // A client has to check for id 0, because a missing account is answered as a success. An id that
  // is not a number ends the same way.
  EXPECT_EQ(Call("GET", "/v1/account/999", {}, token), Ok(empty));
  EXPECT_EQ(Call("GET", "/v1/account/x1", {}, token), Ok(empty));
}

TEST_F(AccountApiTest, TheAccountRecordEscapesItsTexts) {
  // A quote, a backslash, angle brackets, an ampersand, a line feed and the euro sign in UTF-8:
  // characters that would break the JSON or get changed if the record were put together without
  // escaping.
  const std::string email = "a\"b\\c<d>&\n\xe2\x82\xac";
  const int64_t id = AddAccount({.username = "alice", .password = "right-pw", .email = email});
  // Parsing the answer compares the value itself; the next test pins the exact escaped bytes.
  const auto body = nlohmann::json::parse(Call("GET", "/v1/account/1", {}, UserToken(id, "alice")));
  EXPECT_EQ(body["result"]["email"], email);
}

TEST_F(AccountApiTest, EveryAnswerWritesAUserNameWithTheSameBytes) {
  const std::string name = "<a&b>\xe2\x80\xa8";  // ends with U+2028
  // A raw literal, so the backslashes are real characters of the expected answer. The four escapes
  // stand for the two angle brackets, the ampersand and U+2028.
  const std::string escaped = R"(\u003ca\u0026b\u003e\u2028)";
  const int64_t id = AddAccount({.username = name, .password = "right-pw"});
  const std::string token = UserToken(id, name);
  const std::string epoch = std::to_string(kEpochUnix);

  // Records written by hand.
  const std::string record = Ok(ViewRecord(id, escaped, "", "", kEpochText, kEpochText));
  EXPECT_EQ(Call("GET", "/v1/account/" + std::to_string(id), {}, token), record);
  EXPECT_EQ(Call("GET", "/v1/account/info", {}, token), record);
  // Results built with nlohmann.
  EXPECT_EQ(Call("GET", "/v1/account", {}, token),
            Ok(R"({"data":[{"id":1,"createdAt":)" + epoch + R"(,"updatedAt":)" + epoch +
               R"(,"username":")" + escaped +
               R"(","status":1}],"pageNumber":"1","pageSize":"10","total":1})"));
  // The request carries the name unescaped, which is valid JSON, while the answer holds the
  // escaped form.
  EXPECT_EQ(Post("/v1/account/login", R"({"username":")" + name + R"(","password":"right-pw"})"),
            Ok(R"({"id":1,"token":")" + token + R"(","token_type":"bearer","username":")" +
               escaped + R"("})"));
}

TEST_F(AccountApiTest, GetAccountPage) {
  const int64_t admin = AddAccount({.username = "admin", .password = "right-pw"});
  // Ids and names run together: user2 has id 2, up to user12 with id 12. Even ones are enabled.
  // With admin as 1 and cal_vin as 13 there are thirteen accounts.
  for (int i = 2; i <= 12; ++i) {
    AddAccount({.username = "user" + std::to_string(i), .status = i % 2 == 0 ? 1 : 0});
  }
  AddAccount({.username = "cal_vin", .status = std::nullopt});
  const std::string token = UserToken(admin, "admin");

  // Collects the ids in the order of the answer, which shows paging and sorting without spelling
  // out whole records. The marker is six characters long, so the number begins at offset 6 and
  // stoi stops at the comma after it.
  auto ids_of = [](const std::string& body) {
    std::vector<int> ids;
    for (size_t at = body.find("{\"id\":"); at != std::string::npos;
         at = body.find("{\"id\":", at + 1)) {
      ids.push_back(std::stoi(body.substr(at + 6)));
    }
    return ids;
  };
  // Cuts off everything up to the end of the data array, leaving the paging members and the two
  // closing braces.
  auto tail = [](const std::string& body) { return body.substr(body.find("],") + 2); };

  std::string body = Call("GET", "/v1/account", {}, token);
  EXPECT_EQ(ids_of(body), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(tail(body), R"("pageNumber":"1","pageSize":"10","total":13}})");

  // Unusable values fall back to page 1 with ten rows for the query, but the answer repeats them
  // as they were sent.
  body = Call("GET", "/v1/account?pageSize=0&pageNumber=x", {}, token);
  EXPECT_EQ(ids_of(body), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(tail(body), R"("pageNumber":"x","pageSize":"0","total":13}})");

  // Page 3 of five rows skips the first ten, which leaves 11, 12 and 13.
  body = Call("GET", "/v1/account?pageSize=5&pageNumber=3", {}, token);
  EXPECT_EQ(ids_of(body), (std::vector<int>{11, 12, 13}));

  // The filter is a "like" pattern: "_" matches any one character.
  EXPECT_EQ(Call("GET", "/v1/account?username=l_", {}, token),
            Ok(R"({"data":[{"id":13,"createdAt":)" + std::to_string(kEpochUnix) +
               R"(,"updatedAt":)" + std::to_string(kEpochUnix) +
               R"(,"username":"cal_vin","status":0}],"pageNumber":"1","pageSize":"10",)"
               R"("total":1})"));
  EXPECT_EQ(
      Call("GET", "/v1/account?username=user1&pageSize=2", {}, token),
      Ok(R"({"data":[{"id":10,"createdAt":)" + std::to_string(kEpochUnix) + R"(,"updatedAt":)" +
         std::to_string(kEpochUnix) + R"(,"username":"user10","status":1},{"id":11,"createdAt":)" +
         std::to_string(kEpochUnix) + R"(,"updatedAt":)" + std::to_string(kEpochUnix) +
         R"(,"username":"user11","status":0}],"pageNumber":"1","pageSize":"2",)"
         R"("total":3})"));
  // No match gives an empty array, not null, with a total of 0.
  EXPECT_EQ(Call("GET", "/v1/account?username=nobody", {}, token),
            Ok(R"({"data":[],"pageNumber":"1","pageSize":"10","total":0})"));
}

TEST_F(AccountApiTest, GetAccountInfoReadsTheTokensName) {
  const int64_t id = AddAccount({.username = "alice", .password = "right-pw", .email = "a@x.io"});
  EXPECT_EQ(Call("GET", "/v1/account/info", {}, UserToken(id, "alice")),
            Ok(ViewRecord(id, "alice", "", "a@x.io", kEpochText, kEpochText)));
  // A good token whose name matches no account.
  EXPECT_EQ(Call("GET", "/v1/account/info", {}, UserToken(id, "ghost")),
            Refused("Failed to query user info information based on id"));
}

// ---- no token ----

TEST_F(AccountApiTest, SendVerifyCodeAnswersABareStatus) {
  // An empty object is accepted, so the address may be missing, but it must be a text when
  // present. An empty body or broken JSON is refused.
  const struct {
    std::string body;
    long status;
  } cases[] = {
      {R"({"email":"a@x.io"})", 200}, {"{}", 200}, {"", 400}, {"{not json", 400},
      {R"({"email":5})", 400},
  };
  for (const auto& c : cases) {
    // Uses Send because this route reports through the HTTP status and has no body, while Call
    // insists on 200.
    Reply r = Send("POST", "/v1/account/send_verify_code", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "") << c.body;
  }
  EXPECT_EQ(db_->Count<db::AccountEntity>().value_or(-1), 0);
}

// ---- access password ----

TEST_F(AccountApiTest, TheFirstAccessPasswordOnAnEmptyDeviceCreatesANamelessAccount) {
  const std::string set = R"({"access_password":"door-123","confirm_access_password":"door-123"})";
  // Asking whether an access password is set needs no token, and on an empty device the answer is
  // false.
  EXPECT_EQ(Call("GET", "/v1/account/check_access_pass"), Ok(R"({"access_pass":false})"));
  EXPECT_EQ(Post("/v1/account/access_pass", set), OkText("created AccessPass successfully"));
  EXPECT_EQ(Call("GET", "/v1/account/check_access_pass"), Ok(R"({"access_pass":true})"));

  // The new row carries the access password alone. With no name and no password it cannot be used
  // for a normal login, and its status stays unset.
  const db::AccountEntity row = Row(1);
  EXPECT_EQ(row.username, "");
  EXPECT_EQ(row.password, "");
  EXPECT_EQ(row.status, std::nullopt);
  EXPECT_EQ(row.device_type, "tessel_crest");
  EXPECT_TRUE(security::CheckPassword(row.access_pass, "door-123", kSalt).has_value());
  // The access password must not reach the log in plain text.
  EXPECT_EQ(log_->text().find("door-123"), std::string::npos);
}

TEST_F(AccountApiTest, TheFirstAccessPasswordIsSetOnEveryDeviceAccount) {
  const int64_t alice = AddAccount({.username = "alice", .password = "right-pw"});
  const int64_t bob = AddAccount({.username = "bob", .password = "right-pw"});
  // Has another device type, so the access password must pass it by.
  const int64_t other = AddAccount({.username = "other", .device_type = "crest"});
  EXPECT_EQ(Call("GET", "/v1/account/check_access_pass"), Ok(R"({"access_pass":false})"));
  // Named accounts exist, so this takes the token of one of them. One call sets the password on
  // alice and bob, since the device shares a single access password.
  EXPECT_EQ(Post("/v1/account/access_pass",
                 R"({"access_password":"door-123","confirm_access_password":"door-123"})",
                 UserToken(alice, "alice")),
            OkText("created AccessPass successfully"));
  EXPECT_TRUE(security::CheckPassword(Row(alice).access_pass, "door-123", kSalt).has_value());
  EXPECT_TRUE(security::CheckPassword(Row(bob).access_pass, "door-123", kSalt).has_value());
  EXPECT_EQ(Row(other).access_pass, "");
  // Still three rows: with accounts present the existing ones are updated and no nameless one is
  // added.
  EXPECT_EQ(db_->Count<db::AccountEntity>().value_or(-1), 3);
}

TEST_F(AccountApiTest, ASetAccessPasswordCannotBeOverwrittenWithoutAToken) {
  const int64_t alice = AddAccount({.username = "alice", .password = "right-pw"});
  // Bob has an access password and alice has none. One account that has it is enough to refuse
  // setting it again.
  AddAccount({.username = "bob", .password = "right-pw", .access_password = "door-123"});
  const std::string alice_pass = Row(alice).access_pass;

  const std::string body =
      R"({"access_password":"taken-over","confirm_access_password":"taken-over"})";
  // Without a token the request stops at the token check. With alice's token it gets past that and
  // is refused because a password is already set.
  EXPECT_EQ(Post("/v1/account/access_pass", body),
            Refused("The access password can only be set with the token of an existing account"));
  EXPECT_EQ(Post("/v1/account/access_pass", body, UserToken(alice, "alice")),
            Refused("Failed to change access pass"));
  // Alice's row is unchanged, so the refusal also kept the password from the accounts that had
  // none.
  EXPECT_EQ(Row(alice).access_pass, alice_pass);
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"taken-over"})"),
            Refused("Incorrect access password"));
}

TEST_F(AccountApiTest, RegisterAccessPassRefusals) {
  // The device is empty, so no token is needed and each body reaches the parameter checks. "door"
  // is too short with four characters.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"access_password":"door-123"})", "Parameter error "},
      {R"({"access_password":"door","confirm_access_password":"door"})", "Parameter error "},
      {"door-123", "Parameter error "},
      {R"({"access_password":"door-123","confirm_access_password":"door-456"})",
       "password not match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/v1/account/access_pass", c.body), Refused(c.message)) << c.body;
  }
  // A refused request must not leave a nameless account behind.
  EXPECT_EQ(db_->Count<db::AccountEntity>().value_or(-1), 0);
}

TEST_F(AccountApiTest, AccessPassLoginIssuesAnAccessAndARefreshToken) {
  AddAccount({.username = "alice", .password = "right-pw"});  // the first one: no pass
  AddAccount({.username = "bob", .password = "right-pw", .access_password = "door-123"});
  // The first device account decides. Bob's matching password does not help while alice, who comes
  // before him, has none.
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"),
            Refused("Incorrect access password"));

  // Gives both rows the same digest, so the login now succeeds and answers the id of the first, 1.
  ASSERT_TRUE(db_->UpdateColumns<db::AccountEntity>({{"access_pass", DigestOf("door-123")}},
                                                    "device_type=?", {"tessel_crest"}));
  const std::string& digest = DigestOf("door-123");
  // The tokens are derived from the id and the stored digest, so the expected ones must be built
  // from that same digest text and at the same clock time.
  EXPECT_EQ(
      Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"),
      Ok(R"({"id":1,"refresh_token":")" +
         tokens_.GenerateAccessPassRefreshToken(1, digest).value_or("") + R"(","token":")" +
         tokens_.GenerateAccessPassToken(1, digest).value_or("") + R"(","token_type":"bearer"})"));
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"door-456"})"),
            Refused("Incorrect access password"));
  // A number in place of a text is a parameter error, not a wrong password.
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":5})"),
            Refused("Parameter error "));
  EXPECT_EQ(log_->text().find("door-123"), std::string::npos);
}

TEST_F(AccountApiTest, AccessPassLoginOnADeviceWithoutAccounts) {
  // With no account to check against, the answer is the same as for a wrong password.
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"),
            Refused("Incorrect access password"));
}

TEST_F(AccountApiTest, RefreshTokenAcceptsAccessAndRefreshTokens) {
  const int64_t id = AddAccount({.access_password = "door-123"});
  const std::string& digest = DigestOf("door-123");
  const std::string access = tokens_.GenerateAccessPassToken(id, digest).value_or("");
  const std::string refresh = tokens_.GenerateAccessPassRefreshToken(id, digest).value_or("");
  clock_.Advance(20min);  // the access token is still good, the new one lives longer
  // Built after the clock moved, because the route issues a token from the present time. The
  // answer holds a new access token but no new refresh token.
  const std::string fresh =
      Ok(R"({"id":)" + std::to_string(id) + R"(,"token":")" +
         tokens_.GenerateAccessPassToken(id, digest).value_or("") + R"(","token_type":"bearer"})");
  // The token goes in the header and the body stays empty. An access token that is still good can
  // be traded for a new one as well as a refresh token can.
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, access), fresh);
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, refresh), fresh);

  clock_.Advance(1h);  // the access token has run out; the refresh token has not
  // The access token is now 80 minutes old and past its life. The 401 is the code in the body; the
  // HTTP status remains 200.
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, access), Envelope(401, "token parsing error"));
  EXPECT_NE(Post("/v1/account/refresh_token", {}, refresh).find("\"code\":200"), std::string::npos);
  // Seven more days put the refresh token past its life too, so the client has to log in again.
  clock_.Advance(7 * 24h);
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, refresh), Envelope(401, "token parsing error"));
}

TEST_F(AccountApiTest, RefreshTokenRefusals) {
  const std::string path = "/v1/account/refresh_token";
  const std::string no_token = Refused("The request does not carry a token");
  const std::string bad = Envelope(401, "token parsing error");
  // The headers are given raw because Send cannot make a header without a token. A missing or
  // blank token is answered with 400, and one that cannot be verified with 401.
  const struct {
    std::vector<std::string> headers;
    std::string answer;
  } cases[] = {
      {{}, no_token},
      {{"Authorization: Bearer"}, no_token},
      {{"Authorization:    "}, no_token},
      {{"Authorization: Bearer not.a.token"}, bad},
      // Signed with another key.
      {{"Authorization: Bearer " +
        security::Tokens(kUserKey, kUserKey, clock_).GenerateAccessPassToken(7, "d").value_or("")},
       bad},
  };
  for (const auto& c : cases) {
    Reply r = client_->Call("POST", path, c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

TEST_F(AccountApiTest, UpdateAccessPassNeedsTheOldPassword) {
  const int64_t alice =
      AddAccount({.username = "alice", .password = "right-pw", .access_password = "door-123"});
  const int64_t bob =
      AddAccount({.username = "bob", .password = "right-pw", .access_password = "door-123"});
  const std::string token =
      tokens_.GenerateAccessPassToken(alice, DigestOf("door-123")).value_or("");
  const std::string path = "/v1/account/modify_access_password";
  // The successful case must come last. It changes the old password the other cases rely on, and
  // it ends the token used here, which was made from the old digest.
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"access_password":"door-456","confirm_access_password":"door-456",)"
       R"("old_access_password":"door-999"})",
       Refused("Incorrect old access password")},
      {R"({"access_password":"door-456","confirm_access_password":"door-789",)"
       R"("old_access_password":"door-123"})",
       Refused("The two passwords do not match")},
      {R"({"access_password":7})", Refused("Parameter error ")},
      {R"({"access_password":"door-456","confirm_access_password":"door-456",)"
       R"("old_access_password":"door-123"})",
       OkText("Access password has been updated")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(path, c.body, token), c.answer) << c.body;
  }
  EXPECT_TRUE(security::CheckPassword(Row(alice).access_pass, "door-456", kSalt).has_value());
  // Bob's row changes with alice's token, as the access password belongs to the device and not to
  // one account.
  EXPECT_TRUE(security::CheckPassword(Row(bob).access_pass, "door-456", kSalt).has_value());
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"),
            Refused("Incorrect access password"));
  EXPECT_NE(Post("/v1/account/access_pass_login", R"({"access_password":"door-456"})")
                .find("\"code\":200"),
            std::string::npos);
}

TEST_F(AccountApiTest, TheAccessPasswordLifecycle) {
  // First set-up without a token, log in with it, refresh, change it with the access token.
  EXPECT_EQ(Post("/v1/account/access_pass",
                 R"({"access_password":"door-123","confirm_access_password":"door-123"})"),
            OkText("created AccessPass successfully"));
  const std::string login =
      Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})");
  // The opening quote matters: it keeps the search from stopping inside "refresh_token", which
  // comes earlier in the answer.
  const std::string marker = "\"token\":\"";
  const size_t at = login.find(marker);
  ASSERT_NE(at, std::string::npos) << login;
  // Takes the text between the end of the marker and the next quote.
  const std::string token =
      login.substr(at + marker.size(), login.find('"', at + marker.size()) - at - marker.size());
  EXPECT_NE(Post("/v1/account/refresh_token", {}, token).find("\"code\":200"), std::string::npos);
  EXPECT_EQ(Post("/v1/account/modify_access_password",
                 R"({"access_password":"door-456","confirm_access_password":"door-456",)"
                 R"("old_access_password":"door-123"})",
                 token),
            OkText("Access password has been updated"));
  // The device still has just the nameless account, so no token is asked for. The request is
  // refused because an access password is already set.
  EXPECT_EQ(Post("/v1/account/access_pass",
                 R"({"access_password":"door-789","confirm_access_password":"door-789"})"),
            Refused("Failed to change access pass"));
}

// ---- ownership, token life and password guessing ----

// The "result" member of an answer.
nlohmann::json ResultOf(const std::string& body) {
  // With exceptions off, broken JSON gives a value that is no object, and the result is then null.
  // A refusal gives null as well, so callers check is_object before reading members.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed["result"] : nlohmann::json();
}

constexpr const char* kSetDoor123 =
    R"({"access_password":"door-123","confirm_access_password":"door-123"})";
const std::string kIllegal = "The current token is illegal";

TEST_F(AccountApiTest, OnceTheDeviceHasAnOwnerTheSetUpRoutesNeedAnAccountToken) {
  // The attacks, once the owner has registered: set the first access password without a token
  // (then log in with it and change the owner's password with the access token), or register
  // the second account (then disable or delete the owner's).
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("alice")), OkText("created successfully"));
  // A deleted account with id 2, used for a token that is well signed but has no live account
  // behind it.
  const int64_t gone = AddAccount({.username = "gone", .password = "right-pw"});
  ASSERT_TRUE(db_->Delete<db::AccountEntity>("id=?", {gone}).has_value());
  const struct {
    std::string path, body, missing;
  } routes[] = {
      {"/v1/account/access_pass", kSetDoor123,
       "The access password can only be set with the token of an existing account"},
      {"/v1/account/register", RegisterBody("mallory"),
       "Another account can only be registered with the token of an existing account"},
  };
  // No token, a malformed one, one signed with another key, one of a deleted account and one of an
  // id that was not given out. With no token each route answers its own message; the others share
  // theirs.
  const struct {
    std::string token;
    std::string message;  // empty: the route's own
  } refused[] = {
      {"", ""},
      {"not.a.token", "token parsing error"},
      {security::Tokens(kUserKey, kUserKey, clock_).GenerateToken(1, "alice").value_or(""),
       "token parsing error"},
      {UserToken(gone, "gone"), kIllegal},
      {UserToken(9, "ghost"), kIllegal},
  };
  // Runs both routes through all five tokens, as both must apply the same rule.
  for (const auto& route : routes) {
    for (const auto& c : refused) {
      EXPECT_EQ(Post(route.path, route.body, c.token),
                Refused(c.message.empty() ? route.missing : c.message))
          << route.path << " " << c.token;
    }
  }
  // The refusals left no trace: no access password is set, and mallory cannot log in below.
  EXPECT_EQ(Call("GET", "/v1/account/check_access_pass"), Ok(R"({"access_pass":false})"));
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"mallory","password":"s3cret-pw"})"),
            Refused("Incorrect username or password"));

  // The owner sets the access password, and invites the second user with the user token or
  // the access token.
  EXPECT_EQ(Post("/v1/account/access_pass", kSetDoor123, UserToken(1, "alice")),
            OkText("created AccessPass successfully"));
  const nlohmann::json access =
      ResultOf(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"));
  ASSERT_TRUE(access.is_object());
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("bob"), access["token"].get<std::string>()),
            OkText("created successfully"));
  // Alice is 1 and the deleted account is 2, so bob gets 3 and the refused registrations added no
  // row. The deleted account does not count towards the limit, or bob would have been the third.
  EXPECT_EQ(Row(3).username, "bob");
}

TEST_F(AccountApiTest, TokensOfAChangedAccessPasswordStop) {
  const int64_t alice =
      AddAccount({.username = "alice", .password = "right-pw", .access_password = "door-123"});
  const nlohmann::json login =
      ResultOf(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"));
  ASSERT_TRUE(login.is_object());
  const std::string access = login["token"];
  const std::string refresh = login["refresh_token"];
  const std::string modify = "/v1/account/modify_access_password";
  // Accepted (and so remembered) before the change.
  EXPECT_NE(Post("/v1/account/refresh_token", {}, refresh).find("\"code\":200"), std::string::npos);
  // Shows that the access token is accepted by a user route before the change, so the later
  // refusals come from the change alone.
  EXPECT_EQ(Call("GET", "/v1/account/" + std::to_string(alice), {}, access).find(kIllegal),
            std::string::npos);

  EXPECT_EQ(Post(modify,
                 R"({"access_password":"door-456","confirm_access_password":"door-456",)"
                 R"("old_access_password":"door-123"})",
                 access),
            OkText("Access password has been updated"));
  // The refresh route answers 401 for such a token, and the other routes answer 400 with the same
  // message.
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, refresh), Envelope(401, kIllegal));
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, access), Envelope(401, kIllegal));
  // The empty body would be a parameter error, but the token is checked first.
  EXPECT_EQ(Post(modify, R"({})", access), Refused(kIllegal));
  EXPECT_EQ(Call("GET", "/v1/account", {}, access), Refused(kIllegal));
  // The tokens of the new password work.
  const nlohmann::json again =
      ResultOf(Post("/v1/account/access_pass_login", R"({"access_password":"door-456"})"));
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(Post("/v1/account/refresh_token", {}, again["refresh_token"].get<std::string>())
                .find("\"code\":200"),
            std::string::npos);
}

TEST_F(AccountApiTest, ADeletedOrDisabledAccountsTokenIsRefusedOnItsNextRequest) {
  const int64_t admin = AddAccount({.username = "admin", .password = "right-pw"});
  const int64_t bob =
      AddAccount({.username = "bob", .password = "right-pw", .access_password = "door-123"});
  const std::string admin_token = UserToken(admin, "admin");
  const std::string bob_token = UserToken(bob, "bob");
  // A refresh token bound to bob's access password, to follow both kinds of token through the same
  // changes.
  const std::string bob_refresh =
      tokens_.GenerateAccessPassRefreshToken(bob, DigestOf("door-123")).value_or("");
  const std::string bob_path = "/v1/account/" + std::to_string(bob);
  const std::string list = "/v1/account";
  // True when the list route takes the token. The list is open to any live account, so the answer
  // depends on the token alone.
  auto accepted = [&](const std::string& token) {
    return Call("GET", list, {}, token).find("\"code\":200") != std::string::npos;
  };
  ASSERT_TRUE(accepted(bob_token));

  // Disabled: refused at once, accepted again once enabled.
  EXPECT_EQ(Call("PATCH", bob_path, {}, admin_token), OkText("update completed"));
  EXPECT_EQ(Call("GET", list, {}, bob_token), Refused(kIllegal));
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, bob_refresh), Envelope(401, kIllegal));
  EXPECT_EQ(Call("PATCH", bob_path, {}, admin_token), OkText("update completed"));
  EXPECT_TRUE(accepted(bob_token));
  // A password change leaves the account's tokens standing.
  EXPECT_EQ(Call("PUT", bob_path, R"({"password":"bob-new-pw","confirmPassword":"bob-new-pw"})",
                 admin_token),
            OkText("password has been updated"));
  EXPECT_TRUE(accepted(bob_token));
  // Deleted: refused at once, for the refresh route too.
  EXPECT_NE(Post("/v1/account/refresh_token", {}, bob_refresh).find("\"code\":200"),
            std::string::npos);
  EXPECT_EQ(Call("DELETE", bob_path, {}, admin_token), OkText("successfully deleted"));
  EXPECT_EQ(Call("GET", list, {}, bob_token), Refused(kIllegal));
  EXPECT_EQ(Post("/v1/account/refresh_token", {}, bob_refresh), Envelope(401, kIllegal));
  // The admin's token is untouched by what happened to bob.
  EXPECT_TRUE(accepted(admin_token));
}

TEST_F(AccountApiTest, AccessPasswordLoginSkipsADisabledFirstAccount) {
  AddAccount(
      {.username = "alice", .password = "right-pw", .status = 0, .access_password = "door-123"});
  const int64_t bob =
      AddAccount({.username = "bob", .password = "right-pw", .access_password = "door-123"});
  const nlohmann::json login =
      ResultOf(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"));
  ASSERT_TRUE(login.is_object());
  // Both accounts hold the right access password. Alice comes first but is disabled, so the login
  // passes over her and the tokens are bob's, which the refresh below accepts.
  EXPECT_EQ(login["id"], bob);
  EXPECT_NE(
      Post("/v1/account/refresh_token", {}, login["token"].get<std::string>()).find("\"code\":200"),
      std::string::npos);
}

TEST_F(AccountApiTest, PasswordGuessingIsLimitedPerSourceAddress) {
  AddAccount({.username = "alice", .password = "right-pw", .access_password = "door-123"});
  const std::string right = R"({"username":"alice","password":"right-pw"})";
  // A right password does not count; ten wrong ones over the three routes fill the minute.
  EXPECT_NE(Post("/v1/account/login", right).find("\"code\":200"), std::string::npos);
  // Two failures per round at 0, 5, 10 and 15 seconds make eight, and the clock stands at 20
  // seconds afterwards.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Post("/v1/account/login",
                   R"({"username":"alice","password":"guess-)" + std::to_string(i) + R"("})"),
              Refused("Incorrect username or password"));
    EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"guess-pw"})"),
              Refused("Incorrect access password"));
    clock_.Advance(5s);
  }
  // The ninth failure. A name that does not exist counts as well, so switching names does not
  // avoid the limit.
  EXPECT_EQ(Post("/v1/account/login", R"({"username":"nobody","password":"guess-pw"})"),
            Refused("Incorrect username or password"));
  // The tenth failure: a registration without the required token counts along with the wrong
  // passwords.
  EXPECT_EQ(
      Post("/v1/account/register", RegisterBody("mallory")),
      Refused("Another account can only be registered with the token of an existing account"));

  // The first counted failure was 20 s ago: 40 s to wait, even with the right password.
  const std::string wait40 = Refused("Too many failed attempts, please try again in 40 seconds");
  EXPECT_EQ(Post("/v1/account/login", right), wait40);
  EXPECT_EQ(Post("/v1/account/access_pass_login", R"({"access_password":"door-123"})"), wait40);
  EXPECT_EQ(Post("/v1/account/register", RegisterBody("mallory")), wait40);
  clock_.Advance(39s);
  // At 59 seconds one is left, written in the singular. The attempts refused meanwhile did not
  // lengthen the wait.
  EXPECT_EQ(Post("/v1/account/login", right),
            Refused("Too many failed attempts, please try again in 1 second"));
  // Never for good: once the oldest failure is a minute old, the next attempt goes through.
  clock_.Advance(1s);
  // At 60 seconds the two failures of the first round drop out, which leaves eight, below the
  // limit of ten.
  EXPECT_NE(Post("/v1/account/login", right).find("\"code\":200"), std::string::npos);
}

TEST_F(AccountApiTest, ANewAccessPasswordFollowsTheRuleOfAFirstOne) {
  const int64_t alice =
      AddAccount({.username = "alice", .password = "right-pw", .access_password = "door-123"});
  const std::string token =
      tokens_.GenerateAccessPassToken(alice, DigestOf("door-123")).value_or("");
  // Empty, five characters and seventeen characters. The confirmation and the old password are
  // right, so the length of the new password is the sole ground for refusal.
  for (const std::string pass : {"", "short", "seventeen-chars-x"}) {
    EXPECT_EQ(Post("/v1/account/modify_access_password",
                   R"({"access_password":")" + pass + R"(","confirm_access_password":")" + pass +
                       R"(","old_access_password":"door-123"})",
                   token),
              Refused("Parameter error "))
        << pass;
  }
  EXPECT_EQ(
      Post("/v1/account/modify_access_password", R"({"old_access_password":"door-123"})", token),
      Refused("Parameter error "));
  // None of the refused changes touched the stored password.
  EXPECT_TRUE(security::CheckPassword(Row(alice).access_pass, "door-123", kSalt).has_value());
}

}  // namespace
}  // namespace keelbox::api::v1
