// The app requests through a real server on a loopback port, a SQLite database in a temp dir,
// scripted commands and the real storage-daemon client against the fake daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/v1/common.h"
#include "appliance/version_rule.h"
#include "apps/app_installers.h"
#include "apps/app_secrets.h"
#include "core/platform.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "fakes/fake_runner.h"
#include "fakes/fake_storage_daemon.h"
#include "fakes/jwt.h"
#include "outbound/storage_daemon_grpc.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {
namespace {

using Json = nlohmann::json;

// SetUp stores this key as the bucket's token_key and Call signs its tokens with it, so both sides
// must keep using the same value.
const std::string kOwnerKey = "owner-key-of-mybucket";

// Most tests compare this text with the raw body. That works because nlohmann's default object
// sorts its keys and dump() adds no spaces, so the server has to answer code, message, result in
// that order.
std::string Refused(std::string_view message) {
  return Json{{"code", 400}, {"message", message}, {"result", nullptr}}.dump();
}
std::string Ok(const std::string& text) {
  return Json{{"code", 200}, {"message", "Response success"}, {"result", text}}.dump();
}

// A TCP port held open for the test's length.
class HeldPort {
 public:
  // Binding with port 0 lets the kernel pick a free port, so parallel runs don't collide. The
  // listening socket then keeps that port occupied.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // getsockname reads the buffer size from len and writes the used size back. It is the only way
    // to learn which port the kernel chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes back in network byte order and must be swapped before it is printed into a
    // request or a message.
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port, so the object has to outlive the requests that expect the
  // port to be taken.
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each test gets its own device row, bucket row and running server. Requests go in through Call,
// and the results are read back from the answer, the database tables, the log text and the fake
// daemon's record of calls.
class CommonAppsTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The wrapper stops this
    // one too, so nothing below runs on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    // The list of apps that may be installed. A name outside it, such as wordpress, is refused
    // before anything is written.
    zconfig_.mutable_software()->set_name("smbt,qbittorrent,zorvi_ai_lite,filecoin_station,mysql");
    zconfig_.mutable_deploy()->set_device_type("crest");
    auto* conn = zconfig_.mutable_connstorage();
    // Points the real daemon client at the fake's address, which is why the config is filled
    // before daemon_ is built.
    conn->set_enable(true);
    conn->set_storageipaddress(daemon_fake_.host());
    conn->set_storageserveraddress(daemon_fake_.port_suffix());
    env_.admin_token_prefix = "ADMINPREFIX";
    db::CrestEntity device;
    device.device_id = "dev-1";
    device.device_type = "crest";
    device.ipaddress = "192.168.1.5";
    // The disk size the Samba quota is checked against: a quota of 98 is refused with this value,
    // while 10 is accepted.
    device.data_disk_size = "100";
    Insert(device);
    db::StorageAccessInfoEntity bucket;
    bucket.bucket = "mybucket";
    bucket.token_key = kOwnerKey;
    bucket.tessel_id = "space-1";
    Insert(bucket);
    platform_ = std::make_unique<core::Platform>(
        core::Platform{scratch_->paths(), clock_, runner_, net_, http_, env_});
    daemon_ = std::make_unique<outbound::GrpcStorageDaemon>(
        outbound::StorageDaemonDeps{zconfig_, env_, scratch_->paths(), clock_, *db_, 1});
    // Common is built inside the callback but kept in a member, so the handlers it registers still
    // have their object after the callback returns.
    StartServing([this](http::Server& s) {
      common_ = std::make_unique<Common>(
          CommonDeps{*db_, scratch_->paths(), platform_.get(), &zconfig_, daemon_.get()});
      common_->RegisterRoutes(s.Routes());
    });
  }

  // Takes the row by value so callers can reuse theirs. A failed insert is recorded as a test
  // failure and gives 0, but the test goes on.
  template <class E>
  int64_t Insert(E row) {
    auto id = db_->Create(row);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }
  int64_t App(const std::string& name, const std::string& state, const std::string& parms = "") {
    db::AppEntity app;
    app.name = name;
    app.state = state;
    app.parms = parms;
    return Insert(app);
  }

