/*
 * Checks the shell commands that install, reset, roll back and stop the service, the lookup of the
 * package location, and the helpers for containers, directories and backups. A Box bundles what
 * the calls need, and most tests compare the recorded commands word for word, so a changed blank
 * in a command text fails too. Commands are normally scripted and not executed; one test forwards
 * them to a real runner to see what the installer script receives. Retries and pauses are measured
 * on the manual clock.
 */
#include "storage/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "appliance/package_info.h"
#include "appliance/service_ops.h"
#include "core/config.h"
#include "fakes/fake_runner.h"
#include "fakes/http_fake_server.h"
#include "fakes/log_capture.h"
#include "fakes/scripted_http.h"
#include "fakes/temp_dir.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Exited;
using fakes::FakeRunner;
using fakes::HttpFakeServer;
using fakes::LogCapture;
using fakes::ScriptedHttp;
using fakes::TempDir;
using fakes::Unscripted;

using Argv = std::vector<std::string>;

Argv Bash(const std::string& text) { return {"/bin/bash", "-c", text}; }

// A device configuration in the JSON form of the device.
std::unique_ptr<proto::ZConfig> Config(const std::string& deploy_json) {
  // The deploy part varies from test to test while the daemon and pin service paths stay fixed;
  // the expected commands further down contain these paths.
  auto z = core::ParseCfgConfigText(
      "{\"deploy\": " + deploy_json +
      ", \"mpdSerJson\": {\"path\": \"/data/mpd/config/config.json\", \"dir\": \"/data/mpd\", "
      "\"mount_point\": \"/data/mpd/vfs\", \"log\": \"/data/mpd/log\", \"name\": \"zorvi_mpd\"}"
      ", \"pinSerToml\": {\"path\": \"/data/pin_service/config/config.toml\", \"dir\": "
      "\"/data/pin_service\", \"mount_point\": \"/data/pin_service/mnt\"}}");
  EXPECT_TRUE(z.has_value()) << z.error().message;
  return std::move(*z);
}

// The box of one test: a root (the real "/" for command texts, else a temp dir), a device
// configuration, scripted commands and HTTP, a manual clock and the log.
class Box {
 public:
  // The lambda looks at http_script_ when a request is made, not now, so a test can set the script
  // after building the box. Until then a request fails as unavailable.
  Box(std::string root, const std::string& deploy_json)
      : paths_(root), zconfig_(Config(deploy_json)), http_([this](const core::HttpRequest& r) {
          return http_script_ ? http_script_(r) : Fail(ErrorKind::kUnavailable, "no server");
        }) {
    env_.package_info_url = "http://packages.example";
    env_.template_url = "http://templates.example";
  }

  appliance::BoxContext ctx() { return ctx(http_); }
  // Lets a test use a real or a counting HTTP client with the rest of the box unchanged.
  appliance::BoxContext ctx(core::HttpClient& http) {
    return {{paths_, clock_, runner_, net_, http, env_}, *zconfig_};
  }

  core::Paths paths_;
  std::unique_ptr<proto::ZConfig> zconfig_;
  core::EnvSettings env_;
  // Commands without a script succeed, so a test scripts answers only when it needs output or a
  // failure.
  FakeRunner runner_{Unscripted::kSucceeds};
  // Time stands still unless the code under test pauses or a test sets it, which makes exact
  // checks of pauses possible.
  core::ManualClock clock_{std::chrono::sys_days(std::chrono::year(2025) / 1 / 31) + 8h};
  ScriptedHttp::Script http_script_;
  ScriptedHttp http_;
  core::FixedNetInterfaces net_{{}};
  LogCapture log_{clock_};
};

InstallRequest Request() {
  InstallRequest r;
  r.access_key = "AKID123";
  r.secret_key = "SeCrEt456";
  // The blank and the newline check the trimming: the package must be named
  // keelbox_install_v2.5.0.tar.bz2.
  r.version = " v2.5.0\n";
  return r;
}

