// Crash trials of every long job on the real daemon: the job is requested through the HTTP API
// on a fresh sandbox appliance, the daemon is killed (SIGKILL) at a random moment of the job and
// started again, and then
//   - the job's record and its task row reach a final state (the start-up sweep and the loops
//     carry whatever the kill left behind), within the job's own time limit;
//   - no row is lost or duplicated;
//   - every configuration file the daemon writes is whole and parses;
//   - the next request of the same kind succeeds.
//
// One trial driver (RunTrial), one table of jobs (Jobs()). The number of trials per job comes
// from KEELBOX_CRASH_TRIALS (2 by default; `scripts/test reliability` runs 20). The kill moment
// is drawn from a seeded generator: a failing trial prints its seed, and
//   KEELBOX_CRASH_SEED=<seed> KEELBOX_CRASH_TRIALS=1 ctest --test-dir build -R <job>
// replays it. Each job prints a one-line summary (also appended to $KEELBOX_CRASH_REPORT):
// trials, the kill moments and the task's status at the kill, where the records ended, the
// recovery time (restart to final word). KEELBOX_CRASH_MEASURE=1 kills nothing and prints how
// long each job takes here, to set its `work` span. No fault is tolerated: a trial passes only
// when every check holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/fake_storage_daemon.h"
#include "fakes/jwt.h"
#include "fakes/wifi_cipher.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The daemon's time scale in these trials (the sandbox's): a 30-second loop ticks every 0.3 s.
constexpr double kTimeScale = 0.01;
// Every stub tool call and installer script takes this long, so that a job's work spans enough
// time for the kill to land inside it.
constexpr const char* kStubDelay = "0.02";
constexpr milliseconds kPoll{20};

// ---------------------------------------------------------------------------------------------
// One trial's world: the fake storage daemon and cloud, the sandbox root, the device token.

class Trial {
 public:
  explicit Trial(bool redis) {
    const int cloud_port = FreePort();
    ::setenv("KEELBOX_SANDBOX_STORAGE_PORT", std::to_string(storage_.port()).c_str(), 1);
    ::setenv("KEELBOX_SANDBOX_CLOUD_PORT", std::to_string(cloud_port).c_str(), 1);
    sb_ = std::make_unique<Sandbox>();
    ::unsetenv("KEELBOX_SANDBOX_STORAGE_PORT");
    ::unsetenv("KEELBOX_SANDBOX_CLOUD_PORT");
    cloud_ = std::make_unique<fakes::FakeCloud>(
        fakes::FakeCloud::Options{.user_token_key = sb_->Env()["KEELBOX_USER_TOKEN_KEY"],
                                  .platform_sign_token = sb_->Env()["KEELBOX_PLATFORM_SIGN_TOKEN"],
                                  .pool_sign_token = sb_->Env()["KEELBOX_POOL_SIGN_TOKEN"],
                                  .port = cloud_port});
    sb_->Env()["KEELBOX_STUB_DELAY"] = kStubDelay;
    if (redis) UseRedis();
  }

  Sandbox& sb() { return *sb_; }
  fakes::FakeCloud& cloud() { return *cloud_; }
  std::map<std::string, std::string>& vars() { return vars_; }

