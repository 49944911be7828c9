/*
 * Serves the /v1/account routes: registering and logging in named accounts, the device's shared
 * access password, and the account reads and edits. RegisterRoutes ties each path to a handler,
 * which binds the body, checks the caller where the route itself does not, works on the account
 * table and answers in the common envelope. Logins and registrations pass CountAttempt before any
 * password work. The setup handlers hold setup_mu_ from their first check to their write, and
 * handlers here that change account rows call AccountsChanged after the write.
 */
#include "api/v1/account.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/request_bindings.h"
#include "core/config.h"
#include "core/format.h"
#include "core/log.h"
#include "core/time_text.h"
#include "db/db.h"
#include "db/local_time.h"
#include "http/auth.h"
#include "http/bind.h"
#include "http/json.h"
#include "security/password.h"
#include "security/tokens.h"

namespace keelbox::api::v1 {

using http::Auth;
using http::Method;
using http::Request;
using http::Response;
using json = nlohmann::ordered_json;

namespace {

// The trailing space is part of the text that clients receive.
constexpr std::string_view kParameterError = "Parameter error ";
constexpr std::string_view kBearer = "bearer";
constexpr std::string_view kRegisterNeedsToken =
    "Another account can only be registered with the token of an existing account";
constexpr std::string_view kAccessPassNeedsToken =
    "The access password can only be set with the token of an existing account";
// The accounts that may use the access password: not a named account that is disabled.
constexpr std::string_view kAccessPassUsers =
    "device_type=? and (coalesce(username,'')='' or coalesce(status,0)<>0)";

// Built on the first call and shared by later requests; initialisation of a local static is
// thread-safe. The other bindings here follow the same pattern.
const http::Binding<AccountDto>& AccountBinding() {
  static const auto binding =
      http::Binding<AccountDto>("AccountDto")
          .Field("username", &AccountDto::username, "required,min=3,max=10")
          .Field("password", &AccountDto::password, "required,min=6,max=16");
  return binding;
}

// old_password carries no rule, so a body without it still binds. UpdateCurrentAccountPassword
// then runs the check with whatever the field holds.
const http::Binding<ModifyAccountPassword>& ModifyAccountPasswordBinding() {
  static const auto binding =
      http::Binding<ModifyAccountPassword>("ModifyAccountPassword")
          .Field("password", &ModifyAccountPassword::password, "required,min=6,max=16")
          .Field("confirmPassword", &ModifyAccountPassword::confirm_password,
                 "required,min=6,max=16")
          .Field("old_password", &ModifyAccountPassword::old_password);
  return binding;
}

const http::Binding<AccessPassItem>& AccessPassBinding() {
  static const auto binding =
      http::Binding<AccessPassItem>("AccessPassItem")
          .Field("access_password", &AccessPassItem::access_password, "required,min=6,max=16")
          .Field("confirm_access_password", &AccessPassItem::confirm_access_password,
                 "required,min=6,max=16");
  return binding;
}

// No length rule here, so a password of the wrong length is answered as an incorrect password and
// not as a parameter error.
const http::Binding<AccessPassLoginItem>& AccessPassLoginBinding() {
  static const auto binding = http::Binding<AccessPassLoginItem>("AccessPassLoginItem")
                                  .Field("access_password", &AccessPassLoginItem::access_password);
  return binding;
}

const http::Binding<ModifyAccessPassword>& ModifyAccessPasswordBinding() {
  static const auto binding =
      http::Binding<ModifyAccessPassword>("ModifyAccessPassword")
          .Field("access_password", &ModifyAccessPassword::access_password, "required,min=6,max=16")
          .Field("confirm_access_password", &ModifyAccessPassword::confirm_access_password,
                 "required,min=6,max=16")
          .Field("old_access_password", &ModifyAccessPassword::old_access_password);
  return binding;
}

const http::Binding<SendVerifyEmail>& SendVerifyEmailBinding() {
  static const auto binding =
      http::Binding<SendVerifyEmail>("SendVerifyEmail").Field("email", &SendVerifyEmail::email);
  return binding;
}

// The account record: every column but deleted_at, "status" as {"Int64": n, "Valid": set}.
// Written directly rather than through a JSON tree: GET /v1/account/:id is the hot read.
http::JsonText AccountRecord(const db::AccountEntity& a) {
  std::string out;
  // 384 bytes are set aside for the keys and short columns, plus the sizes of the columns that can
  // be long. It is only an estimate: escaping may need more, and the string then grows by itself.
  out.reserve(384 + a.username.size() + a.password.size() + a.access_pass.size() + a.memo.size());
  // `key` is appended raw, so it must bring its own comma, quotes and colon; only the value is
  // quoted and escaped.
  auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    http::AppendJsonString(out, value);
  };
  out += "{\"id\":";
  out += std::to_string(a.id);
  text(",\"createdAt\":", core::Rfc3339(a.created_at));
  text(",\"updatedAt\":", core::Rfc3339(a.updated_at));
  text(",\"memo\":", a.memo);
  text(",\"username\":", a.username);
  text(",\"password\":", a.password);
  // Keeps an unset status apart from a zero one: unset gives {"Int64":0,"Valid":false}, a stored 0
  // gives {"Int64":0,"Valid":true}.
  out += ",\"status\":{\"Int64\":";
  out += std::to_string(a.status.value_or(0));
  out += a.status.has_value() ? ",\"Valid\":true}" : ",\"Valid\":false}";
  text(",\"vrel_account\":", a.vrel_account);
  text(",\"email\":", a.email);
  text(",\"device_type\":", a.device_type);
  text(",\"access_pass\":", a.access_pass);
  out += a.bind ? ",\"bind\":true" : ",\"bind\":false";
  text(",\"user_uuid\":", a.user_uuid);
  // This last piece also closes the record, so a new member has to be added above it.
  out += a.bind_zeph ? ",\"bind_zeph\":true}" : ",\"bind_zeph\":false}";
  return http::JsonText{std::move(out)};
}

// One entry of the account list; times as whole Unix seconds.
json AccountVo(const db::AccountEntity& a) {
  // Here an unset status is flattened to 0, unlike in AccountRecord, so the list cannot tell unset
  // from disabled.
  return json{{"id", a.id},
              {"createdAt", db::LocalTime(a.created_at).Unix()},
              {"updatedAt", db::LocalTime(a.updated_at).Unix()},
              {"username", a.username},
              {"status", a.status.value_or(0)}};
}

// The columns of the single-account reads.
constexpr std::string_view kAccountViewColumns[] = {
    "username", "id", "vrel_account", "email", "created_at", "updated_at", "memo"};

}  // namespace