  // The path may carry a query string. An owner call sends a token for dev-1, the device_id of the
  // row from SetUp, signed with the bucket's key; any other call sends only the inner header and
  // no token.
  fakes::Reply Call(const std::string& method, const std::string& path,
                    const std::string& body = "", bool owner = true) {
    std::vector<std::string> headers;
    if (owner) {
      headers.push_back("Authorization: Bearer " +
                        fakes::MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey));
    } else {
      headers.push_back("inner: true");
    }
    return client_->Call(method, "/v1/service/" + path, headers, body);
  }
  std::string Post(const std::string& path, const std::string& body) {
    return Call("POST", path, body).body;
  }
  Json Get(const std::string& path, bool owner = true) {
    return Json::parse(Call("GET", path, "", owner).body);
  }
  // Reads the table anew on each call, so a test sees what the last request left rather than an
  // earlier copy.
  std::vector<db::TaskEntity> Tasks() { return db_->Find<db::TaskEntity>().value(); }
  std::vector<db::AppEntity> Apps() { return db_->Find<db::AppEntity>().value(); }
  // A plain substring search over the captured log. It is mostly used the other way round, to show
  // that a password did not get there.
  bool Logged(const std::string& text) const {
    return log_->text().find(text) != std::string::npos;
  }

  fakes::FakeStorageDaemon daemon_fake_;
  // Common holds raw pointers to this client and to platform_. Members are destroyed in reverse
  // order, so both must stay declared before common_.
  std::unique_ptr<outbound::GrpcStorageDaemon> daemon_;
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  std::unique_ptr<core::Platform> platform_;
  std::unique_ptr<Common> common_;
};

// Every case posts one install request and must leave the tables as they were. The qbittorrent row
// stays busy throughout, yet the weak password case still expects the password message, so
// parameters are checked before the app's state.
TEST_F(CommonAppsTest, InstallRefusalsWriteNothing) {
  // Declared before the table because the port case builds its body from the port number. With
  // port 40000 the body says 40000.7 and the refusal names 40000, so the fraction is dropped
  // before the check.
  HeldPort held;
  struct Case {
    const char* what;
    std::string body;
    std::string want;
    // The storage stack's state during the request. Only the "stack failed" case overrides it,
    // since an install needs a deployed stack.
    std::string service_state = "finish";
  } cases[] = {
      {"not listed", R"({"name":"wordpress"})", Refused("Name wordpress not found in the list")},
      {"stack failed", R"({"name":"mysql"})",
       Refused("The app cannot be deployed in the current state"), "failed"},
      {"short password", R"({"name":"smbt","parms":{"samba_pass":"Ab1cd"}})",
       Refused("Password must be 6-18 characters long, and contain uppercase, lowercase, and "
               "digits.")},
      {"weak qb password", R"({"name":"qbittorrent","parms":{"qb_password":"pass-word"}})",
       Refused("Password must be 6-18 characters long, and contain uppercase, lowercase, and "
               "digits.")},
      {"mismatch", R"({"name":"smbt","parms":{"samba_pass":"Abcdef12","samba_pass_confirm":"x"}})",
       Refused("Password and confirmation password do not match")},
      {"no api key", R"({"name":"zorvi_ai_lite","parms":{}})",
       Refused("Missing 'open_ai_api_key' in Parms")},
      {"no wallet", R"({"name":"filecoin_station"})",
       Refused("Missing 'fil_wallet_address' in Parms")},
      {"parms array", R"({"name":"mysql","parms":[1]})", Refused("Error parsing Parms JSON")},
      {"bad body", R"({"name":5})", Refused("Parameter error ")},
      {"command in version", R"({"name":"mysql","version":"1.0;reboot"})",
       Refused(appliance::kInvalidVersionMessage)},
      {"dash version", R"({"name":"mysql","version":"-rf"})",
       Refused(appliance::kInvalidVersionMessage)},
      {"path in share", R"({"name":"smbt","parms":{"samba_path":"../etc"}})",
       Refused(apps::kInvalidSambaPathMessage)},
      {"quota beyond the disk", R"({"name":"smbt","parms":{"samba_quota_size":"98"}})",
       Refused("insufficient system available space")},
      {"port in use", R"({"name":"mysql","parms":{"port":)" + std::to_string(held.port()) + ".7}}",
       Refused("Port " + std::to_string(held.port()) + " is in use.")},
      {"busy", R"({"name":"qbittorrent"})",
       Refused("The qbittorrent is being deployed or upgraded or reset")},
  };
  // Serves twice: it makes the last case busy, and it is the single app row that must survive all
  // the cases unchanged.
  App("qbittorrent", "upgrading");
  db::ServiceEntity service;
  const int64_t service_id = Insert(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::ServiceEntity change;
    change.svc_state = c.service_state;
    // Sets the state afresh for each case, so the failed state of one case does not carry over
    // into the next.
    ASSERT_TRUE(db_->Updates(change, "id=?", {service_id}).has_value());
    // Both sides are parsed, so key order and spacing don't matter here, unlike in the tests that
    // compare raw text.
    EXPECT_EQ(Json::parse(Post("activate_app", c.body)), Json::parse(c.want));
    EXPECT_TRUE(Tasks().empty());
    // Fatal, because the next line indexes the first row.
    ASSERT_EQ(Apps().size(), 1u);
    EXPECT_EQ(Apps()[0].state, "upgrading");
  }
  // The mismatch case posted this password. Even a refused request must not leave it in the log.
  EXPECT_FALSE(Logged("Abcdef12"));
}

