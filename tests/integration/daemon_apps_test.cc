// An optional app's whole road through the real daemon on a sandbox root: the storage stack is
// deployed, then the demo app "hello" (served by the fake cloud) is installed, started, stopped
// and uninstalled with the companion app's requests; the app jobs run the package's scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fakes/fake_cloud.h"
#include "fakes/jwt.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

class DaemonAppsTest : public ::testing::Test {
 protected:
  std::string Call(const std::string& method, const std::string& route,
                   const std::string& body = "") {
    return HttpBody(HttpExchange(sb_.Port(), method, "/v1/service/" + route, body,
                                 {"Authorization: Bearer " + token_}));
  }
  // Waits until `probe` answers a text holding `want`; false after a generous while.
  bool WaitFor(const std::function<std::string()>& probe, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      last_ = probe();
      if (last_.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitForApp(const std::string& state) {
    return WaitFor([this] { return Call("GET", "get_app?name=hello"); },
                   "\"state\":\"" + state + "\"");
  }
  std::string Status() { return ReadFile(sb_.Path("/opt/hello/status")); }

  fakes::FakeCloud cloud_{{}};
  Sandbox sb_;
  std::string token_;
  std::string last_;
};

TEST_F(DaemonAppsTest, InstallStartStopAndUninstallTheDemoApp) {
  sb_.Start();
  ASSERT_TRUE(WaitForHttp(sb_.Port(), "/v1/ping")) << sb_.Stdout() << sb_.Stderr();
  const std::string device_id = SqlText(sb_, "SELECT device_id FROM crest_global ORDER BY id DESC");
  const std::string owner_key =
      SqlText(sb_, "SELECT token_key FROM storage_access_info WHERE bucket='mybucket'");
  token_ = fakes::MakeJwt(R"({"device_id":")" + device_id + "\"}", owner_key);

  EXPECT_EQ(Call("POST", "activate_sev", "{}"), Ok("all storage service is deploying"));
  ASSERT_TRUE(
      WaitFor([this] { return HttpBody(HttpExchange(sb_.Port(), "GET", "/v1/get_service_info")); },
              "\"svc_state\":\"finish\""))
      << last_;

  EXPECT_EQ(Call("POST", "activate_app",
                 R"({"name":"hello","download_url":")" + cloud_.url() + R"(/apps/"})"),
            Ok("hello  service is deploying"));
  ASSERT_TRUE(WaitForApp("finish")) << last_ << sb_.Stdout();
  EXPECT_NE(last_.find("\"service_state\":\"start\""), std::string::npos) << last_;
  EXPECT_EQ(Status(), "installed\n");

  EXPECT_EQ(Call("POST", "op_app", R"({"name":"hello","op_type":"start"})"),
            Ok("hello service is start"));
  ASSERT_TRUE(WaitForApp("start_success")) << last_;
  EXPECT_EQ(Status(), "running\n");

  EXPECT_EQ(Call("POST", "op_app", R"({"name":"hello","op_type":"stop"})"),
            Ok("hello service is stop"));
  ASSERT_TRUE(WaitForApp("stop_success")) << last_;
  EXPECT_EQ(Status(), "stopped\n");

  EXPECT_EQ(Call("POST", "uninstall_app", R"({"name":"hello"})"),
            Ok("hello  service is uninstalling"));
  ASSERT_TRUE(WaitForApp("uninstall_success")) << last_;
  EXPECT_EQ(Status(), "uninstalled\n");
}

}  // namespace
}  // namespace keelbox::testing
