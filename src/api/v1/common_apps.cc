// The optional apps of route group "/v1/service": install or upgrade, uninstall, start and
// stop (each checks the request, writes the app row and a task row for the app jobs), the app
// list, and the device-level requests beside them: the domain name, a network refresh and the
// Samba sessions.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/common.h"
#include "apps/app_ops.h"
#include "apps/app_params.h"
#include "apps/app_quota.h"
#include "apps/app_secrets.h"
#include "core/format.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/time_text.h"
#include "db/db.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "device/identity.h"
#include "http/bind.h"
#include "http/json.h"
#include "outbound/storage_daemon.h"
#include "security/password.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {

using http::Request;
using http::Response;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kParameterError = "Parameter error ";
constexpr std::string_view kMsgUnavailable = "the app catalogue is not available";
constexpr std::string_view kMsgConvertParms = "Error converting Parms to JSON";
constexpr std::string_view kMsgParseParms = "Error parsing Parms JSON";
constexpr std::string_view kMsgPasswordMismatch = "Password and confirmation password do not match";
constexpr std::string_view kMsgPasswordRules =
    "Password must be 6-18 characters long, and contain uppercase, lowercase, and digits.";
constexpr std::string_view kMsgNotDeployable = "The app cannot be deployed in the current state";
constexpr std::string_view kMsgNoRecord = "Record does not exist";
constexpr std::string_view kMsgDeployStatus = "Failed to change deploy status";
constexpr std::string_view kMsgUninstallStatus = "Failed to change uninstall status";
constexpr std::string_view kMsgOperStatus = "Failed to change oper status";
constexpr std::string_view kMsgDeployTask = "deploy task creation failed";
constexpr std::string_view kMsgOperTask = "oper task creation failed";
constexpr std::string_view kMsgQueryFailed = "Query failed";
constexpr std::string_view kMsgDomainExists = "Domain already exists";
constexpr std::string_view kMsgNameFailed = "Failed to change name";

// An install or upgrade request. `parms` keeps the JSON as sent; when the body has none it stays
// null, which dumps as the text "null".
struct ActiveAppItem {
  std::string name;
  std::string version;
  std::string install_type;
  Json parms;
  bool upgrade = false;
  std::string download_url;
  std::string ex_cmd;

  // Without "parms", whose secrets must stay out of the log.
  void FormatV(std::string& out, bool with_names) const {
    core::AppendRecord(out, with_names,
                       {{"Name", name},
                        {"Version", version},
                        {"InstallType", install_type},
                        {"Upgrade", upgrade},
                        {"DownloadUrl", download_url},
                        {"ExCmd", ex_cmd}});
  }
};

struct UninstallAppItem {
  std::string name;
  std::string version;
  Json parms;
  std::string download_url;
  std::string ex_cmd;

  void FormatV(std::string& out, bool with_names) const {
    core::AppendRecord(out, with_names, {{"Name", name}, {"Version", version}, {"ExCmd", ex_cmd}});
  }
};

// Shares its name with a struct in addon_services.h of the same namespace; including that header
// here would make the name ambiguous in AppOpService.
struct OpServiceItem {
  std::string op_type;
  std::string name;
  std::string ex_cmd;

  void FormatV(std::string& out, bool with_names) const {
    core::AppendRecord(out, with_names, {{"OpType", op_type}, {"Name", name}, {"ExCmd", ex_cmd}});
  }
};

struct NameSetItem {
  std::string name;
  bool is_domain = false;

  void FormatV(std::string& out, bool with_names) const {
    core::AppendRecord(out, with_names, {{"Name", name}, {"IsDomain", is_domain}});
  }
};

const http::Binding<ActiveAppItem>& ActiveAppBinding() {
  static const auto binding = http::Binding<ActiveAppItem>("ActiveAppItem")
                                  .Field("name", &ActiveAppItem::name)
                                  .Field("version", &ActiveAppItem::version)
                                  .Field("install_type", &ActiveAppItem::install_type)
                                  .Field("parms", &ActiveAppItem::parms)
                                  .Field("upgrade", &ActiveAppItem::upgrade)
                                  .Field("download_url", &ActiveAppItem::download_url)
                                  .Field("ex_cmd", &ActiveAppItem::ex_cmd);
  return binding;
}