  // Starts the daemon and waits for its first answer; the device token is made on first use.
  std::string StartDaemon() {
    sb_->Start();
    if (!WaitForHttp(sb_->Port(), "/v1/ping")) return "the daemon did not answer: " + Tail();
    if (token_.empty()) {
      const std::string device_id = Sql("SELECT device_id FROM crest_global ORDER BY id DESC");
      const std::string owner_key =
          Sql("SELECT token_key FROM storage_access_info WHERE bucket='mybucket'");
      if (device_id.empty() || owner_key.empty()) return "no device record or owner key";
      token_ = fakes::MakeJwt(R"({"device_id":")" + device_id + "\"}", owner_key);
    }
    return "";
  }

  std::string Call(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return HttpBody(
        HttpExchange(sb_->Port(), method, target, body, {"Authorization: Bearer " + token_}));
  }
  std::string Sql(const std::string& q) const { return SqlText(*sb_, q); }

  // Polls `q` until its text is one of `wants`; the last text seen, "" on time-out too.
  bool WaitSql(const std::string& q, const std::set<std::string>& wants, milliseconds limit,
               std::string* last = nullptr) const {
    const auto until = Clock::now() + limit;
    std::string seen;
    while (true) {
      seen = Sql(q);
      if (wants.count(seen)) break;
      if (Clock::now() >= until) {
        if (last) *last = seen;
        return false;
      }
      std::this_thread::sleep_for(kPoll);
    }
    if (last) *last = seen;
    return true;
  }

  // The daemon's warnings and errors and the end of its output, for failure messages.
  std::string Tail() const {
    const std::string out = sb_->Stdout();
    std::vector<std::string> notable;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"level\":\"INFO\"") == std::string::npos ||
          line.find("rr is") != std::string::npos || line.find("failed") != std::string::npos) {
        notable.push_back(line);
      }
    }
    std::string text = "notable lines of the daemon's output:\n";
    for (size_t i = notable.size() > 30 ? notable.size() - 30 : 0; i < notable.size(); ++i) {
      text += notable[i] + "\n";
    }
    text += "its end:\n" + (out.size() > 1500 ? "..." + out.substr(out.size() - 1500) : out);
    return text + sb_->Stderr();
  }

  // The Redis of scripts/services, database 14, empty; the task-queue worker on.
  void UseRedis() {
    const char* addr = std::getenv("KEELBOX_TEST_REDIS_ADDR");
    redis_addr_ = std::string(addr) + "/14";
    const char* password = std::getenv("KEELBOX_TEST_REDIS_PASSWORD");
    redis_password_ = password == nullptr ? "" : password;
    const auto config = sb_->Path("/opt/keelbox/app/config/config.json");
    std::string text = ReadFile(config);
    const std::string off = R"("redis": false)";
    text.replace(text.find(off), off.size(), R"("redis": true)");
    std::ofstream(config, std::ios::trunc) << text;
    sb_->Env()["KEELBOX_REDIS_ADDR"] = redis_addr_;
    sb_->Env()["KEELBOX_REDIS_PASSWORD"] = redis_password_;
    sb_->Env()["KEELBOX_WORKER_TAG"] = "crash_trial_" + std::to_string(::getpid());
    Redis("FLUSHDB");
  }
  // Runs redis-cli on the trial's Redis; its standard output.
  std::string Redis(const std::string& args) const {
    const std::string out = (sb_->Root() / "redis-cli.out").string();
    const std::string cmd = "REDISCLI_AUTH='" + redis_password_ + "' redis-cli -u redis://" +
                            redis_addr_ + " " + args + " >'" + out + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    return ReadFile(out);
  }

 private:
  fakes::FakeStorageDaemon storage_;
  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<fakes::FakeCloud> cloud_;
  std::string token_;
  std::string redis_addr_;
  std::string redis_password_;
  std::map<std::string, std::string> vars_;
};

// ---------------------------------------------------------------------------------------------
// Steps the jobs are made of. Each returns what went wrong, empty when it went well.

constexpr milliseconds kStepLimit{30000};

std::string Expect(const std::string& what, const std::string& answer, const std::string& want) {
  if (answer.find(want) != std::string::npos) return "";
  return what + " answered " + answer + " (want " + want + ")";
}

std::string WaitState(Trial& t, const std::string& what, const std::string& q,
                      const std::set<std::string>& wants) {
  std::string last;
  if (t.WaitSql(q, wants, kStepLimit, &last)) return "";
  std::string all;
  for (const auto& w : wants) all += (all.empty() ? "" : "|") + w;
  return what + ": " + q + " gave '" + last + "', want " + all;
}

const std::string kSvcState = "SELECT svc_state FROM service ORDER BY id LIMIT 1";
const std::string kAppState = "SELECT state FROM app WHERE name='hello'";
const std::string kWifiState = "SELECT wifi_state FROM crest_global ORDER BY id LIMIT 1";

std::string TaskOf(const std::string& obj, const std::string& type) {
  return "SELECT status || '/' || COALESCE(result, '') FROM task WHERE task_obj='" + obj +
         "' AND task_type='" + type + "' ORDER BY id DESC LIMIT 1";
}

std::string Activate(Trial& t) {
  return Expect("activate_sev", t.Call("POST", "/v1/service/activate_sev", "{}"),
                Ok("all storage service is deploying"));
}
std::string Reset(Trial& t) {
  return Expect("reset_vood", t.Call("POST", "/v1/service/reset_vood", "{}"),
                Ok("all storage service is resetting"));
}
std::string Upgrade(Trial& t) {
  return Expect("upgrade_sev", t.Call("POST", "/v1/service/upgrade_sev", "{}"),
                Ok("all storage service is upgrading"));
}
std::string Rollback(Trial& t, const std::string& body = "{}") {
  return Expect("rollback_sev", t.Call("POST", "/v1/service/rollback_sev", body),
                Ok("all storage service is rollback"));
}

