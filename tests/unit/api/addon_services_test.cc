// The IPFS, CYFS and CBS requests through a real server on a loopback port.
#include "api/v1/addon_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "addons/ood_client.h"
#include "core/http_client.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "fakes/fake_runner.h"
#include "fakes/http_fake_server.h"
#include "fakes/jwt.h"

namespace keelbox::api::v1 {
namespace {

namespace fs = std::filesystem;
// Stored as the bucket's token key in SetUp and used to sign the JWT in Call, so both sides share
// one value.
const std::string kOwnerKey = "owner-key-of-mybucket";

// The text is pasted in unescaped, so it must not contain quotes or backslashes. The tests compare
// whole bodies with this string, so key order and spacing count too.
std::string Ok(const std::string& text) {
  return R"({"code":200,"message":"Response success","result":")" + text + "\"}";
}
// A refusal carries a bare null as its result, where Ok carries a quoted string.
std::string Refused(const std::string& message) {
  return R"({"code":400,"message":")" + message + R"(","result":null})";
}

class AddonServicesTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function. The wrapper stops
    // this one as well, before it touches db_.
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    // The device id matches the device_id claim in the token that Call sends.
    db::CrestEntity device;
    device.device_id = "dev-1";
    ASSERT_TRUE(db_->Create(device));
    db::StorageAccessInfoEntity bucket;
    bucket.bucket = "mybucket";
    bucket.token_key = kOwnerKey;
    ASSERT_TRUE(db_->Create(bucket));
    // Built before StartServing because the callback dereferences it to construct cyfs_. The fake
    // server is already listening, as its port is read here.
    ood_ = std::make_unique<addons::OodClient>(curl_, clock_, scratch_->paths(),
                                               std::to_string(ood_server_.port()));
    StartServing([this](http::Server& s) {
      const AddonDeps deps{*db_,
                           {{scratch_->paths(), clock_, runner_, net_, curl_, env_}, zconfig_}};
      // The services live in fixture members rather than callback locals, so they still exist when
      // requests arrive after the callback returns.
      cbs_ = std::make_unique<Cbs>(deps);
      ipfs_ = std::make_unique<Ipfs>(deps);
      cyfs_ = std::make_unique<Cyfs>(deps, *ood_);
      cbs_->RegisterRoutes(s.Routes());
      ipfs_->RegisterRoutes(s.Routes());
      cyfs_->RegisterRoutes(s.Routes());
    });
  }

 public:
  std::string Call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    const fakes::Reply r = client_->Call(
        method, "/v1/service/" + path,
        {"Authorization: Bearer " + fakes::MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey)}, body);
    // Refusals are expected to have HTTP status 200 too; the outcome is in the body's code field.
    // ASSERT_EQ would not compile here, since it needs a function returning void.
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  }
  // All three states are plain strings, so a swapped argument compiles silently: the order is cbs,
  // ipfs, cyfs.
  int64_t Service(std::string cbs, std::string ipfs, std::string cyfs) {
    db::ServiceEntity row;
    row.device_type = "tessel_crest";
    row.cbs_state = std::move(cbs);
    row.ipfs_state = std::move(ipfs);
    row.cyfs_state = std::move(cyfs);
    return db_->Create(row).value();
  }
  std::vector<db::ServiceEntity> Services() { return db_->Find<db::ServiceEntity>().value(); }
  std::vector<db::TaskEntity> Tasks() { return db_->Find<db::TaskEntity>().value(); }

 protected:
  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  core::CurlHttpClient curl_;
  fakes::HttpFakeServer ood_server_{[](const fakes::HttpFakeServer::Request&) {
    return fakes::HttpFakeServer::Reply{200,
                                        R"({"activation":true,"bind_info":{"device_id":"d"}})"};
  }};
  // Declared before cyfs_, which is constructed from it, so reverse-order destruction removes
  // cyfs_ first.
  std::unique_ptr<addons::OodClient> ood_;
  std::unique_ptr<Cbs> cbs_;
  std::unique_ptr<Ipfs> ipfs_;
  std::unique_ptr<Cyfs> cyfs_;
};