const http::Binding<UninstallAppItem>& UninstallAppBinding() {
  static const auto binding = http::Binding<UninstallAppItem>("UninstallAppItem")
                                  .Field("name", &UninstallAppItem::name)
                                  .Field("version", &UninstallAppItem::version)
                                  .Field("parms", &UninstallAppItem::parms)
                                  .Field("download_url", &UninstallAppItem::download_url)
                                  .Field("ex_cmd", &UninstallAppItem::ex_cmd);
  return binding;
}

const http::Binding<OpServiceItem>& OpServiceBinding() {
  static const auto binding = http::Binding<OpServiceItem>("OpServiceItem")
                                  .Field("op_type", &OpServiceItem::op_type)
                                  .Field("name", &OpServiceItem::name)
                                  .Field("ex_cmd", &OpServiceItem::ex_cmd);
  return binding;
}

const http::Binding<NameSetItem>& NameSetBinding() {
  static const auto binding = http::Binding<NameSetItem>("NameSetItem")
                                  .Field("name", &NameSetItem::name)
                                  .Field("is_domain", &NameSetItem::is_domain);
  return binding;
}

std::string BusyMessage(std::string_view name) {
  return "The " + std::string(name) + " is being deployed or upgraded or reset";
}

std::string NotListedMessage(std::string_view name) {
  return core::Sprintf("Name %s not found in the list", name);
}

// The per-app refusals of an install request, in their order.
std::optional<Response> ParamsRefusal(std::string_view name, const apps::AppParams& p) {
  // The answers name the missing key; an app not listed in this function passes with nothing
  // checked.
  if (name == "zorvi_ai_lite" && !p.open_ai_api_key) {
    log::Info("Missing 'open_ai_api_key' in Parms.");
    return http::Fail("Missing 'open_ai_api_key' in Parms");
  }
  if (name == "filecoin_station" && !p.fil_wallet_address) {
    log::Info("Missing 'fil_wallet_address' in Parms.");
    return http::Fail("Missing 'fil_wallet_address' in Parms");
  }
  // Points at the one password the app has a rule for; it stays null for the other apps, which
  // skip the rule below.
  const std::optional<std::string>* password = nullptr;
  if (name == "smbt") {
    // Compared only when both were sent; a password without its confirmation goes on to the rules.
    if (p.samba_pass && p.samba_pass_confirm && *p.samba_pass != *p.samba_pass_confirm) {
      log::Info("SambaPass and SambaPassConfirm do not match.");
      return http::Fail(kMsgPasswordMismatch);
    }
    password = &p.samba_pass;
  } else if (name == "qbittorrent") {
    password = &p.qb_password;
  }
  // An absent or empty password is not an error: it means the user chose none, and the rules apply
  // only to a chosen one. The order of the tests matters, since each makes the next dereference
  // valid.
  if (password != nullptr && password->has_value() && !(*password)->empty() &&
      !security::ValidatePassword(**password)) {
    log::Info("Password does not meet the required complexity rules.");
    return http::Fail(kMsgPasswordRules);
  }
  return std::nullopt;
}

// The quota of a Samba install, when it is a whole number of GB, must fit the free space.
std::optional<Response> QuotaRefusal(db::Db& db, const proto::ZConfig& zconfig,
                                     std::string_view name, const apps::AppParams& p) {
  if (name != "smbt" || !p.samba_quota_size) return std::nullopt;
  const std::string& text = *p.samba_quota_size;
  int64_t gb = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gb);
  // Both tests are needed. "50" is read to its end and checked as 50 GB; "50G" yields 50 without
  // an error but stops at the "G", and an empty or overflowing text sets ec. Texts of the last two
  // kinds leave here without the space check.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  auto fits = apps::ValidateQuota(db, zconfig, gb);
  if (!fits) return http::Fail(fits.error().message);
  if (!*fits) return http::Fail(apps::kMsgInsufficientSpace);
  return std::nullopt;
}

// Every service row "finish" or "upgrade_finish" (none at all is fine).
bool StackReady(db::Db& db) {
  auto rows = db.Find<db::ServiceEntity>();
  // Unreadable rows count as not ready, so a database error refuses the install instead of letting
  // it through.
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (!db::IsDeployed(row.svc_state)) return false;
  }
  return true;
}