// The storage stack deployed, with the storage daemon's version recorded (pools require it).
std::string Deployed(Trial& t) {
  if (auto e = Activate(t); !e.empty()) return e;
  if (auto e = WaitState(t, "deployment", kSvcState, {"finish"}); !e.empty()) return e;
  return WaitState(t, "daemon version", "SELECT version FROM version WHERE components='zorvi_mpd'",
                   {"1.4.2"});
}

std::string InstallApp(Trial& t, bool upgrade) {
  const std::string body = R"({"name":"hello","download_url":")" + t.cloud().url() + "/apps/\"" +
                           // An upgrade without a command unpacks into /opt itself; the demo
                           // package holds bare scripts, so the upgrade names its script.
                           (upgrade ? R"(,"upgrade":true,"ex_cmd":"bash install.sh"})" : "}");
  return Expect("activate_app", t.Call("POST", "/v1/service/activate_app", body),
                Ok("hello  service is deploying"));
}
std::string Uninstall(Trial& t) {
  return Expect("uninstall_app", t.Call("POST", "/v1/service/uninstall_app", R"({"name":"hello"})"),
                Ok("hello  service is uninstalling"));
}
std::string OpApp(Trial& t, const std::string& op) {
  return Expect("op_app",
                t.Call("POST", "/v1/service/op_app", R"({"name":"hello","op_type":")" + op + "\"}"),
                Ok("hello service is " + op));
}

std::string DeployedWithApp(Trial& t) {
  if (auto e = Deployed(t); !e.empty()) return e;
  if (auto e = InstallApp(t, false); !e.empty()) return e;
  return WaitState(t, "app install", kAppState, {"finish"});
}

// Lends 10 GB to the fake pool; the share's id is kept in vars()["miner"].
std::string Register(Trial& t) {
  const std::string before = t.Sql("SELECT COALESCE(MAX(id), 0) FROM miner_register");
  if (auto e = Expect("miner/register",
                      t.Call("POST", "/v1/miner/register",
                             R"({"space":"10","miner_pool_name":"fake-pool","expire_on_week":4})"),
                      Ok("miner register successful"));
      !e.empty()) {
    return e;
  }
  t.vars()["miner"] = t.Sql("SELECT id FROM miner_register WHERE id > " + before);
  return t.vars()["miner"].empty() ? "no share row after miner/register" : "";
}
std::string ShareState(Trial& t) {
  return "SELECT status FROM miner_register WHERE id=" + t.vars()["miner"];
}
std::string DeployedWithShare(Trial& t) {
  if (auto e = Deployed(t); !e.empty()) return e;
  if (auto e = Register(t); !e.empty()) return e;
  return WaitState(t, "pool join", ShareState(t), {"finish"});
}
std::string Remove(Trial& t) {
  return Expect("miner/delete", t.Call("DELETE", "/v1/miner/delete?miner_id=" + t.vars()["miner"]),
                Ok("Mining pool service is being deleted"));
}

std::string SetWifi(Trial& t) {
  std::string key;
  const std::string hex = t.sb().Env()["KEELBOX_WIFI_KEY"];
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    key.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const std::string cipher = fakes::EncryptWifiPassword("home pass 42", key);
  return Expect(
      "set_wifi",
      t.Call("POST", "/v1/set_wifi", R"({"ssid":"Home Network","password":")" + cipher + "\"}"),
      Ok("wifi is being configured"));
}

// A docker restart through the task queue; its UUID is kept in vars()["uuid"].
std::string RemoteRestart(Trial& t) {
  const std::string answer =
      t.Call("POST", "/v2/scheduler/register", R"({"id":2,"content":"","target":"crest"})");
  if (auto e = Expect("scheduler/register", answer, R"("task_name":"restart_docker")");
      !e.empty()) {
    return e;
  }
  const std::string key = R"("task_uuid":")";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return "no task_uuid in " + answer;
  t.vars()["uuid"] =
      answer.substr(at + key.size(), answer.find('"', at + key.size()) - at - key.size());
  return "";
}
std::string RemoteRow(Trial& t) {
  return "SELECT status FROM task WHERE uuid='" + t.vars()["uuid"] + "'";
}
// The task's state word in the queue's result store.
std::string RemoteQueueState(Trial& t) {
  const std::string record = t.Redis("GET " + t.vars()["uuid"]);
  const std::string key = R"("State":")";
  const size_t at = record.find(key);
  if (at == std::string::npos) return "none";
  return record.substr(at + key.size(), record.find('"', at + key.size()) - at - key.size());
}
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
size_t DockerRestarts(Trial& t) {
  return Count("\n" + ReadFile(t.sb().Path("/stub.log")), "\nsystemctl\trestart\tdocker\n");
}