// The installer's last step: the script read in by a shell named after it, with the keys from
// the environment and then `flags`.
std::string Script(const std::string& flags) {
  // The single quotes stop the outer shell from expanding the key variables, so its command line
  // holds just their names. The inner shell expands them while it reads the script in, which
  // starts no further process. "exec -a" gives that shell the script's name, which would otherwise
  // be lost.
  return "exec -a keelbox_install_vault.sh bash -c '. ./keelbox_install_vault.sh "
         "\"$KEELBOX_INSTALL_ACCESS_KEY\" \"$KEELBOX_INSTALL_SECRET_KEY\" " +
         flags + "'";
}
const std::vector<std::string> kKeysInEnvironment = {"KEELBOX_INSTALL_ACCESS_KEY=AKID123",
                                                     "KEELBOX_INSTALL_SECRET_KEY=SeCrEt456"};

TEST(SvcRunTest, BuildsEachInstallerFormOnTheAppliance) {
  // The flags are vault, mirror and "not thin", followed by "-u" for an upgrade. A thin upgrade of
  // a vault with the mirror gives "true true false -u", and an empty type counts as not thin. A
  // device that is no vault and does not use the default package gets the single flag "false",
  // even in an upgrade.
  struct Case {
    const char* name;
    const char* deploy;
    bool default_package;
    bool upgrade;
    bool mirror;
    const char* deploy_type;
    std::string want;
  } cases[] = {
      {"default package", R"({"deviceType": "crest", "is_vault": true})", true, false, true,
       "normal",
       "rm -rf /opt/keelbox_install && tar -xvf '/opt/keelbox_install_crest.tar.bz2' -C /opt && "
       "cd /opt/keelbox_install && " +
           Script("true true true")},
      {"default package upgrade", R"({"deviceType": "crestio"})", true, true, false, "thin",
       "rm -rf /opt/keelbox_install  && tar -xvf '/opt/keelbox_install_crestio.tar.bz2' -C /opt "
       "&& cd /opt/keelbox_install && " +
           Script("false false false -u")},
      {"vault",
       R"({"deviceType": "diy", "is_vault": true, "mode": "test", "package_path": "http://pkg.example/vault/"})",
       false, false, false, "",
       "rm -rf /opt/keelbox_install && wget "
       "'http://pkg.example/vault/keelbox_install_v2.5.0.tar.bz2' "
       "-O '/opt/keelbox_install_v2.5.0.tar.bz2' && tar -xvf '/opt/keelbox_install_v2.5.0.tar.bz2' "
       "-C /opt && cd /opt/keelbox_install && " +
           Script("true false true")},
      {"vault upgrade thin",
       R"({"deviceType": "crest", "is_vault": true, "mode": "test", "package_path": "http://pkg.example"})",
       false, true, true, "thin",
       "rm -rf /opt/keelbox_install && wget 'http://pkg.example/keelbox_install_v2.5.0.tar.bz2' -O "
       "'/opt/keelbox_install_v2.5.0.tar.bz2' && tar -xvf '/opt/keelbox_install_v2.5.0.tar.bz2' -C "
       "/opt && cd /opt/keelbox_install && " +
           Script("true true false -u")},
      {"plain upgrade",
       R"({"deviceType": "diy", "mode": "test", "package_path": "http://pkg.example"})", false,
       true, true, "thin",
       "rm -rf /opt/keelbox_install && wget 'http://pkg.example/keelbox_install_v2.5.0.tar.bz2' -O "
       "'/opt/keelbox_install_v2.5.0.tar.bz2' && tar -xvf '/opt/keelbox_install_v2.5.0.tar.bz2' -C "
       "/opt && cd /opt/keelbox_install && " +
           Script("false")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With "/" as the root, the paths in the command are those of the appliance and need no prefix
    // in the expected texts.
    Box box("/", c.deploy);
    InstallRequest req = Request();
    req.default_package = c.default_package;
    req.upgrade = c.upgrade;
    req.use_cn_mirror = c.mirror;
    req.deploy_type = c.deploy_type;
    ASSERT_TRUE(SvcRun(box.ctx(), req).has_value());

    const auto calls = box.runner_.calls();
    // The whole installation is a single shell command joined with "&&", so a failed download or
    // unpacking keeps the installer from starting.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, Bash(c.want));
    EXPECT_EQ(calls[0].extra_env, kKeysInEnvironment);
    EXPECT_EQ(calls[0].timeout, 1800s);
    EXPECT_EQ(calls[0].output, core::Command::Output::kCombined);
    EXPECT_TRUE(box.http_.requests().empty());  // test mode and the default package fetch nothing
  }
}

TEST(SvcRunTest, HostileValuesStaySingleWordsAndKeysStayOutOfTheLog) {
  TempDir root("keelbox storage");  // a root with a blank in it
  Box box(root.path(),
          R"j({"deviceType": "diy", "is_vault": true, "mode": "test",
              "package_path": "http://h/p q'$(id)"})j");
  // Built by hand because the values contain quotes, blanks and command substitutions that a shell
  // would act on if they were not quoted.
  InstallRequest req;
  req.access_key = "ak'; reboot; '";
  req.secret_key = "$(rm -rf /) `id` \"x\"";
  req.version = "1.0 x'y";
  req.deploy_type = "normal";
  // The installer repeats both keys in its output, which puts the masking of the log to the test.
  box.runner_.Answer([&](const core::Command&) {
    return Exited(0, "installer says " + req.secret_key + " and " + req.access_key);
  });
  ASSERT_TRUE(SvcRun(box.ctx(), req).has_value());

  const std::string r = root.path();
  // Inside single quotes, a quote is written by closing the text, adding an escaped quote and
  // opening it again: x'y becomes x'\''y. The root has a blank in it, so each path must be quoted
  // as a whole.
  const std::string pkg = "'" + r + "/opt/keelbox_install_1.0 x'\\''y.tar.bz2'";
  const std::string dir = "'" + r + "/opt/keelbox_install'";
  const std::string want =
      "rm -rf " + dir +
      " && wget 'http://h/p q'\\''$(id)/keelbox_install_1.0 x'\\''y.tar.bz2' -O " + pkg +
      " && tar -xvf " + pkg + " -C '" + r + "/opt' && cd " + dir + " && " +
      Script("true false true");
  ASSERT_EQ(box.runner_.calls().size(), 1u);
  // The keys are in the environment as they are, and on no command line.
  EXPECT_EQ(box.runner_.calls()[0].argv, Bash(want));
  EXPECT_EQ(box.runner_.calls()[0].extra_env,
            (std::vector<std::string>{"KEELBOX_INSTALL_ACCESS_KEY=" + req.access_key,
                                      "KEELBOX_INSTALL_SECRET_KEY=" + req.secret_key}));

  // The command can be logged in full, since it names the variables and not their values. The
  // output, in contrast, has each key replaced with asterisks.
  EXPECT_TRUE(box.log_.Has("INFO", "ExportCmd is " + want));
  EXPECT_TRUE(box.log_.Has("INFO", "Command output: installer says ****** and ******"));
  // Searches the entire log, not only the two entries checked above.
  EXPECT_FALSE(box.log_.Mentions(req.access_key));
  EXPECT_FALSE(box.log_.Mentions(req.secret_key));
}