std::optional<Response> CreateTaskOrFail(db::Db& db, std::string_view name, std::string_view type,
                                         std::string_view message) {
  if (auto task = db::CreateTask(db, name, type); !task) {
    log::Error(message, task.error());
    return http::Fail(message);
  }
  return std::nullopt;
}

// The app row of a name: the row, nothing when there is none (`none` set), or nothing after a
// logged database error (the request then goes on without a row).
std::optional<db::AppEntity> ReadApp(db::Db& db, std::string_view name, bool& none) {
  // Set on every call, so a caller can test `none` first and then the returned row; neither being
  // set is the case of the database error.
  none = false;
  auto row = db.First<db::AppEntity>("name = ?", {name});
  if (row) return std::move(*row);
  if (row.error().Is(ErrorKind::kNotFound)) {
    none = true;
  } else {
    log::Infof("Get data Error: %v\n", row.error());
  }
  return std::nullopt;
}

// Returns the refusal text, or an empty view when the name is good. "my-box-01" has 9 characters
// and passes, "mybox" has 5 and fails on length, and "-mybox-01" has the right length but fails on
// its first character.
std::string_view ValidateDomain(std::string_view name) {
  // Comes first, which also makes front() and back() below valid, as the name cannot be empty
  // after it.
  if (name.size() < 8 || name.size() > 10) {
    return "Domain length must be between 8 and 10 characters.";
  }
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "Domain must contain only letters, numbers, and hyphens (-).";
  }
  if (name.front() == '-' || name.back() == '-') {
    return "Domain cannot start or end with a hyphen (-).";
  }
  return {};
}

}  // namespace

// Called from RegisterRoutes. The Runs value follows what the handler does: kDatabase for those
// that only touch rows, kMayBlock for those that also open sockets, run commands or call the
// storage daemon.
void Common::RegisterAppRoutes(http::Router& router) {
  using http::Auth;
  using http::Method;
  using http::Runs;
  auto g = router.Group("/v1/service");
  // Checks a port by opening a listener.
  g.Add(Method::kPost, "/activate_app", Auth::kDevice, Runs::kMayBlock,
        [this](Request& r) { return ActivateApp(r); });
  // Runs "docker ps" for the Samba app.
  g.Add(Method::kGet, "/get_app", Auth::kDevice, Runs::kMayBlock,
        [this](Request& r) { return GetAppState(r); });
  g.Add(Method::kPost, "/uninstall_app", Auth::kDevice, Runs::kDatabase,
        [this](Request& r) { return UninstallApp(r); });
  g.Add(Method::kPost, "/op_app", Auth::kDevice, Runs::kDatabase,
        [this](Request& r) { return AppOpService(r); });
  // Calls the storage daemon.
  g.Add(Method::kPost, "/name_set", Auth::kDevice, Runs::kMayBlock,
        [this](Request& r) { return NameSet(r); });
  // Reads the network interfaces and runs commands.
  g.Add(Method::kPost, "/update_net", Auth::kDevice, Runs::kMayBlock,
        [this](Request& r) { return UpdateNet(r); });
  g.Add(Method::kGet, "/samba_client", Auth::kDevice, Runs::kMayBlock,
        [this](Request& r) { return GetSambaClient(r); });
}