// ---------------------------------------------------------------------------------------------
// The table of jobs.

// The job's record and its newest task, as the trial sees them.
struct JobRows {
  std::string state;  // the record's state word
  std::string task;   // the newest task's status ("started", "process", "finish/success", ...)
};

struct Job {
  const char* name;
  bool redis = false;
  // The appliance as the job needs it (storage deployed, app installed, share lent, ...).
  std::function<std::string(Trial&)> prepare;
  // The request that starts the job; what went wrong, empty when it was accepted.
  std::function<std::string(Trial&)> request;
  std::function<JobRows(Trial&)> rows;
  // The record's final words.
  std::set<std::string> finals;
  // How long the job's work takes here once its loop has picked it up (with kStubDelay; see
  // KEELBOX_CRASH_MEASURE). The kill moment is drawn from the wait for the pick-up (one loop
  // period) followed by 1.2 times this span, so that most kills land inside the work and a
  // few just after it.
  milliseconds work;
  // The job's own time limit in daemon seconds (scaled by kTimeScale), plus a few loop periods.
  int limit_seconds;
  // The next request of the same kind from where the trial ended (`end`), awaited to its end.
  std::function<std::string(Trial&, const std::string& end)> again;
  // Further checks of the trial's end (before `again`).
  std::function<std::string(Trial&, const std::string& end)> check = nullptr;
  // Whether the newest task (JobRows::task) has ended.
  std::function<bool(const std::string&)> task_ended = [](const std::string& task) {
    return task.starts_with("finish");
  };
};

JobRows SvcRows(Trial& t, const std::string& obj, const std::string& type) {
  return {t.Sql(kSvcState), t.Sql(TaskOf(obj, type))};
}