// Register logs the DTO through this method, also when binding failed. The two password fields are
// left out on purpose of the record; any secret field added to the DTO must stay out as well.
void CreateAccountDto::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names,
                     {{"Username", username},
                      {"Email", email},
                      {"VrelAccount", vrel_account},
                      {"TesselCrestName", tessel_crest_name},
                      {"IsSync", is_sync}});
}

// Both fields are passwords, so the record that RegisterAccessPass logs is empty.
void AccessPassItem::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {});
}

// Accepts a whole decimal int64 and gives 0 for anything else: "12" and "+12" give 12, "-3" gives
// -3, while "", "12x", "+-3" and a number beyond 64 bits give 0. std::from_chars takes no plus
// sign, so one is removed first, except before a minus, where the text must stay invalid. Callers
// cannot tell a malformed id from "0".
int64_t ParseAccountId(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

// `bind` may be empty; RegisterRoutes then leaves out the two routes that need it.
Account::Account(AccountDeps deps, std::optional<BindDeps> bind)
    : deps_(deps),
      bind_(std::move(bind)),
      token_check_(deps.db, deps.tokens),
      attempts_(deps.clock) {}

// One server-wide salt goes into each password digest made or checked here. Digests stored under
// one value cannot be expected to match under another, so it must stay the same for the life of
// the database.
const std::string& Account::Salt() const { return deps_.server.salt; }

// Rows without a username, such as the one RegisterAccessPass may create, do not count. If the
// count fails the answer is true, so that a database error makes a token required instead of
// opening the setup routes.
bool Account::HasNamedAccount() const {
  auto named = deps_.db.Count<db::AccountEntity>("coalesce(username,'')<>''", {});
  if (!named) {
    log::Warnf("counting the named accounts failed: %s", named.error());
    return true;
  }
  return *named > 0;
}

// An empty result means the caller may go on; a response must be returned as it is. `missing` is
// the text for a request without a token, as each route explains that case differently. Callers
// hold setup_mu_, otherwise another request could create the first named account between this
// check and their own write.
std::optional<Response> Account::RequireAccountToken(const Request& req,
                                                     std::string_view missing) const {
  if (!HasNamedAccount()) return std::nullopt;
  const std::string_view token = http::TokenOf(req);
  if (token.empty()) return http::Fail(missing);
  auto accepted = token_check_.User(token);
  if (accepted) return std::nullopt;
  return http::Fail(accepted.error() == http::LocalTokenCheck::Refusal::kParsing
                        ? http::kMsgTokenParsingError
                        : http::kMsgTokenIllegal);
}

// Attempts are counted per peer address, so the routes that call this share one count for a
// client. A zero wait lets the request go on; otherwise the response tells how long to wait.
// Handlers call it before hashing or checking a password, so a refused request costs little CPU.
std::optional<Response> Account::CountAttempt(const Request& req) {
  const auto wait = attempts_.TryAttempt(req.peer_address());
  if (wait.count() == 0) return std::nullopt;
  return http::Fail(security::TooManyAttemptsMessage(wait));
}

// Must follow a successful write to the account rows, not precede it: a token check running
// between the two could accept a token again from the old row.
void Account::AccountsChanged() const { deps_.tokens.accepted().Invalidate(); }

void Account::RegisterRoutes(http::Router& router) {
  auto g = router.Group("/v1/account");
  // Turns a member function into the callable that the router takes. It captures `this`, so the
  // Account must outlive the routes registered here.
  auto bind = [this](Response (Account::*handler)(Request&)) {
    return [this, handler](Request& req) { return (this->*handler)(req); };
  };
  using http::Runs;
  // Hashing or checking a password takes tens of milliseconds of CPU: those routes may block.
  g.Add(Method::kPost, "/register", Auth::kNone, Runs::kMayBlock, bind(&Account::Register));
  // Open at the router because the caller has no token yet; the handler itself limits the
  // attempts.
  g.Add(Method::kPost, "/login", Auth::kNone, Runs::kMayBlock, bind(&Account::Login));
  g.Add(Method::kDelete, "/:id", Auth::kUser, Runs::kDatabase, bind(&Account::DeleteAccountById));
  g.Add(Method::kPut, "/:id", Auth::kUser, Runs::kMayBlock, bind(&Account::ModifyPasswordById));
  g.Add(Method::kPut, "/modifyPassword/:id", Auth::kUser, Runs::kMayBlock,
        bind(&Account::UpdateCurrentAccountPassword));
  g.Add(Method::kPatch, "/:id", Auth::kUser, Runs::kDatabase, bind(&Account::UpdateStatusById));
  g.Add(Method::kGet, "/:id", Auth::kUser, Runs::kDatabase, bind(&Account::GetAccountById));
  g.Add(Method::kGet, "", Auth::kUser, Runs::kDatabase, bind(&Account::GetAccountPage));
  g.Add(Method::kPost, "/send_verify_code", Auth::kNone, Runs::kInline,
        bind(&Account::SendVerificationCodeEmail));
  g.Add(Method::kGet, "/info", Auth::kUser, Runs::kDatabase, bind(&Account::GetAccountInfo));
  // No token is demanded by the router since a new device has no account to issue one.
  // RegisterAccessPass asks for it itself once a named account exists.
  g.Add(Method::kPost, "/access_pass", Auth::kNone, Runs::kMayBlock,
        bind(&Account::RegisterAccessPass));
  g.Add(Method::kGet, "/check_access_pass", Auth::kNone, Runs::kDatabase,
        bind(&Account::CheckAccessToken));
  g.Add(Method::kPost, "/access_pass_login", Auth::kNone, Runs::kMayBlock,
        bind(&Account::AccessPassLogin));
  // Takes the access token, not an account token, and the handler asks for the old access password
  // on top of it.
  g.Add(Method::kPost, "/modify_access_password", Auth::kAccess, Runs::kMayBlock,
        bind(&Account::UpdateAccessPass));
  // Auth is left to the handler, which needs the account id and the digest from the token check to
  // issue the next token.
  g.Add(Method::kPost, "/refresh_token", Auth::kNone, Runs::kDatabase,
        bind(&Account::RefreshToken));
  if (bind_) {
    // Both call out to the cloud services.
    g.Add(Method::kPost, "/bind_tessel", Auth::kCloud, Runs::kMayBlock, bind(&Account::BindTessel));
    g.Add(Method::kPost, "/unbind_tessel", Auth::kCloud, Runs::kMayBlock,
          bind(&Account::UnBindTessel));
  }
}

// Runs the cheap checks first, then takes the lock, then checks the token, the account limit and
// the name, and only then makes the digest and the row. The optional device name is stored last,
// once the account exists.
Response Account::Register(Request& req) {
  CreateAccountDto dto;
  // The result is kept and tested after the log line, so that rejected requests are logged too.
  const auto bound = http::BindJson(req, CreateAccountBinding(), dto);
  log::Infof("Start to Register,data is %s", dto);
  if (!bound) return http::Fail(kParameterError);
  if (dto.password != dto.confirm_password) return http::Fail("password not match");
  if (auto refused = CountAttempt(req)) return *refused;

  // Held until the handler returns. Without it two first registrations could both find no named
  // account and both pass without a token, or two requests could both count one account and end up
  // with three.
  std::lock_guard lock(setup_mu_);
  // The owner invites the second user: anyone may create the first named account only.
  if (auto refused = RequireAccountToken(req, kRegisterNeedsToken)) return *refused;
  // The device holds at most two accounts of its own. Both checks come before the digest, which
  // costs on purpose.
  const int64_t count =
      deps_.db.Count<db::AccountEntity>("device_type=?", {kAccountDeviceType}).value_or(0);
  // The count goes by device type and includes a nameless row. If RegisterAccessPass created such
  // a row on an empty device, one Register brings the count to 2 and the next one is refused here.
  if (count >= 2) return http::Fail("Username already exists");
  if (deps_.db.First<db::AccountEntity>("username=?", {dto.username})) {
    return http::Fail("Username already exists");
  }
  auto digest = security::MakePassword(dto.password, Salt());
  if (!digest) {
    log::Infof("Password encryption failed : %+v", digest.error());
    return http::Fail("Account creation failed");
  }

  db::AccountEntity account;
  account.username = dto.username;
  account.password = std::move(*digest);
  // A new account is enabled at once: Login refuses a status of 0 or unset.
  account.status = 1;
  account.email = dto.email;
  account.vrel_account = dto.vrel_account;
  account.device_type = kAccountDeviceType;
  if (auto created = deps_.db.Create(account); !created) {
    log::Infof("Account creation failed : %+v", created.error());
    return http::Fail("Account creation failed");
  }
  // Done before the device name is handled, because the account already exists even if that later
  // update fails.
  AccountsChanged();
  attempts_.Succeeded(req.peer_address());

  if (!dto.tessel_crest_name.empty()) {
    db::CrestEntity device;
    device.device_name = dto.tessel_crest_name;
    device.is_sync = dto.is_sync;  // a record update: false leaves the column as it is
    if (auto updated = deps_.db.Updates(device, "device_type=?", {kAccountDeviceType}); !updated) {
      log::Error("Failed to update device name", updated.error());
      return http::Fail("Failed to update device name");
    }
  }
  return http::Success("created successfully");
}

// Looks the account up by name, refuses a disabled one, checks the password and then issues the
// token. An unknown name, a wrong password and a failed token all give the same message; the log
// tells them apart.
Response Account::Login(Request& req) {
  AccountDto dto;
  if (!http::BindJson(req, AccountBinding(), dto)) return http::Fail(kParameterError);
  if (auto refused = CountAttempt(req)) return *refused;

  // Only the columns used below are read; a check on another column has to add it here first.
  auto account = deps_.db.Model<db::AccountEntity>()
                     .Select({"password", "id", "username", "status"})
                     .Where("username=?", {dto.username})
                     .First();
  if (!account) {
    log::Error("Failed to query data by username", account.error());
    // As long as a wrong password: the answer time does not tell which names exist.
    [[maybe_unused]] Status spent = security::CheckPasswordEvenly("", dto.password, Salt());
    return http::Fail("Incorrect username or password");
  }
  // An unset status counts as disabled, the same reading as in kAccessPassUsers for named
  // accounts.
  if (account->status.value_or(0) == 0) {
    return http::Fail(
        "The current account is not allowed to log in, please contact the administrator");
  }
  if (auto st = security::CheckPassword(account->password, dto.password, Salt()); !st) {
    log::Error("Verification password error", st.error());
    return http::Fail("Incorrect username or password");
  }
  // Reported only after the password has been verified, so failed logins keep counting against the
  // address.
  attempts_.Succeeded(req.peer_address());
  auto token = deps_.tokens.GenerateToken(account->id, account->username);
  if (!token) {
    log::Error("Failed to generate token");
    return http::Fail("Incorrect username or password");
  }
  return http::Success(json{{"id", account->id},
                            {"token", std::move(*token)},
                            {"token_type", kBearer},
                            {"username", account->username}});
}

Response Account::DeleteAccountById(Request& req) {
  const int64_t id = ParseAccountId(req.Param("id"));
  if (auto deleted = deps_.db.Delete<db::AccountEntity>("id=?", {id}); !deleted) {
    log::Error("Failed to delete account by id", deleted.error());
    return http::Fail("failed to delete");
  }
  // Tokens of the deleted account must be checked against the table again, where its row is no
  // longer found.
  AccountsChanged();
  return http::Success("successfully deleted");
}

// The common end of both password routes: compares the two entries, hashes, stores and drops the
// accepted tokens. It does not look at old_password; a caller that wants it verified must do so
// before the call, as UpdateCurrentAccountPassword does.
Response Account::StorePassword(int64_t id, const ModifyAccountPassword& dto) {
  if (dto.password != dto.confirm_password) return http::Fail("The two passwords do not match");
  auto digest = security::MakePassword(dto.password, Salt());
  if (!digest) {
    log::Error("Password encryption failed", digest.error());
    return http::Fail("Account creation failed");
  }
  // Only the password column is written, so the name, status and access password of the row stay
  // untouched.
  if (auto updated = deps_.db.UpdateColumns<db::AccountEntity>({{"password", std::move(*digest)}},
                                                               "id=?", {id});
      !updated) {
    log::Error("Failed to change password", updated.error());
    return http::Fail("Failed to change password");
  }
  AccountsChanged();
  return http::Success("password has been updated");
}

Response Account::ModifyPasswordById(Request& req) {
  ModifyAccountPassword dto;
  if (!http::BindJson(req, ModifyAccountPasswordBinding(), dto)) {
    return http::Fail(kParameterError);
  }
  const int64_t id = ParseAccountId(req.Param("id"));
  return StorePassword(id, dto);
}

// Verifies the old password against the stored digest and then hands over to StorePassword, which
// compares the two new entries. With both a wrong old password and differing new ones, the answer
// is therefore about the old one.
Response Account::UpdateCurrentAccountPassword(Request& req) {
  ModifyAccountPassword dto;
  if (!http::BindJson(req, ModifyAccountPasswordBinding(), dto)) {
    return http::Fail(kParameterError);
  }
  const std::string_view id_text = req.Param("id");
  log::Info("accountId is ", id_text);
  const int64_t id = ParseAccountId(id_text);

  auto stored =
      deps_.db.Model<db::AccountEntity>().Select({"password"}).Where("id=?", {id}).First();
  // If the row cannot be read the digest is empty, and the request goes through the same check
  // instead of getting an answer of its own.
  const std::string digest_now = stored ? stored->password : std::string();
  if (auto st = security::CheckPassword(digest_now, dto.old_password, Salt()); !st) {
    log::Error("Verification password error", st.error());
    return http::Fail("Incorrect old password");
  }
  return StorePassword(id, dto);
}

// The request carries no wanted status: each call flips the stored one, so repeating a call undoes
// it.
Response Account::UpdateStatusById(Request& req) {
  const int64_t id = ParseAccountId(req.Param("id"));
  auto account = deps_.db.Model<db::AccountEntity>().Select({"status"}).Where("id=?", {id}).First();
  if (!account) {
    log::Error("Failed to query account data based on id", account.error());
    return http::Fail("fail to edit");
  }
  // Unset or 0 becomes 1, and any other value becomes 0; an account whose status was never set is
  // thus enabled by the first call.
  const int64_t status = account->status.value_or(0) == 0 ? 1 : 0;
  if (auto updated = deps_.db.UpdateColumns<db::AccountEntity>({{"status", status}}, "id=?", {id});
      !updated) {
    log::Error("Failed to modify status based on id", updated.error());
    return http::Fail("update failed");
  }
  // Needed above all when disabling: tokens accepted earlier have to be checked against the new
  // status.
  AccountsChanged();
  return http::Success("update completed");
}

Response Account::GetAccountById(Request& req) {
  const int64_t id = ParseAccountId(req.Param("id"));
  // The password, access password and status are not among these columns, so the record shows them
  // with the entity's defaults: "password" is empty and "status" is not valid, whatever the table
  // holds.
  auto account = deps_.db.Model<db::AccountEntity>()
                     .Select(std::span<const std::string_view>(kAccountViewColumns))
                     .Where("id=?", {id})
                     .First();
  // A missing account is still a success to the client, with a record of default values; the
  // failure shows only in the log.
  if (!account) {
    log::Error("Failed to query account information based on id", account.error());
    return http::Success(AccountRecord(db::AccountEntity{}));
  }
  return http::Success(AccountRecord(*account));
}

// Page size and number stay text from the query to the answer, so a request without them gets "10"
// and "1" back as JSON strings.
Response Account::GetAccountPage(Request& req) {
  const std::string page_size(req.Query("pageSize").value_or("10"));
  const std::string page_number(req.Query("pageNumber").value_or("1"));
  const std::string username(req.Query("username").value_or(""));

  auto query = deps_.db.Model<db::AccountEntity>();
  // Finds the text anywhere in the name: "an" becomes "%an%" and matches "dana". The value is
  // bound as a parameter, but % and _ inside it still act as LIKE wildcards.
  if (!username.empty()) query.Where("username like ?", {"%" + username + "%"});

  json list = json::array();
  // The page is read through a copy of the query. Its columns and limits must not reach `query`,
  // which is counted below.
  auto page = db::Query<db::AccountEntity>(query)
                  .Select({"id", "created_at", "updated_at", "username", "status"})
                  .Paginate(db::Paginate(page_number, page_size))
                  .Find();
  // A failed read leaves the list empty and the answer is still a success, so a client cannot tell
  // it from a page without rows.
  if (page) {
    for (const db::AccountEntity& a : *page) list.push_back(AccountVo(a));
  } else {
    log::Error("query list failed", page.error());
  }
  // Counts with the name filter but without paging: with 25 matches and a page size of 10, the
  // total is 25 on each page.
  auto total = query.Count();
  if (!total) log::Error("Query number failed", total.error());

  return http::Success(json{{"data", std::move(list)},
                            {"pageNumber", page_number},
                            {"pageSize", page_size},
                            {"total", total.value_or(0)}});
}

Response Account::SendVerificationCodeEmail(Request& req) {
  SendVerifyEmail dto;
  if (!http::BindJson(req, SendVerifyEmailBinding(), dto)) return http::EmptyResponse(400);
  return http::EmptyResponse(200);
}

Response Account::GetAccountInfo(Request& req) {
  const auto name = req.Text(http::kCtxUserName);
  // Without a user name in the request context the answer is a success with an empty name only,
  // not the full record.
  if (!name) return http::Success(json{{"username", ""}});
  log::Infof("name is : %+v", *name);

  auto account = deps_.db.Model<db::AccountEntity>()
                     .Select(std::span<const std::string_view>(kAccountViewColumns))
                     .Where("username=?", {*name})
                     .First();
  if (!account) {
    log::Error("Failed to query user info information based on id", account.error());
    return http::Fail("Failed to query user info information based on id");
  }
  log::Infof("v is : %+v", *name);
  account->username = std::string(*name);
  return http::Success(AccountRecord(*account));
}

// Sets the access password for the first time and never replaces one. The checks run from the
// token to the existing password under the lock, and the digest is made only when the write is
// allowed.
Response Account::RegisterAccessPass(Request& req) {
  AccessPassItem dto;
  const auto bound = http::BindJson(req, AccessPassBinding(), dto);
  log::Infof("Start to Register access pass,data is %s", dto);
  if (!bound) return http::Fail(kParameterError);
  if (dto.access_password != dto.confirm_access_password) {
    return http::Fail("password not match");
  }

  // The same mutex as in Register and UpdateAccessPass: two first calls must not both find no
  // password set, and no account may appear between the token check and the write.
  std::lock_guard lock(setup_mu_);
  // Without a token only while the device has no owner yet.
  if (auto refused = RequireAccountToken(req, kAccessPassNeedsToken)) return *refused;
  // This route only sets the first access password; a set one is changed through
  // UpdateAccessPass, which needs an access token and the old password.
  auto set =
      deps_.db.Count<db::AccountEntity>("device_type=? and access_pass<>''", {kAccountDeviceType});
  // A failed count refuses the request, since treating it as zero could overwrite a password that
  // is set.
  if (!set) {
    log::Infof("Update AccountEntity access pass failed:%s", set.error());
    return http::Fail("Failed to change access pass");
  }
  if (*set > 0) {
    log::Info("The access pass is already set; it is changed with the access token only");
    return http::Fail("Failed to change access pass");
  }

  auto digest = security::MakePassword(dto.access_password, Salt());
  if (!digest) {
    log::Infof("Access Password encryption failed : %+v", digest.error());
    return http::Fail("Account Password creation failed");
  }
  // With accounts present, all rows of this device type get the same digest, so it does not matter
  // which of them AccessPassLogin picks.
  if (deps_.db.First<db::AccountEntity>("device_type=?", {kAccountDeviceType})) {
    if (auto updated = deps_.db.UpdateColumns<db::AccountEntity>(
            {{"access_pass", std::move(*digest)}}, "device_type=?", {kAccountDeviceType});
        !updated) {
      log::Infof("Update AccountEntity access pass failed:%s", updated.error());
      return http::Fail("Failed to change access pass");
    }
  } else {
    // With no account yet, a row without a name and status carries the password. kAccessPassUsers
    // admits it because its username is empty, and HasNamedAccount skips it, so the first named
    // account can still be registered without a token.
    db::AccountEntity account;
    account.access_pass = std::move(*digest);
    account.device_type = kAccountDeviceType;
    if (auto created = deps_.db.Create(account); !created) {
      log::Infof("Account AccessPass creation failed : %+v", created.error());
      return http::Fail("Account AccessPass creation failed");
    }
  }
  AccountsChanged();
  return http::Success("created AccessPass successfully");
}

// Tells only whether an access password is set, never the digest. A missing row or a failed read
// also gives false.
Response Account::CheckAccessToken(Request&) {
  auto account = deps_.db.Model<db::AccountEntity>()
                     .Select({"access_pass"})
                     .Where("device_type=?", {kAccountDeviceType})
                     .First();
  return http::Success(json{{"access_pass", account && !account->access_pass.empty()}});
}

// Logs in with the access password alone, without a user name. The request is counted first, then
// the digest of the first usable account is checked, and two tokens are issued.
Response Account::AccessPassLogin(Request& req) {
  AccessPassLoginItem dto;
  if (!http::BindJson(req, AccessPassLoginBinding(), dto)) return http::Fail(kParameterError);
  if (auto refused = CountAttempt(req)) return *refused;
  log::Info("Start to access pass login,data is ");

  // The first account that may use the access password: the token of a disabled one would be
  // refused at once.
  auto account = deps_.db.Model<db::AccountEntity>()
                     .Select({"access_pass", "id"})
                     .Where(kAccessPassUsers, {kAccountDeviceType})
                     .First();
  if (!account) {
    log::Error("Failed to query access password", account.error());
    [[maybe_unused]] Status spent = security::CheckPasswordEvenly("", dto.access_password, Salt());
    return http::Fail("Incorrect access password");
  }
  // The evenly timed check is used here as well as for the missing account above; changing only
  // one of them would let the answer time tell the two cases apart.
  if (auto st = security::CheckPasswordEvenly(account->access_pass, dto.access_password, Salt());
      !st) {
    log::Error("Verification access password error", st.error());
    return http::Fail("Incorrect access password");
  }
  attempts_.Succeeded(req.peer_address());
  // Both tokens are made from the stored digest as well as the account id, which ties them to the
  // current access password; RefreshToken relies on that.
  auto token = deps_.tokens.GenerateAccessPassToken(account->id, account->access_pass);
  auto refresh = deps_.tokens.GenerateAccessPassRefreshToken(account->id, account->access_pass);
  // Either both tokens are returned or neither.
  if (!token || !refresh) {
    log::Error("Failed to generate token");
    return http::Fail("Incorrect username or password");
  }
  return http::Success(json{{"id", account->id},
                            {"refresh_token", std::move(*refresh)},
                            {"token", std::move(*token)},
                            {"token_type", kBearer}});
}

// Replaces the access password once the old one is verified. As the old one is checked first, a
// wrong old password is reported even if the two new entries differ.
Response Account::UpdateAccessPass(Request& req) {
  ModifyAccessPassword dto;
  if (!http::BindJson(req, ModifyAccessPasswordBinding(), dto)) {
    return http::Fail(kParameterError);
  }

  // Keeps the digest that is checked the same one that is replaced: a second change waits and is
  // then checked against the new password.
  std::lock_guard lock(setup_mu_);
  auto account = deps_.db.Model<db::AccountEntity>()
                     .Select({"access_pass"})
                     .Where("device_type=?", {kAccountDeviceType})
                     .First();
  const std::string digest_now = account ? account->access_pass : std::string();
  if (auto st = security::CheckPassword(digest_now, dto.old_access_password, Salt()); !st) {
    log::Error("Verification access password error", st.error());
    return http::Fail("Incorrect old access password");
  }
  if (dto.access_password != dto.confirm_access_password) {
    return http::Fail("The two passwords do not match");
  }
  auto digest = security::MakePassword(dto.access_password, Salt());
  if (!digest) {
    log::Error("Access Password encryption failed", digest.error());
    return http::Fail("Access password update failed");
  }
  // Written to all rows of the device type, as in RegisterAccessPass, so that they keep sharing
  // one digest.
  if (auto updated = deps_.db.UpdateColumns<db::AccountEntity>(
          {{"access_pass", std::move(*digest)}}, "device_type=?", {kAccountDeviceType});
      !updated) {
    log::Error("Failed to change Access password", updated.error());
    return http::Fail("Failed to change Access password");
  }
  // The access tokens issued for the old password stop here.
  AccountsChanged();
  return http::Success("Access password has been updated");
}

// Exchanges a token tied to the access password for a new access token. No new refresh token is
// issued, so the client goes on using the one it has.
Response Account::RefreshToken(Request& req) {
  const std::string_view token = http::TokenOf(req);
  if (token.empty()) return http::Fail("The request does not carry a token");

  // Only while the access password it was issued for is still the one set, and its account
  // still exists and is not disabled.
  const auto accepted = token_check_.Access(token);
  // A refused token is answered through AuthFail with 401, unlike a missing one above.
  if (!accepted) {
    return http::AuthFail(accepted.error() == http::LocalTokenCheck::Refusal::kParsing
                              ? http::kMsgTokenParsingError
                              : http::kMsgTokenIllegal,
                          401);
  }
  // The id and digest come from the accepted token check, not from the request, so the new token
  // belongs to the same account and the same access password.
  auto fresh = deps_.tokens.GenerateAccessPassToken(accepted->user_id, accepted->access_pass);
  if (!fresh) {
    log::Error("Failed to generate token");
    return http::Fail("Incorrect username or password");
  }
  return http::Success(
      json{{"id", accepted->user_id}, {"token", std::move(*fresh)}, {"token_type", kBearer}});
}

}  // namespace keelbox::api::v1