// Follows one app through install, start and uninstall, with refused requests in between. Only the
// accepted requests may add a task.
TEST_F(CommonAppsTest, InstallUninstallStartAndStopWriteTheRowAndATask) {
  // The two spaces after the name are part of the expected answer. The line break inside the raw
  // string falls between JSON members, where whitespace is allowed.
  EXPECT_EQ(
      Post("activate_app", R"({"name":"smbt","version":"1.2","parms":{"samba_pass":"Secret12A",
        "samba_pass_confirm":"Secret12A","samba_path":"Bob's Time Machine","samba_quota_size":"10"}})"),
      Ok("smbt  service is deploying"));
  auto apps = Apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].state, "initializing");
  EXPECT_EQ(apps[0].install_type, "docker");
  EXPECT_EQ(apps[0].service_state, "stop");
  // The apostrophe and the spaces must come through storage unchanged.
  EXPECT_EQ(Json::parse(apps[0].parms)["samba_path"], "Bob's Time Machine");
  EXPECT_FALSE(Logged("Secret12A"));

  EXPECT_EQ(Post("uninstall_app", R"({"name":"smbt"})"),
            Refused("The smbt is being deployed or upgraded or reset"));
  // The test ends the deployment by hand, because the initializing state blocks further
  // operations, as the refusal above shows.
  db::AppEntity done;
  done.state = "finish";
  ASSERT_TRUE(db_->Updates(done, "name=?", {"smbt"}).has_value());
  EXPECT_EQ(Post("op_app", R"({"name":"smbt","op_type":"start","ex_cmd":"docker start smbt"})"),
            Ok("smbt service is start"));
  EXPECT_EQ(Apps()[0].state, "starting");
  EXPECT_EQ(Apps()[0].start_ex_cmd, "docker start smbt");
  // The app is still in the starting state here, and that does not block an uninstall.
  EXPECT_EQ(Post("uninstall_app", R"({"name":"smbt","ex_cmd":"bash remove.sh"})"),
            Ok("smbt  service is uninstalling"));
  EXPECT_EQ(Post("uninstall_app", R"({"name":"smbt"})"), Refused("The smbt is being uninstalled"));
  EXPECT_EQ(Post("op_app", R"({"name":"smbt","op_type":"stop"})"),
            Refused("The smbt is being uninstalled"));
  // The second uninstall carried no command and was refused, so the command from the accepted one
  // must still be stored.
  EXPECT_EQ(Apps()[0].un_install_ex_cmd, "bash remove.sh");
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].task_type, "deploy");
  EXPECT_EQ(tasks[1].task_type, "oper");
  // An uninstall is queued with the same type as an install, so the task type alone does not tell
  // the two apart.
  EXPECT_EQ(tasks[2].task_type, "deploy");
  for (const auto& t : tasks) {
    EXPECT_EQ(t.task_obj, "smbt");
    EXPECT_EQ(t.status, "started");
  }
  // mysql is on the allowed list but has no row, so the refusal comes from the missing record.
  EXPECT_EQ(Post("uninstall_app", R"({"name":"mysql"})"), Refused("Record does not exist"));
  EXPECT_EQ(Post("op_app", R"({"name":"mysql","op_type":"start"})"),
            Refused("Record does not exist"));
}

TEST_F(CommonAppsTest, TheOwnerReadsDrawnPasswordsButNeverAChosenOne) {
  App("qbittorrent", "finish", R"({"qb_username":"bob","other":1})");
  // The stored text is a JSON null, not an object, and the answer must still be able to carry the
  // password.
  App("mysql", "finish", "null");
  App("zorvi_ai_lite", "finish", R"({"open_ai_api_key":"sk-secret"})");
  // Fetched up front so the answers below can be searched for the exact value.
  const std::string qb = apps::DrawnCredential(*db_, apps::kQbPasswordSecret).value();
  db::AppSecEntity sec;
  sec.name = "mysql";
  sec.port = 3307;
  sec.password = "DbPass123456";
  Insert(sec);

  Json owner = Get("get_app");
  ASSERT_EQ(owner["result"]["data"].size(), 3u);
  // In the list answer parms is a string that holds JSON, so it needs a second parse.
  const Json qb_parms = Json::parse(owner["result"]["data"][0]["parms"].get<std::string>());
  EXPECT_EQ(qb_parms, (Json{{"qb_username", "bob"}, {"other", 1}, {"qb_password", qb}}));
  EXPECT_EQ(Json::parse(owner["result"]["data"][1]["parms"].get<std::string>()),
            (Json{{"password", "DbPass123456"}}));
  // The API key was supplied by the user, so the owner gets null instead of it.
  EXPECT_TRUE(owner["result"]["data"][2]["parms"].is_null());
  EXPECT_EQ(owner["result"]["data"][0]["service_state"], "");
  EXPECT_TRUE(owner["result"]["data"][0]["createdAt"].get<std::string>().ends_with("Z"));

  // An internal caller is not the owner.
  const std::string internal = Call("GET", "get_app?name=qbittorrent", "", false).body;
  EXPECT_EQ(internal.find(qb), std::string::npos) << internal;

  // A password the user chose is never answered.
  db::AppEntity chosen;
  chosen.parms = R"({"qb_password":"Chosen-Pass1"})";
  ASSERT_TRUE(db_->Updates(chosen, "name=?", {"qbittorrent"}).has_value());
  const std::string answer = Call("GET", "get_app?name=qbittorrent").body;
  EXPECT_EQ(answer.find("Chosen-Pass1"), std::string::npos) << answer;
  // The drawn password must not show up either, since it is not the one in use once the user has
  // chosen another.
  EXPECT_EQ(answer.find(qb), std::string::npos) << answer;

  // An unknown name is answered with an empty object, not with an error.
  EXPECT_EQ(Get("get_app?name=aria2")["result"], (Json{{"data", Json::object()}}));
}