const std::vector<Job>& Jobs() {
  static const std::vector<Job> jobs = {
      {.name = "storage_deploy",
       .prepare = [](Trial&) { return std::string(); },
       .request = Activate,
       .rows = [](Trial& t) { return SvcRows(t, "svc", "deploy"); },
       .finals = {"finish", "failed"},
       .work = milliseconds(270),
       .limit_seconds = 1800,
       .again =
           [](Trial& t, const std::string& end) {
             if (end == "finish") {
               if (auto e = Reset(t); !e.empty()) return e;
               if (auto e = WaitState(t, "reset", kSvcState, {"pending_init"}); !e.empty()) {
                 return e;
               }
             }
             if (auto e = Activate(t); !e.empty()) return e;
             return WaitState(t, "deployment", kSvcState, {"finish"});
           }},
      {.name = "storage_upgrade",
       .prepare = Deployed,
       .request = Upgrade,
       .rows = [](Trial& t) { return SvcRows(t, "svc", "deploy"); },
       .finals = {"finish", "upgrade_failed"},
       .work = milliseconds(280),
       .limit_seconds = 1800,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = Upgrade(t); !e.empty()) return e;
             return WaitState(t, "upgrade", kSvcState, {"finish"});
           }},
      {.name = "storage_rollback",
       .prepare = Deployed,
       .request = [](Trial& t) { return Rollback(t); },
       .rows = [](Trial& t) { return SvcRows(t, "svc", "deploy"); },
       .finals = {"finish", "upgrade_failed"},
       .work = milliseconds(290),
       .limit_seconds = 1800,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = Rollback(t); !e.empty()) return e;
             return WaitState(t, "roll back", kSvcState, {"finish"});
           }},
      {.name = "storage_reset",
       .prepare = Deployed,
       .request = Reset,
       .rows = [](Trial& t) { return SvcRows(t, "all_storage", "reset"); },
       .finals = {"pending_init", "failed", "reset_failed"},
       .work = milliseconds(35),
       .limit_seconds = 1800,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = Reset(t); !e.empty()) return e;
             return WaitState(t, "reset", kSvcState, {"pending_init"});
           }},
      {.name = "app_install",
       .prepare = Deployed,
       .request = [](Trial& t) { return InstallApp(t, false); },
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(kAppState), t.Sql(TaskOf("hello", "deploy"))};
           },
       .finals = {"finish", "failed"},
       .work = milliseconds(105),
       .limit_seconds = 600,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = InstallApp(t, false); !e.empty()) return e;
             return WaitState(t, "app install", kAppState, {"finish"});
           }},
      {.name = "app_upgrade",
       .prepare = DeployedWithApp,
       .request = [](Trial& t) { return InstallApp(t, true); },
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(kAppState), t.Sql(TaskOf("hello", "deploy"))};
           },
       .finals = {"finish", "failed", "upgrade_failed"},
       .work = milliseconds(100),
       .limit_seconds = 600,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = InstallApp(t, true); !e.empty()) return e;
             return WaitState(t, "app upgrade", kAppState, {"finish"});
           }},
      {.name = "app_uninstall",
       .prepare = DeployedWithApp,
       .request = Uninstall,
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(kAppState), t.Sql(TaskOf("hello", "deploy"))};
           },
       .finals = {"uninstall_success", "failed", "uninstall_failed"},
       .work = milliseconds(35),
       .limit_seconds = 600,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = Uninstall(t); !e.empty()) return e;
             return WaitState(t, "app uninstall", kAppState, {"uninstall_success"});
           }},
      {.name = "app_start_stop",
       .prepare =
           [](Trial& t) {
             if (auto e = DeployedWithApp(t); !e.empty()) return e;
             if (auto e = OpApp(t, "stop"); !e.empty()) return e;
             return WaitState(t, "app stop", kAppState, {"stop_success"});
           },
       .request = [](Trial& t) { return OpApp(t, "start"); },
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(kAppState), t.Sql(TaskOf("hello", "oper"))};
           },
       .finals = {"start_success", "start_failed"},
       .work = milliseconds(30),
       .limit_seconds = 600,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = OpApp(t, "stop"); !e.empty()) return e;
             if (auto e = WaitState(t, "app stop", kAppState, {"stop_success"}); !e.empty()) {
               return e;
             }
             if (auto e = OpApp(t, "start"); !e.empty()) return e;
             return WaitState(t, "app start", kAppState, {"start_success"});
           }},
      {.name = "wifi_change",
       .prepare = [](Trial&) { return std::string(); },
       .request = SetWifi,
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(kWifiState),
                            t.Sql("SELECT status || '/' || COALESCE(result, '') FROM task WHERE "
                                  "task_obj IN ('wifi', 'ap') AND task_type='deploy' ORDER BY id "
                                  "DESC LIMIT 1")};
           },
       .finals = {"finish", "failed"},
       .work = milliseconds(330),
       .limit_seconds = 180,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = SetWifi(t); !e.empty()) return e;
             return WaitState(t, "Wi-Fi change", kWifiState, {"finish", "failed"});
           }},
      {.name = "pool_join",
       .prepare = Deployed,
       .request = Register,
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(ShareState(t)),
                            t.Sql("SELECT status || '/' || COALESCE(result, '') FROM task WHERE "
                                  "task_obj='miner_pool' AND task_type='deploy' AND "
                                  "associated_task_id=" +
                                  t.vars()["miner"] + " ORDER BY id DESC LIMIT 1")};
           },
       .finals = {"finish", "failed"},
       .work = milliseconds(160),
       .limit_seconds = 120,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = Register(t); !e.empty()) return e;
             return WaitState(t, "pool join", ShareState(t), {"finish"});
           }},
      {.name = "pool_removal",
       .prepare = DeployedWithShare,
       .request = Remove,
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(ShareState(t)),
                            t.Sql("SELECT status || '/' || COALESCE(result, '') FROM task WHERE "
                                  "task_obj='miner_pool' AND task_type='delete' AND "
                                  "associated_task_id=" +
                                  t.vars()["miner"] + " ORDER BY id DESC LIMIT 1")};
           },
       .finals = {"delete_finish", "delete_failed"},
       .work = milliseconds(155),
       .limit_seconds = 120,
       .again =
           [](Trial& t, const std::string& end) {
             if (end == "delete_finish") {
               if (auto e = Register(t); !e.empty()) return e;
               if (auto e = WaitState(t, "pool join", ShareState(t), {"finish"}); !e.empty()) {
                 return e;
               }
             }
             if (auto e = Remove(t); !e.empty()) return e;
             return WaitState(t, "pool removal", ShareState(t), {"delete_finish"});
           }},
      {.name = "remote_task",
       .redis = true,
       .prepare = [](Trial&) { return std::string(); },
       .request = RemoteRestart,
       .rows =
           [](Trial& t) {
             return JobRows{t.Sql(RemoteRow(t)), RemoteQueueState(t)};
           },
       .finals = {"SUCCESS", "FAILURE"},
       .work = milliseconds(240),
       .limit_seconds = 120,
       .again =
           [](Trial& t, const std::string&) {
             if (auto e = RemoteRestart(t); !e.empty()) return e;
             return WaitState(t, "remote task", RemoteRow(t), {"SUCCESS"});
           },
       // Lost: a row that never ends (checked by the driver). Run twice: more than one restart
       // of docker; a success must have run it exactly once.
       .check = [](Trial& t, const std::string& end) -> std::string {
         const size_t runs = DockerRestarts(t);
         if (runs > 1 || (end == "SUCCESS" && runs != 1)) {
           return "docker restarted " + std::to_string(runs) + " times, task ended " + end;
         }
         return "";
       },
       .task_ended =
           [](const std::string& state) { return state == "SUCCESS" || state == "FAILURE"; }},
  };
  return jobs;
}