// Goes from the checks on the request's own values to those on the device (free space, stack
// state, port, catalogue), and writes nothing until all have passed. Then the app row is created
// or updated, and a deploy task is added for the jobs. The install itself does not happen here.
Response Common::ActivateApp(Request& req) {
  if (deps_.platform == nullptr || deps_.zconfig == nullptr) return http::Fail(kMsgUnavailable);
  db::Db& db = deps_.db;
  ActiveAppItem item;
  const auto bound = http::BindJson(req, ActiveAppBinding(), item);
  log::Infof("Start to activate app service,data is %s", item);
  if (!bound) return http::Fail(kParameterError);

  std::string parms_text;
  // dump() throws when a string in the JSON is not valid UTF-8; caught here, it becomes a refusal.
  try {
    parms_text = item.parms.dump();
  } catch (const Json::exception& e) {
    log::Infof("Error converting Parms to JSON: %s", e.what());
    return http::Fail(kMsgConvertParms);
  }
  // The parameters are parsed from the very text that is stored in the row, so what was checked is
  // what is kept.
  auto params = apps::ParseAppParams(parms_text);
  if (!params) {
    log::Infof("Error parsing Parms JSON: %s", params.error());
    return http::Fail(kMsgParseParms);
  }
  if (auto refused = ParamsRefusal(item.name, *params)) return *refused;
  // Values that go into install commands must follow their rules.
  if (auto refusal = apps::AppValuesRefusal(item.version, *params)) {
    log::Infof("refusing the install of %s: %s", item.name, *refusal);
    return http::Fail(*refusal);
  }
  if (auto refused = QuotaRefusal(db, *deps_.zconfig, item.name, *params)) return *refused;
  if (!StackReady(db)) return http::Fail(kMsgNotDeployable);
  if (params->port) {
    if (apps::IsPortInUse(*params->port)) {
      log::Infof("Port %d is in use.", *params->port);
      return http::Fail(core::Sprintf("Port %d is in use.", *params->port));
    }
    log::Infof("Port %d is available.", *params->port);
  } else {
    log::Info("No 'port' key in Parms.");
  }
  if (!apps::IsInstallable(*deps_.zconfig, item.name)) {
    log::Infof("Name %s not found in the list\n", item.name);
    return http::Fail(NotListedMessage(item.name));
  }

  const std::string_view state = item.upgrade ? "upgrading" : "initializing";
  bool none = false;
  auto row = ReadApp(db, item.name, none);
  // `none` is true only when the lookup found no such name, so a database error does not create a
  // second row for an app.
  if (none) {
    log::Info(kMsgNoRecord);
    db::AppEntity fresh;
    fresh.name = item.name;
    fresh.state = state;
    fresh.install_type = "docker";
    fresh.parms = parms_text;
    fresh.version = item.version;
    fresh.download_url = item.download_url;
    fresh.install_ex_cmd = item.ex_cmd;
    fresh.service_state = "stop";
    if (auto id = db.Create(fresh); !id) log::Errorf("create app row failed: %s", id.error());
  } else if (row) {
    log::Infof("Record: %s %s\n", row->name, row->state);
    // Keeps a second request from changing a row that a job may be working on.
    if (db::IsTransitional(row->state)) return http::Fail(BusyMessage(item.name));
    // An update record: Updates leaves out empty fields, so a request without a version or
    // download address keeps the stored ones.
    db::AppEntity change;
    change.install_type = "docker";
    change.parms = parms_text;
    change.version = item.version;
    change.state = state;
    change.download_url = item.download_url;
    change.service_state = "stop";
    if (auto r = db.Updates(change, "id=?", {row->id}); !r) {
      log::Infof("Update %s lite failed:%s", item.name, r.error());
      return http::Fail(kMsgDeployStatus);
    }
    // A record of its own, so that the command goes into one column only: with upgrade true it
    // lands in upgrade_ex_cmd, and install_ex_cmd keeps its value.
    db::AppEntity command;
    (item.upgrade ? command.upgrade_ex_cmd : command.install_ex_cmd) = item.ex_cmd;
    // Without a command the record would have no field set, so the update is skipped and a plain 0
    // stands for success.
    if (auto r = item.ex_cmd.empty() ? Result<int64_t>(0) : db.Updates(command, "id=?", {row->id});
        !r) {
      log::Infof("Update %s app failed:%s", item.name, r.error());
      return http::Fail(kMsgDeployStatus);
    }
  }
  // Written after the row, so a job that picks up the task finds the new state and parameters
  // there.
  if (auto failed = CreateTaskOrFail(db, item.name, db::kTaskTypeDeploy, kMsgDeployTask)) {
    return *failed;
  }
  return http::Success(item.name + "  service is deploying");
}