// A real run of the default package: the script gets its arguments as before while no process
// shows the keys on its command line, and it is found by its name.
TEST(SvcRunTest, TheScriptGetsTheKeysWithoutACommandLineHoldingThem) {
  TempDir root;
  const std::string out = root.path() + "/seen";
  // The script records its $0, its arguments and every command line on the system.
  root.Write("/pkg/keelbox_install/keelbox_install_vault.sh",
             "{ echo \"$0|$1|$2|$3|$4|$5\"; ps -eww -o args=; } > '" + out + "'\n");
  // tar creates the archive but not the directory it goes into, so this has to exist before the
  // packing.
  fs::create_directories(root.path() + "/opt");
  // The archive gets the name expected for the default package of the type "crest", and holds the
  // directory that the install command changes into after unpacking.
  core::Command pack =
      core::BashCommand("tar -cjf '" + root.path() + "/opt/keelbox_install_crest.tar.bz2' -C '" +
                        root.path() + "/pkg' keelbox_install");
  core::SystemClock clock;
  core::ProcessRunner runner(clock);
  auto packed = runner.Run(pack);
  // A failed packing ends the test here; otherwise it would look like a fault of the installation.
  ASSERT_TRUE(packed.has_value() && packed->Ok()) << (packed ? packed->out : "");

  Box box(root.path(), R"({"deviceType": "crest", "is_vault": true})");
  // Hands the command, with its environment, to the real runner, while the box still records it.
  box.runner_.Answer([&](const core::Command& c) { return runner.Run(c); });
  InstallRequest req = Request();
  req.default_package = true;
  req.deploy_type = "normal";
  ASSERT_TRUE(SvcRun(box.ctx(), req).has_value());

  std::ifstream in(out);
  std::string args;
  // The first line holds the script's name and arguments; what is left in the stream is the list
  // of processes.
  std::getline(in, args);
  EXPECT_EQ(args, "keelbox_install_vault.sh|AKID123|SeCrEt456|true|false|true");
  std::stringstream lines;
  lines << in.rdbuf();
  // The inner shell must appear under the script's name. This also proves that the list was
  // captured at the right moment, without which the two searches for the keys would mean nothing.
  EXPECT_NE(lines.str().find("keelbox_install_vault.sh -c"), std::string::npos) << lines.str();
  EXPECT_EQ(lines.str().find("AKID123"), std::string::npos) << lines.str();
  EXPECT_EQ(lines.str().find("SeCrEt456"), std::string::npos) << lines.str();
}