// ---------------------------------------------------------------------------------------------
// Checks that do not depend on the job.

// Rows that no job creates or removes after its request was accepted: their counts must survive
// a crash unchanged, and names that are unique stay unique.
std::map<std::string, std::string> RowCounts(const Trial& t) {
  std::map<std::string, std::string> counts;
  for (const char* table :
       {"service", "app", "crest_global", "storage_access_info", "miner_register", "task"}) {
    counts[table] = t.Sql(std::string("SELECT count(*) FROM ") + table);
  }
  counts["duplicate app names"] =
      t.Sql("SELECT count(*) FROM (SELECT name FROM app GROUP BY name HAVING count(*) > 1)");
  counts["duplicate buckets"] = t.Sql(
      "SELECT count(*) FROM (SELECT bucket FROM storage_access_info GROUP BY bucket "
      "HAVING count(*) > 1)");
  counts["duplicate remote tasks"] = t.Sql(
      "SELECT count(*) FROM (SELECT uuid FROM task WHERE uuid <> '' GROUP BY uuid "
      "HAVING count(*) > 1)");
  return counts;
}

std::string DiffCounts(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [k, v] : before) {
    const auto it = after.find(k);
    const std::string now = it == after.end() ? "?" : it->second;
    if (now != v) out += " " + k + ": " + v + " -> " + now + ";";
  }
  return out;
}

// Every configuration file under the root that the daemon (or the tools it runs) writes: JSON,
// TOML and YAML files must parse; the access point's "key=value" files must be whole lines.
// Leftover temporary files of an interrupted atomic write are counted in `*temps`.
std::string CheckConfigFiles(const fs::path& root, int* temps) {
  std::string problems;
  const std::set<std::string> skip = {"bin", "stub-out", "var", "tmp", "proc"};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    const fs::path rel = fs::relative(it->path(), root, ec);
    if (it.depth() == 0 && it->is_directory() && skip.count(rel.string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const std::string ext = it->path().extension().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      ++*temps;
      continue;
    }
    const std::string text = ReadFile(it->path());
    try {
      if (ext == ".json") {
        [[maybe_unused]] auto parsed = nlohmann::json::parse(text);
      } else if (ext == ".toml") {
        [[maybe_unused]] auto parsed = toml::parse(text);
      } else if (ext == ".yaml" || ext == ".yml") {
        [[maybe_unused]] auto parsed = YAML::Load(text);
      } else if (name == "hostapd.conf" || name == "dnsmasq.conf") {
        if (text.empty() || text.back() != '\n') throw std::runtime_error("cut off");
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
          if (line.find('=') == std::string::npos) throw std::runtime_error("line: " + line);
        }
      } else if (rel == "opt/.version") {
        if (text.empty()) throw std::runtime_error("empty");
      }
    } catch (const std::exception& e) {
      problems += " " + rel.string() + " (" + e.what() + ");";
    }
  }
  return problems;
}

// Whether the daemon answers GET /v1/ping within a second (a daemon still starting up may accept
// the connection and answer later, so the wait is bounded).
bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[64];
    answered =
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return answered;
}

// ---------------------------------------------------------------------------------------------
// The trial driver.

struct TrialResult {
  std::string error{};  // empty: the trial passed
  int kill_ms = 0;
  std::string killed_at{};  // the newest task's status when the daemon died
  std::string end{};        // the record's final word
  int recovery_ms = 0;      // from the restart to the final word; 0: never reached
  int temp_files = 0;       // temporary files of interrupted atomic writes left behind
  int setups_redone = 0;    // appliances set up again after a failure before the request
};