// Marks the row "uninstalling" and adds a task; the removal is left to the jobs. Unlike an install
// it needs an existing row, and the name must be in the catalogue too.
Response Common::UninstallApp(Request& req) {
  if (deps_.zconfig == nullptr) return http::Fail(kMsgUnavailable);
  db::Db& db = deps_.db;
  UninstallAppItem item;
  const auto bound = http::BindJson(req, UninstallAppBinding(), item);
  log::Infof("Start to uninstall app service,data is %s", item);
  if (!bound) return http::Fail(kParameterError);
  if (!apps::IsInstallable(*deps_.zconfig, item.name)) {
    log::Infof("Name %s not found in the list\n", item.name);
    return http::Fail(NotListedMessage(item.name));
  }
  bool none = false;
  auto row = ReadApp(db, item.name, none);
  if (none) {
    log::Info(kMsgNoRecord);
    return http::Fail(kMsgNoRecord);
  }
  if (row) {
    if (db::IsTransitional(row->state)) return http::Fail(BusyMessage(item.name));
    // Tested apart from the busy states to give a message of its own, so a repeated request does
    // not write a second task.
    if (row->state == "uninstalling") {
      return http::Fail("The " + item.name + " is being uninstalled");
    }
    db::AppEntity change;
    change.state = "uninstalling";
    change.un_install_ex_cmd = item.ex_cmd;
    change.service_state = "stop";
    if (auto r = db.Updates(change, "id=?", {row->id}); !r) {
      log::Infof("Update %s failed:%s", item.name, r.error());
      return http::Fail(kMsgUninstallStatus);
    }
  }
  // The task type is the same as for an install; in what is written here, the row's state
  // "uninstalling" tells the two apart.
  if (auto failed = CreateTaskOrFail(db, item.name, db::kTaskTypeDeploy, kMsgDeployTask)) {
    return *failed;
  }
  return http::Success(item.name + "  service is uninstalling");
}

// Records a start or stop for the jobs; no command runs in this request. The name is not looked up
// in the catalogue, only in the app table, since an app with no row has nothing to start.
Response Common::AppOpService(Request& req) {
  db::Db& db = deps_.db;
  OpServiceItem item;
  const auto bound = http::BindJson(req, OpServiceBinding(), item);
  log::Infof("Start to oper app service,data is %s", item);
  if (!bound) return http::Fail(kParameterError);
  bool none = false;
  auto row = ReadApp(db, item.name, none);
  if (none) return http::Fail(kMsgNoRecord);
  if (row) {
    if (db::IsTransitional(row->state)) return http::Fail(BusyMessage(item.name));
    if (row->state == "uninstalling") {
      return http::Fail("The " + item.name + " is being uninstalled");
    }
    db::AppEntity change;
    // Here `state` is the passing step and service_state the wanted result: "start" gives
    // "starting" and "start", "stop" gives "stopping" and "stop". Any other word also takes the
    // second branch.
    if (item.op_type == "start") {
      change.state = "starting";
      change.start_ex_cmd = item.ex_cmd;
      change.service_state = "start";
    } else {
      change.state = "stopping";
      change.stop_ex_cmd = item.ex_cmd;
      change.service_state = item.op_type;
    }
    if (auto r = db.Updates(change, "id=?", {row->id}); !r) {
      log::Infof("Update %s failed:%s", item.name, r.error());
      return http::Fail(kMsgOperStatus);
    }
  }
  if (auto failed = CreateTaskOrFail(db, item.name, db::kTaskTypeOper, kMsgOperTask)) {
    return *failed;
  }
  return http::Success(item.name + " service is " + item.op_type);
}