TEST_F(CommonAppsTest, SambaEntryComesFromItsEnvironmentFile) {
  App("smbt", "finish", R"({"samba_pass":"Mine-Pass12"})");
  const auto env = scratch_->paths().Resolve("/opt/smbt_install/.env");
  std::filesystem::create_directories(std::filesystem::path(env).parent_path());
  std::ofstream(env) << "SHARENAME=Time\nSAMBA_PATH=/data/time/bob\nQUOTA_SIZE=9540\n";
  // The scripted container listing says Up, which is what turns into the start status below.
  runner_.On({"docker", "ps", "-a"}, "1 smbt Up 3 minutes smbt\n");
  const Json parms = Get("get_app?name=smbt")["result"]["data"]["parms"];
  // The address joins the device's IP with SHARENAME, the path keeps only its last part, and 9540
  // is answered as 10. The stored samba_pass is left out, and parms is an object here, not a
  // string.
  EXPECT_EQ(parms, (Json{{"samba_addr", "smb://192.168.1.5/Time"},
                         {"samba_path", "bob"},
                         {"samba_quota_size", "10"},
                         {"samba_user", "root"},
                         {"samba_status", "start"}}));
}

TEST_F(CommonAppsTest, DomainNameRulesBucketAndDeviceRecord) {
  // Each name breaks one rule only: 5 and 11 characters miss the length range, while the other two
  // have 9 characters and fail on the underscore or the leading hyphen.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"short", "Domain length must be between 8 and 10 characters."},
           {"elevenchars", "Domain length must be between 8 and 10 characters."},
           {"my_domain", "Domain must contain only letters, numbers, and hyphens (-)."},
           {"-mydomain", "Domain cannot start or end with a hyphen (-)."},
       }) {
    EXPECT_EQ(Post("name_set", R"({"name":")" + name + R"("})"), Refused(want)) << name;
  }
  // The name rules are checked before the daemon is asked for a bucket.
  EXPECT_EQ(daemon_fake_.CallCount("MakeBucket"), 0u);

  daemon_fake_.SetError("MakeBucket", "bucket exists");
  EXPECT_NE(Post("name_set", R"({"name":"my-box-01"})").find("bucket exists"), std::string::npos);
  daemon_fake_.SetError("MakeBucket", "");

  // The same name is accepted after the failed attempt, so that attempt did not record a domain on
  // the device.
  EXPECT_EQ(Post("name_set", R"({"name":"my-box-01","is_domain":true})"), Ok("name is my-box-01"));
  // The failed attempt may be counted as well, so only the last call is examined.
  const auto calls = daemon_fake_.Calls("MakeBucket");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Field("bucket"), "my-box-01");
  const auto device = db_->First<db::CrestEntity>().value();
  EXPECT_EQ(device.domain, "my-box-01");
  EXPECT_TRUE(device.is_domain);
  // The new name is valid and differs from the old one. It is refused because the device already
  // has a domain.
  EXPECT_EQ(Post("name_set", R"({"name":"other-box"})"), Refused("Domain already exists"));
}

TEST_F(CommonAppsTest, SambaClientsAndNetworkRefreshAlwaysAnswer) {
  EXPECT_EQ(Get("samba_client")["result"], (Json{{"client", Json::array()}}));
  // The body is empty, so this request must not insist on JSON.
  EXPECT_EQ(Post("update_net", ""), Ok("update net successful"));
}

}  // namespace
}  // namespace keelbox::api::v1