TEST_F(AddonServicesTest, DeployRequests) {
  const std::string cyfs_body = R"({"owner":"o","desc":"d","sec":"secret-words","index":3})";
  // The rows also fix which refusal wins when two services are busy. With cbs and ipfs both busy,
  // deploy_cbs names cbs and deploy_ipfs names ipfs. The states pending_init and finish do not
  // block a deployment.
  const struct {
    const char* name;
    std::string route, body;
    std::vector<std::string> states;  // cbs, ipfs, cyfs of one row; empty: no row
    std::string want;
    std::string column_state;  // the route's own state afterwards
  } cases[] = {
      {"cbs, no row", "deploy_cbs", "", {}, Ok("cbs is deploying"), "initializing"},
      {"cbs", "deploy_cbs", "", {"pending_init", "", ""}, Ok("cbs is deploying"), "initializing"},
      {"cbs, ipfs busy",
       "deploy_cbs",
       "",
       {"", "upgrading", "resetting"},
       Refused("The ipfs service is being deployed or upgraded"),
       ""},
      {"cbs, cbs busy first",
       "deploy_cbs",
       "",
       {"resetting", "initializing", ""},
       Refused("The cbs service is being deployed or upgraded"),
       "resetting"},
      {"ipfs, no row", "deploy_ipfs", "", {}, Ok("ipfs is deploying"), "initializing"},
      {"ipfs, ipfs busy first",
       "deploy_ipfs",
       "",
       {"initializing", "initializing", ""},
       Refused("The ipfs service is being deployed or upgraded or reset"),
       "initializing"},
      {"ipfs, cbs busy",
       "deploy_ipfs",
       "",
       {"initializing", "finish", ""},
       Refused("The cbs service is being deployed or upgraded or reset"),
       "finish"},
      {"ipfs, cyfs busy",
       "deploy_ipfs",
       "",
       {"", "", "initializing"},
       Refused("The cyfs service is being deployed or upgraded"),
       ""},
      {"cyfs, no row", "deploy_cyfs", cyfs_body, {}, Ok("cyfs is deploying"), "initializing"},
      {"cyfs after ipfs",
       "deploy_cyfs",
       cyfs_body,
       {"", "initializing", ""},
       Refused("The ipfs service is being deployed or upgraded"),
       ""},
      {"cyfs, bad body",
       "deploy_cyfs",
       R"({"index":"x"})",
       {"", "", ""},
       Refused("The parameter is incorrect"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables, so the exact row counts below do not depend on the case
    // before.
    db_->Exec("DELETE FROM service").value();
    db_->Exec("DELETE FROM task").value();
    db_->Exec("DELETE FROM cyfs_bind").value();
    // The emptiness check also guards the three index reads. Without a row, the request itself has
    // to create the one counted below.
    if (!c.states.empty()) Service(c.states[0], c.states[1], c.states[2]);
    EXPECT_EQ(Call("POST", c.route, c.body), c.want);
    const auto rows = Services();
    // Fatal, because rows[0] is read next. It also shows that an existing row is updated in place
    // rather than joined by a second one.
    ASSERT_EQ(rows.size(), 1u);
    const std::string& state = c.route == "deploy_cbs"    ? rows[0].cbs_state
                               : c.route == "deploy_ipfs" ? rows[0].ipfs_state
                                                          : rows[0].cyfs_state;
    EXPECT_EQ(state, c.column_state);
    // Taken from the expected body, not the actual one: Ok contains this text, while Refused has
    // code 400.
    const bool accepted = c.want.find("\"code\":200") != std::string::npos;
    // A refused request must leave no task behind. The assertion also protects the Tasks()[0]
    // reads.
    ASSERT_EQ(Tasks().size(), accepted ? 1u : 0u);
    if (accepted) {
      EXPECT_EQ(Tasks()[0].task_type, "deploy");
      EXPECT_EQ(Tasks()[0].status, "started");
    }
    if (accepted && c.route == "deploy_cyfs") {
      const auto binds = db_->Find<db::BindEntity>().value();
      ASSERT_EQ(binds.size(), 1u);
      EXPECT_EQ(binds[0].sec, "secret-words");
      EXPECT_EQ(binds[0].index, 3);
      // The bind row points at the task created by the same request.
      EXPECT_EQ(binds[0].task_id, Tasks()[0].id);
    }
  }
  // Checked after the loop, so the log of every case is covered, including the accepted cyfs
  // deployment that carried the secret.
  EXPECT_EQ(log_->text().find("secret-words"), std::string::npos);
}

TEST_F(AddonServicesTest, StartAndStop) {
  Service("", "finish", "finish");
  // The systemctl verb differs from the requested operation: start runs restart, and pause runs
  // stop.
  const struct {
    std::string route, op, want, unit_argv_verb, unit;
  } cases[] = {
      {"op_cyfs", "stop", Ok("cyfs is starting or stopping"), "stop", "cyfs"},
      {"op_cyfs", "start", Ok("cyfs is starting or stopping"), "restart", "cyfs"},
      {"op_ipfs", "pause", Ok("ipfs is starting or stopping"), "stop", "ipfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.op);
    // Drops the commands recorded so far, so the exact comparison below sees only this request's
    // single call.
    runner_.TakeCalls();
    EXPECT_EQ(Call("POST", c.route, R"({"op_type":")" + c.op + "\"}"), c.want);
    EXPECT_EQ(runner_.argvs(),
              (std::vector<std::vector<std::string>>{{"systemctl", c.unit_argv_verb, c.unit}}));
    const auto row = Services()[0];
    // The column keeps the requested word, not the systemctl verb: pausing ipfs stores "pause"
    // although "stop" was run.
    EXPECT_EQ(c.unit == "cyfs" ? row.cyfs_service_state : row.ipfs_service_state, c.op);
    // Tasks pile up across the cases here, so the last one is taken as the newest; this relies on
    // Find returning rows in insertion order.
    const auto task = Tasks().back();
    EXPECT_EQ(task.task_type, c.op);
    EXPECT_EQ(task.task_obj, c.unit);
    // Unlike a deployment, which is still "started" when the reply arrives, the task is already
    // finished here.
    EXPECT_EQ(task.status, "finish");
    EXPECT_EQ(task.result, "");
  }
  // A number in place of the string is refused as a bad parameter.
  EXPECT_EQ(Call("POST", "op_ipfs", R"({"op_type":1})"), Refused("The parameter is incorrect"));
}

TEST_F(AddonServicesTest, CheckCyfs) {
  const std::string null_answer =
      R"({"code":200,"message":"Response success","result":{"data":null}})";
  EXPECT_EQ(Call("GET", "check_cyfs"), null_answer);  // no access token
  // Without the token the answer is given locally, and the fake server is never contacted.
  EXPECT_EQ(ood_server_.request_count(), 0u);
  const fs::path token = scratch_->paths().Resolve(std::string(addons::kOodTokenPath));
  fs::create_directories(token.parent_path());
  // The temporary stream closes at the end of this statement, so the token is on disk before the
  // next request.
  std::ofstream(token) << "tok";
  const std::string body = Call("GET", "check_cyfs");
  EXPECT_NE(body.find(R"("data":{"activation":true)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("device_id":"d")"), std::string::npos) << body;
  // The count covers the whole test, so the second call made exactly one request.
  EXPECT_EQ(ood_server_.request_count(), 1u);
}

}  // namespace
}  // namespace keelbox::api::v1