namespace {

// The Samba share as the owner sees it, from its environment file.
Json SambaParms(const CommonDeps& deps, const db::AppEntity& row, bool owner) {
  const std::string env_file = deps.paths.Resolve(apps::kSambaEnvFile);
  // Turns a failed read into an empty string and a log line, so one unreadable value does not cost
  // the owner the rest of the answer.
  auto env = [&](std::string_view name) {
    auto value = apps::GetSambaEnv(env_file, name);
    if (!value) log::Infof("read %s of the Samba share failed: %s", name, value.error());
    return value.value_or("");
  };
  // Stays empty when the device row cannot be read, as the host part comes from there.
  std::string addr;
  if (auto device = deps.db.First<db::CrestEntity>("device_type = ?",
                                                   {deps.zconfig->deploy().device_type()})) {
    addr = core::Sprintf("smb://%s/%s", device->ipaddress, env("SHARENAME"));
  }
  auto running = apps::CheckServiceStatus(deps.platform->runner, "smbt");
  // A failed status check is shown as "stop", since && binds tighter than the conditional
  // operator: only a successful check that says running gives "start".
  Json parms = {{"samba_addr", addr},
                {"samba_path", env("SAMBA_PATH")},
                {"samba_quota_size", env("QUOTA_SIZE")},
                {"samba_user", "root"},
                {"samba_status", running && *running ? "start" : "stop"}};
  // The device's drawn password, unless the user chose one (which is never answered).
  auto chosen = apps::ParseAppParams(row.parms.empty() ? "null" : row.parms);
  // Stored parms that are empty were parsed as the JSON text "null", because an empty string is
  // not valid JSON; they count as no choice, and so does an empty password.
  const bool user_chose = chosen && chosen->samba_pass && !chosen->samba_pass->empty();
  // An internal caller, or one whose user chose the password, gets an answer without the
  // samba_pass key.
  if (owner && !user_chose) {
    if (auto drawn = apps::StoredCredential(deps.db, apps::kSambaPassSecret)) {
      parms["samba_pass"] = std::move(*drawn);
    }
  }
  return parms;
}

// Credentials the device drew for an app, for the owner's eyes.
std::vector<std::pair<std::string_view, std::string>> DrawnFor(db::Db& db,
                                                               const db::AppEntity& row) {
  // The keys are string literals, which live as long as the program, so views of them may be
  // returned; the passwords are owned strings. The list is empty when nothing drawn is found.
  std::vector<std::pair<std::string_view, std::string>> drawn;
  if (row.name == "qbittorrent") {
    auto chosen = apps::ParseAppParams(row.parms.empty() ? "null" : row.parms);
    // A password the user set is not sent back, so the list stays empty.
    if (chosen && chosen->qb_password && !chosen->qb_password->empty()) return drawn;
    if (auto pass = apps::StoredCredential(db, apps::kQbPasswordSecret)) {
      drawn.emplace_back("qb_password", std::move(*pass));
    }
    return drawn;
  }
  if (auto sec = db.First<db::AppSecEntity>("name = ?", {row.name})) {
    drawn.emplace_back("password", std::move(sec->password));
  }
  // This app can have two entries, its row's password and the RPC secret, so it continues from the
  // lookup above instead of returning early.
  if (row.name == "aria2") {
    if (auto secret = apps::StoredCredential(db, apps::kAria2Secret)) {
      drawn.emplace_back("rpc_secret", std::move(*secret));
    }
  }
  return drawn;
}

// Builds the JSON for one app row. What differs between apps is "parms", which may hold secrets:
// one app answers null, the Samba share gets values read from its environment file, and the rest
// get their stored parameters with secrets removed and, for the owner, the drawn credentials
// passed along.
Json AppInfo(const CommonDeps& deps, const db::AppEntity& row, bool owner) {
  Json info = {{"id", row.id},
               {"createdAt", core::Rfc3339(row.created_at)},
               {"updatedAt", core::Rfc3339(row.updated_at)},
               {"name", row.name},
               {"version", row.version},
               {"state", row.state},
               {"install_type", row.install_type},
               {"service_state", row.service_state}};
  if (row.name == "zorvi_ai_lite") {
    info["parms"] = nullptr;
  } else if (row.name == "smbt") {
    info["parms"] = SambaParms(deps, row, owner);
  } else {
    info["parms"] = apps::ParmsWithoutSecrets(
        row.parms,
        owner ? DrawnFor(deps.db, row) : std::vector<std::pair<std::string_view, std::string>>{});
  }
  return info;
}

}  // namespace