int TrialsPerJob() {
  const char* n = std::getenv("KEELBOX_CRASH_TRIALS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 2;
}

uint64_t BaseSeed() {
  if (const char* s = std::getenv("KEELBOX_CRASH_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return (static_cast<uint64_t>(std::random_device{}()) << 20) ^
         static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

// Starts the daemon again after the kill and waits for its first answer. Children of the killed
// daemon may outlive it (an installer script); they hold none of its sockets, so the port is free.
std::string Restart(Trial& t) {
  t.sb().Start();
  const auto until = Clock::now() + milliseconds(20000);
  while (Clock::now() < until) {
    if (Answers(t.sb().Port())) return "";
    if (t.sb().Wait(milliseconds(10)) != -1) return "the restarted daemon ended: " + t.Tail();
  }
  return "the restarted daemon did not answer: " + t.Tail();
}

// The loop period of the jobs (30 s) at the trials' time scale.
constexpr milliseconds kTick{static_cast<int64_t>(30 * 1000 * kTimeScale)};

// Whether the job's newest task has left its first status (a loop or the worker took it).
bool PickedUp(const JobRows& rows) {
  return !rows.task.empty() && !rows.task.starts_with("started") && rows.task != "PENDING";
}

// Prints how long the job takes when nothing is killed (KEELBOX_CRASH_MEASURE), to choose its
// `work` span.
void Measure(const Job& job, Trial& t, Clock::time_point accepted) {
  auto since = [&] {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - accepted).count();
  };
  long long picked = -1;
  JobRows rows;
  while (Clock::now() - accepted < kStepLimit) {
    rows = job.rows(t);
    if (picked < 0 && PickedUp(rows)) picked = since();
    if (job.finals.count(rows.state)) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  std::printf("%s: picked up after %lld ms, ended '%s' after %lld ms\n", job.name, picked,
              rows.state.c_str(), static_cast<long long>(since()));
  std::fflush(stdout);
}

TrialResult RunTrial(const Job& job, uint64_t seed) {
  TrialResult r;
  // The kill moment: one trial in three within the wait for the loop's tick, the others up to
  // 1.2 times the job's work into it after the pick-up.
  std::mt19937_64 rng(seed);
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  const bool before_pick_up = u < 1.0 / 3;
  const milliseconds draw(static_cast<int64_t>(
      before_pick_up ? u * 3 * kTick.count() : (u - 1.0 / 3) * 1.5 * 1.2 * job.work.count()));

  // Setting the appliance up is no part of the trial: when it fails (it has, rarely, on a loaded
  // machine), the failure and the daemon's notable lines are printed and the trial starts over
  // once on a new appliance.
  std::unique_ptr<Trial> trial;
  for (int attempt = 0;; ++attempt) {
    trial = std::make_unique<Trial>(job.redis);
    std::string e = trial->StartDaemon();
    if (e.empty()) e = job.prepare(*trial);
    if (e.empty()) break;
    if (attempt > 0) return {.error = "setting up: " + e + "\n" + trial->Tail()};
    std::printf("%s: setting up failed, starting over: %s\n%s\n", job.name, e.c_str(),
                trial->Tail().c_str());
    std::fflush(stdout);
    ++r.setups_redone;
  }
  Trial& t = *trial;
  if (auto e = job.request(t); !e.empty()) return {.error = "request: " + e};
  const auto accepted = Clock::now();
  const auto counts = RowCounts(t);
  if (std::getenv("KEELBOX_CRASH_MEASURE") != nullptr) {
    Measure(job, t, accepted);
    return r;
  }

  if (before_pick_up) {
    std::this_thread::sleep_until(accepted + draw);
  } else {
    const auto until = accepted + kTick * 10;
    while (!PickedUp(job.rows(t)) && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(draw);
  }
  r.kill_ms =
      static_cast<int>(std::chrono::duration_cast<milliseconds>(Clock::now() - accepted).count());
  if (t.sb().Stop(SIGKILL) != 128 + SIGKILL) return {.error = "the daemon was not killed"};
  const JobRows at_kill = job.rows(t);
  r.killed_at = at_kill.task.substr(0, at_kill.task.find('/'));

  const auto restarted = Clock::now();
  if (auto e = Restart(t); !e.empty()) {
    r.error = e;
    return r;
  }

  // The record's final word, within the job's time limit (scaled) and a few loop periods.
  const auto limit =
      milliseconds(static_cast<int64_t>((job.limit_seconds + 120) * kTimeScale * 1000)) +
      milliseconds(5000);
  // Polls until the record is final and its task has ended.
  Clock::time_point final_at{};  // when the record was first seen final
  JobRows now;
  while (true) {
    now = job.rows(t);
    const bool final = job.finals.count(now.state) > 0;
    if (final && final_at == Clock::time_point{}) final_at = Clock::now();
    if (final && job.task_ended(now.task)) break;
    if (Clock::now() - restarted > limit) {
      r.error = final ? "the record ended '" + now.state + "' but its task is '" + now.task + "'"
                      : "the record stayed '" + now.state + "' (task " + now.task +
                            ") after the restart";
      return r;
    }
    std::this_thread::sleep_for(kPoll);
  }
  r.recovery_ms =
      static_cast<int>(std::chrono::duration_cast<milliseconds>(final_at - restarted).count());
  r.end = now.state;

  // Every other task row has ended too.
  if (const std::string open = t.Sql(
          "SELECT group_concat(id || ':' || task_obj || '/' || task_type || '/' || status) FROM "
          "task WHERE status IN ('started', 'process', 'PENDING', 'RECEIVED', 'STARTED')");
      !open.empty()) {
    r.error = "task rows left open: " + open;
    return r;
  }
  if (auto d = DiffCounts(counts, RowCounts(t)); !d.empty()) {
    r.error = "rows lost or duplicated:" + d;
    return r;
  }
  if (auto p = CheckConfigFiles(t.sb().Root(), &r.temp_files); !p.empty()) {
    r.error = "configuration files broken:" + p;
    return r;
  }
  if (job.check) {
    if (auto e = job.check(t, r.end); !e.empty()) {
      r.error = e;
      return r;
    }
  }
  if (const std::string e = job.again(t, r.end); !e.empty()) {
    r.error = "the next request: " + e + "\n" + t.Tail();
    return r;
  }
  int later_temps = 0;
  if (auto p = CheckConfigFiles(t.sb().Root(), &later_temps); !p.empty()) {
    r.error = "configuration files broken after the next request:" + p;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------

std::string Summary(const Job& job, uint64_t seed, const std::vector<TrialResult>& results) {
  std::vector<int> kills, recoveries;
  std::map<std::string, int> at, ended;
  int failed = 0, temps = 0, redone = 0;
  for (const auto& r : results) {
    temps += r.temp_files;
    redone += r.setups_redone;
    kills.push_back(r.kill_ms);
    if (!r.error.empty()) ++failed;
    if (!r.killed_at.empty()) ++at[r.killed_at];
    if (!r.end.empty()) ++ended[r.end];
    if (r.recovery_ms > 0) recoveries.push_back(r.recovery_ms);
  }
  auto list = [](const std::map<std::string, int>& m) {
    std::string s;
    for (const auto& [k, v] : m) s += (s.empty() ? "" : ", ") + k + " " + std::to_string(v);
    return s.empty() ? std::string("-") : s;
  };
  std::sort(kills.begin(), kills.end());
  std::sort(recoveries.begin(), recoveries.end());
  auto median = [](const std::vector<int>& v) { return v.empty() ? 0 : v[(v.size() - 1) / 2]; };
  std::ostringstream s;
  s << "crash[" << job.name << "] trials " << results.size() << " (seed " << seed << "): killed "
    << (kills.empty() ? 0 : kills.front()) << ".." << (kills.empty() ? 0 : kills.back())
    << " ms after the request, task then: " << list(at) << "; ended: " << list(ended)
    << "; recovery median " << median(recoveries) << " ms, max "
    << (recoveries.empty() ? 0 : recoveries.back()) << " ms; temporary files left: " << temps
    << "; setups redone: " << redone << "; failed " << failed;
  return s.str();
}

class CrashRecoveryTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CrashRecoveryTest, KilledMidJobRecovers) {
  const Job& job = Jobs()[GetParam()];
  if (job.redis) {
    const char* redis = std::getenv("KEELBOX_TEST_REDIS_ADDR");
    if (redis == nullptr || *redis == '\0') GTEST_SKIP() << "KEELBOX_TEST_REDIS_ADDR is not set";
  }
  const uint64_t seed = BaseSeed();
  const int trials = TrialsPerJob();
  std::vector<TrialResult> results;
  for (int i = 0; i < trials; ++i) {
    const uint64_t trial_seed = seed + static_cast<uint64_t>(i);
    TrialResult r = RunTrial(job, trial_seed);
    if (!r.error.empty()) {
      ADD_FAILURE() << job.name << " trial " << i << " (killed " << r.kill_ms
                    << " ms after the request, task " << r.killed_at << "): " << r.error
                    << "\nreplay: KEELBOX_CRASH_SEED=" << trial_seed
                    << " KEELBOX_CRASH_TRIALS=1 ctest --test-dir build -R " << job.name;
    }
    results.push_back(std::move(r));
  }
  const std::string line = Summary(job, seed, results);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (const char* report = std::getenv("KEELBOX_CRASH_REPORT"); report && *report) {
    std::ofstream(report, std::ios::app) << line << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, CrashRecoveryTest, ::testing::Range<size_t>(0, Jobs().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(Jobs()[info.param].name);
                         });

}  // namespace
}  // namespace keelbox::testing