TEST(SvcRunTest, PackageLocationComesFromThePackageInformation) {
  // The configuration sets no test mode here, so the location is asked from the server. The
  // fallback address must not be used, because the server gives an answer.
  Box box("/", R"({"deviceType": "diy", "is_vault": true, "package_path": "http://fallback"})");
  box.http_script_ = [](const core::HttpRequest&) -> Result<core::HttpResponse> {
    return core::HttpResponse{.status = 200, .body = R"({"normal": "http://cdn.example/pkgs/"})"};
  };
  ASSERT_TRUE(SvcRun(box.ctx(), Request()).has_value());
  const auto requests = box.http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "http://packages.example/keelbox_package_info");
  EXPECT_EQ(requests[0].timeout, 3s);
  // One trailing "/" of the base URL goes.
  EXPECT_NE(box.runner_.calls()[0].argv[2].find(
                "wget 'http://cdn.example/pkgs/keelbox_install_v2.5.0.tar.bz2'"),
            std::string::npos);
}

// Covers a command that ends with an error, one that is stopped at its time limit and one that
// cannot be started. Each time the caller gets the error and the log gets the output, which is
// empty when nothing ran.
TEST(SvcRunTest, FailuresAreLoggedWithTheOutputAndReturned) {
  struct Case {
    const char* name;
    Result<core::CommandResult> result;
    ErrorKind want_kind;
    std::string want_message;
    std::string want_log;
  } cases[] = {
      {"exit status", Exited(3, "no space left"), ErrorKind::kUnknown, "exit status 3",
       "Command execution failed: exit status 3, Output: no space left\n"},
      {"time limit",
       [] {
         // The flag timed_out decides, not the exit code of -1: the error is reported as a timeout
         // with the text "signal: killed".
         auto r = Exited(-1, "half done");
         r.timed_out = true;
         return r;
       }(),
       ErrorKind::kTimeout, "signal: killed",
       "Command execution failed: signal: killed, Output: half done\n"},
      {"no bash", Fail(ErrorKind::kNotFound, "exec: \"/bin/bash\": not found"),
       ErrorKind::kNotFound, "exec: \"/bin/bash\": not found",
       "Command execution failed: exec: \"/bin/bash\": not found, Output: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box("/", R"({"deviceType": "crest"})");
    box.runner_.Answer([&](const core::Command&) { return c.result; });
    InstallRequest req = Request();
    // The default package needs no location, so the command is the only thing that can fail.
    req.default_package = true;
    auto st = SvcRun(box.ctx(), req);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, c.want_kind);
    EXPECT_EQ(st.error().message, c.want_message);
    EXPECT_TRUE(box.log_.Has("INFO", c.want_log));
  }
}

TEST(PackageInfoTest, AnswersOfTheServerDecideTheLocation) {
  // A type without its own entry falls back to "normal", and if that is missing too the location
  // is empty. The configured path is used only when the answer is unusable: a bad status, no JSON,
  // or a value that is not text.
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* deploy_type;
    const char* want;
    const char* want_log;
  } cases[] = {
      {"own entry", 200, R"({"normal": "http://n", "thin": "http://t"})", "thin", "http://t",
       "INFO get package path data is map[normal:http://n thin:http://t]"},
      {"unknown type", 200, R"({"normal": "http://n", "thin": "http://t"})", "pro", "http://n",
       nullptr},
      {"no normal entry", 200, R"({"thin": "http://t"})", "pro", "", nullptr},
      {"not found", 404, "gone", "thin", "http://fallback",
       "INFO get package path err is failed to fetch package info"},
      {"not json", 200, "<html>", "thin", "http://fallback", nullptr},
      {"not texts", 200, R"({"thin": 7})", "thin", "http://fallback", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server on the loopback interface with a real client, so that status and body pass through
    // actual HTTP.
    HttpFakeServer server([&](const HttpFakeServer::Request&) {
      return HttpFakeServer::Reply{.status = c.status, .body = c.body};
    });
    core::CurlHttpClient curl;
    Box box("/", R"({"package_path": "http://fallback"})");
    box.env_.package_info_url = server.url();
    const auto start = box.clock_.Now();
    EXPECT_EQ(appliance::GetPackagePath(box.ctx(curl), c.deploy_type), c.want);
    // Answers are never asked again, whatever they hold.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/keelbox_package_info");
    // An unchanged clock shows that no retry pause was taken.
    EXPECT_EQ(box.clock_.Now(), start);
    if (c.want_log != nullptr) {
      EXPECT_TRUE(box.log_.Mentions(c.want_log));
    }
  }
}

TEST(PackageInfoTest, TransportFailuresAreTriedThreeTimes) {
  core::CurlHttpClient curl;
  int attempts = 0;
  // Forwards to the real client and counts the attempts, which a server could not do because no
  // connection comes about.
  ScriptedHttp counting([&](const core::HttpRequest& r) {
    ++attempts;
    return curl.Do(r);
  });
  Box box("/", R"({"package_path": "http://fallback"})");
  // Nothing listens on this port, so the attempts fail in transport and not with an HTTP status.
  box.env_.package_info_url = "http://127.0.0.1:" + std::to_string(fakes::UnusedLoopbackPort());
  const auto start = box.clock_.Now();

  auto data = appliance::FetchPackageData(counting, box.clock_, box.env_.package_info_url);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message, "failed to fetch data after retries");
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(box.clock_.Now() - start, 1000ms);  // two pauses of 0.5 seconds

  EXPECT_EQ(appliance::GetPackagePath(box.ctx(counting), "thin"), "http://fallback");
  EXPECT_TRUE(box.log_.Has("INFO", "get package path err is failed to fetch data after retries"));

  // A transport failure followed by an answer: the answer counts.
  attempts = 0;
  // The first two attempts fail and the third answers, which is the last one allowed. The counter
  // must be back at 0 for this.
  ScriptedHttp flaky([&](const core::HttpRequest&) -> Result<core::HttpResponse> {
    if (++attempts < 3) return Fail(ErrorKind::kUnavailable, "connection reset");
    return core::HttpResponse{.status = 200, .body = R"({"normal": "http://n"})"};
  });
  auto recovered = appliance::FetchPackageData(flaky, box.clock_, "http://p");
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->at("normal"), "http://n");
}

// Both the script and the deployment directory must exist before anything runs. If one is missing,
// the call succeeds without a command, and a missing script is logged as a warning.
TEST(InstallerOpsTest, UninstallRunsTheResetScriptOnlyWhenThereIsSomethingToReset) {
  struct Case {
    const char* name;
    bool script;
    bool deploy_dir;
    bool retain;
    int exit_code;
    std::vector<Argv> want_calls;
    bool want_ok;
  } cases[] = {
      {"no script", false, true, false, 0, {}, true},
      {"not deployed", true, false, false, 0, {}, true},
      {"reset", true, true, false, 0, {Bash("bash /opt/keelbox_install/reset.sh")}, true},
      {"reset keeping data",
       true,
       true,
       true,
       0,
       {Bash("bash /opt/keelbox_install/reset.sh -r")},
       true},
      {"reset fails", true, true, false, 2, {Bash("bash /opt/keelbox_install/reset.sh")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.script) root.Write("/opt/keelbox_install/reset.sh", "exit 0\n");
    if (c.deploy_dir) fs::create_directories(root.path() + "/data/deploy");
    Box box(root.path(), R"({"dir": "/data/deploy"})");
    // The script is never executed; the exit code of the case stands in for its outcome.
    box.runner_.Answer([&](const core::Command&) { return Exited(c.exit_code); });
    auto st = UninstallSvc(box.ctx(), c.retain);
    EXPECT_EQ(st.has_value(), c.want_ok);

    // Compare with the root taken out of the texts.
    std::vector<Argv> calls = box.runner_.argvs();
    // The temp dir differs in each run, so its path is cut out wherever it occurs. The loop ends
    // because each round shortens the text, and it relies on the recorded commands having three
    // arguments.
    for (auto& argv : calls) {
      for (size_t p; (p = argv[2].find(root.path())) != std::string::npos;) {
        argv[2].erase(p, root.path().size());
      }
    }
    EXPECT_EQ(calls, c.want_calls);
    if (!c.script) {
      EXPECT_TRUE(box.log_.Has(
          "WARN", "Reset script not found at: " + root.path() + "/opt/keelbox_install/reset.sh"));
    }
    if (!c.want_ok) {
      // The failure is logged twice, once where the command is run and once by the reset.
      EXPECT_TRUE(box.log_.Has("ERROR", "check error is :exit status 2"));
      EXPECT_TRUE(box.log_.Has("ERROR", "run reset service error is :exit status 2"));
    }
  }
}

// The expected list joins the commands of both calls in their order: two from the roll back and
// one from the stop.
TEST(InstallerOpsTest, RollbackAndPinServiceStopCommands) {
  Box box("/", R"({})");
  ASSERT_TRUE(RollbackSvc(box.ctx()).has_value());
  ASSERT_TRUE(StopPinSvc(box.ctx()).has_value());
  const std::vector<Argv> want = {
      Bash("[ -f /etc/cron.d/check_docker.sh ] && rm /etc/cron.d/check_docker.sh  && systemctl "
           "restart cron"),
      Bash("rm -rf /data/mpd/.ipfs"),
      Bash("bash /opt/keelbox_install/stop_service.sh"),
  };
  EXPECT_EQ(box.runner_.argvs(), want);
  EXPECT_TRUE(box.log_.Has("INFO", "rollback rm ipfs is rm -rf /data/mpd/.ipfs"));

  // The first step failing stops the roll back.
  Box failing("/", R"({})");
  // Every command fails in this box, so the single recorded call shows that the .ipfs directory is
  // not removed after the cron step has failed.
  failing.runner_.Answer([](const core::Command&) { return Exited(1); });
  auto st = RollbackSvc(failing.ctx());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(failing.runner_.calls().size(), 1u);
  EXPECT_TRUE(failing.log_.Has("ERROR", "run rollback service error is :exit status 1"));
  EXPECT_FALSE(StopPinSvc(failing.ctx()).has_value());
  EXPECT_TRUE(failing.log_.Has("ERROR", "run stop service error is :exit status 1"));
}

TEST(ServiceOpsTest, ContainerAndUnitOperations) {
  Box box("/", R"({})");
  box.runner_.Answer([](const core::Command& c) {
    // The failing unmount comes between stopping and starting the container. The start must follow
    // all the same, or the daemon would stay down.
    return Exited(c.argv[0] == "umount" ? 32 : 0);  // a failure is only logged
  });
  const auto start = box.clock_.Now();
  appliance::RestartMpd(box.ctx());
  // Each restart takes a pause of two seconds on the manual clock, so the total after the second
  // one is four.
  EXPECT_EQ(box.clock_.Now() - start, 2s);
  appliance::RestartService(box.ctx(), "ipfs.service");
  EXPECT_EQ(box.clock_.Now() - start, 4s);
  appliance::StopService(box.ctx(), "cyfs.service");
  const std::vector<Argv> want = {
      {"docker", "stop", "zorvi_mpd"},       {"umount", "-l", "/data/mpd/vfs", "-l"},
      {"docker", "start", "zorvi_mpd"},      {"systemctl", "restart", "ipfs.service"},
      {"systemctl", "stop", "cyfs.service"},
  };
  EXPECT_EQ(box.runner_.argvs(), want);
  EXPECT_TRUE(box.log_.Has("ERROR", "check error is :exit status 32"));
  EXPECT_TRUE(box.log_.Has("INFO", "Start to restart service: : ipfs.service"));
}

TEST(ServiceOpsTest, MkdirMakesMissingDirectoriesAndPlacesTemplates) {
  TempDir root;
  // This directory exists already, which is why it is absent from the expected mkdir commands
  // while its "mnt" directory is listed.
  fs::create_directories(root.path() + "/data/pin_service");
  const std::string r = root.path();
  const std::vector<Argv> mkdirs = {
      {"mkdir", "-p", r + "/data/mpd"},
      {"mkdir", "-p", r + "/data/mpd/vfs"},
      {"mkdir", "-p", r + "/data/mpd/log"},
      {"mkdir", "-p", r + "/data/pin_service/mnt"},
  };

  // Without templates on the device they are downloaded.
  Box box(root.path(), R"({})");
  // The blank in the address shows that the download address is quoted in the shell command.
  box.env_.template_url = "http://templates.example/a b";
  appliance::MkdirSvc(box.ctx());
  std::vector<Argv> want = mkdirs;
  // Both downloads share one command joined with "&&", so the second runs only if the first
  // succeeds. The copies below are two separate commands.
  want.push_back(Bash("wget -O " + r + "/data/pin_service/config/config.toml " +
                      "'http://templates.example/a b/keelbox/config.toml' && wget -O " + r +
                      "/data/mpd/config/config.json  'http://templates.example/a "
                      "b/keelbox/config.json'"));
  EXPECT_EQ(box.runner_.argvs(), want);
  EXPECT_TRUE(box.log_.Has("INFO", "File downloaded to " + r + "/data/mpd/config/config.json\n"));

  // With the templates on the device they are copied.
  root.Write("/opt/keelbox/app/templates/config.json", "{}");
  // The first box only recorded its mkdir commands, so the directories are still missing and the
  // same four commands are expected again.
  Box again(root.path(), R"({})");
  appliance::MkdirSvc(again.ctx());
  want = mkdirs;
  want.push_back(Bash("cp " + r + "/opt/keelbox/app/templates/config.json " + r +
                      "/data/mpd/config/config.json"));
  want.push_back(Bash("cp " + r + "/opt/keelbox/app/templates/config.toml " + r +
                      "/data/pin_service/config/config.toml"));
  EXPECT_EQ(again.runner_.argvs(), want);
  EXPECT_TRUE(again.log_.Has("INFO", "File copied from " + r +
                                         "/opt/keelbox/app/templates/config.json to " + r +
                                         "/data/mpd/config/config.json\n"));
}

TEST(ServiceOpsTest, BackupCopiesTheSourceUnderATimestampedName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // The extra 700 milliseconds check that the name is cut to whole seconds: 08-05-09.
  const auto t = sys_days(2025y / January / 31) + 8h + 5min + 9s + 700ms;
  EXPECT_EQ(appliance::BackupName(t, "/data/mpd/config/config.json"),
            "backup_2025-01-31_08-05-09_config.json");

  TempDir root;
  root.Write("/data/mpd/config/config.json", "{\"a\": 1}\n");
  Box box(root.path(), R"({})");
  // The name of the copy comes from the box's clock, so setting it makes the path below
  // predictable.
  box.clock_.Set(t);
  appliance::BackUpSvc(box.ctx(), "/data/mpd/config/config.json");
  std::ifstream copy(root.path() + "/opt/backup/backup_2025-01-31_08-05-09_config.json");
  std::stringstream text;
  text << copy.rdbuf();
  EXPECT_EQ(text.str(), "{\"a\": 1}\n");
  // The copies hold keys: file and directory are the owner's alone.
  struct stat st {};
  ASSERT_EQ(
      ::stat((root.path() + "/opt/backup/backup_2025-01-31_08-05-09_config.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root.path() + "/opt/backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A missing source: both messages, no file.
  appliance::BackUpSvc(box.ctx(), "/data/pin_service/config/config.toml");
  const std::string missing = root.path() + "/data/pin_service/config/config.toml";
  EXPECT_TRUE(
      box.log_.Has("INFO", "source file " + missing + " does not exist, skipping backup\n"));
  EXPECT_TRUE(box.log_.Mentions("INFO create backup file error is open " + missing));
  int files = 0;
  for (const auto& e : fs::directory_iterator(root.path() + "/opt/backup")) {
    (void)e;
    ++files;
  }
  // The one file is the copy made earlier, so the attempt with the missing source left nothing
  // behind, not even an empty file.
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace keelbox::storage