Response Common::GetAppState(Request& req) {
  // SambaParms dereferences both pointers, and it is reached from any listing that includes the
  // Samba app.
  if (deps_.platform == nullptr || deps_.zconfig == nullptr) return http::Fail(kMsgUnavailable);
  db::Db& db = deps_.db;
  const std::string name(req.Query("name").value_or(""));
  log::Infof("name is %s", name);
  // A device-token caller is the owner; an internal caller gets no drawn password.
  const bool owner = !req.DeviceId().empty();
  // With a name, "data" is one object, {} if the app is not found or the read fails; without one
  // it is an array. Callers have to tell the two shapes apart by what they asked for.
  if (!name.empty()) {
    auto row = db.First<db::AppEntity>("name = ?", {name});
    if (!row) return http::Success(Json{{"data", Json::object()}});
    return http::Success(Json{{"data", AppInfo(deps_, *row, owner)}});
  }
  auto rows = db.Find<db::AppEntity>();
  if (!rows) {
    log::Error("query failed", rows.error());
    return http::Fail(kMsgQueryFailed);
  }
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(AppInfo(deps_, row, owner));
  return http::Success(Json{{"data", std::move(list)}});
}

Response Common::GetSambaClient(Request&) {
  if (deps_.platform == nullptr) return http::Fail(kMsgUnavailable);
  // Created before the command runs, so that a failed query still answers success with an empty
  // "client" array.
  Json clients = Json::array();
  auto sessions = apps::GetSambaStatus(deps_.platform->runner);
  if (!sessions) {
    log::Infof("get samba client error is %s", sessions.error());
    return http::Success(Json{{"client", std::move(clients)}});
  }
  for (const auto& s : *sessions) {
    clients.push_back({{"pid", s.pid},
                       {"username", s.username},
                       {"group", s.group},
                       {"machine", s.machine},
                       {"ip", s.ip},
                       {"protocol", s.protocol},
                       {"encryption", s.encryption},
                       {"signing", s.signing},
                       {"service", s.service},
                       {"connected_at", s.connected_at}});
  }
  return http::Success(Json{{"client", std::move(clients)}});
}

// Calls the storage daemon for the name's bucket, then records the name in the device rows. If the
// daemon refuses, its message is the answer and no row changes.
Response Common::NameSet(Request& req) {
  if (deps_.storage_daemon == nullptr) return http::Fail(kMsgUnavailable);
  db::Db& db = deps_.db;
  NameSetItem item;
  const auto bound = http::BindJson(req, NameSetBinding(), item);
  log::Infof("Start to set name,data is %s", item);
  if (!bound) return http::Fail(kParameterError);
  // Before the daemon call, so a malformed name never reaches it.
  if (std::string_view refusal = ValidateDomain(item.name); !refusal.empty()) {
    return http::Fail(refusal);
  }
  if (auto st = deps_.storage_daemon->MakeBucketRpc(item.name, db::kOwnerBucket); !st) {
    return http::Fail(st.error().message);
  }
  auto rows = db.Find<db::CrestEntity>();
  if (!rows) {
    log::Infof("Update name failed:%s", rows.error());
    return http::Fail(kMsgNameFailed);
  }
  // Only a name stored as a domain is final. A row with domain "my-box-01" and is_domain false can
  // be given another name; with is_domain true the request is refused.
  for (const auto& row : *rows) {
    if (!row.domain.empty() && row.is_domain) return http::Fail(kMsgDomainExists);
  }
  db::CrestEntity change;
  change.domain = item.name;
  change.is_domain = item.is_domain;
  for (const auto& row : *rows) {
    if (auto r = db.Updates(change, "id=?", {row.id}); !r) {
      log::Infof("Update name failed:%s", r.error());
      return http::Fail(kMsgNameFailed);
    }
  }
  if (rows->empty()) {
    if (auto id = db.Create(change); !id) {
      log::Infof("Update name failed:%s", id.error());
      return http::Fail(kMsgNameFailed);
    }
  }
  return http::Success("name is " + item.name);
}

// Refreshes the device row for two device types; with another type, or without the optional
// dependencies, nothing is done. The answer is the same in each case, so it does not tell whether
// a refresh took place.
Response Common::UpdateNet(Request&) {
  if (deps_.platform != nullptr && deps_.zconfig != nullptr) {
    const std::string& type = deps_.zconfig->deploy().device_type();
    if (type == "crestio" || type == "crest") {
      device::InitCrestDb(device::DeviceDeps{*deps_.platform, deps_.db, *deps_.zconfig});
    }
  }
  return http::Success("update net successful");
}

}  // namespace keelbox::api::v1
