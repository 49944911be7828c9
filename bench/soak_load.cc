// Mixed load on the real daemon for `scripts/bench soak`: every route family of the local API at
// a modest steady rate, remote maintenance tasks through the Redis task queue, and MQTT messages
// on the daemon's topics, for a given time, the way a companion app, the head controller and the
// maker's services use a box over a long day (only faster).
//
//   soak_load --port N --seconds S --root DIR --device-token T --cloud-port N --mqtt-port N
//
// DIR is the appliance root the daemon runs on (scripts/layout-sandbox): the driver reads the
// rows of remote tasks from its database and the baseboard UUID of its stub tools. The fake cloud
// on --cloud-port hands out the owner's cloud user token and the demo app; the broker on
// --mqtt-port is the daemon's.
//
// Set-up (once): the device is bound to a cloud user (which subscribes the daemon to that user's
// friend topic), an owner account is registered and, with its token, the access password set.
// Then, until the time is up, each on its own thread:
//   reads     one request every 200 ms, rotating over ping, device information, service and app
//             information, the Wi-Fi read, the wallet and stake reads and the v2 reads;
//   accounts  every second one step of: register a second account (with the owner's token), log
//             in, read by id, account info, page, change the password, log in again, delete;
//   tokens    every second: access-password log-in, the check, refresh with the refresh token and
//             with the access token; every tenth round the access password is changed;
//   jobs      the long jobs one after the other, each waited for through the reads the app makes
//             (polled every 300 ms): storage stack deployed, app "hello" installed and
//             uninstalled, 10 GB lent to the fake pool and taken back, storage stack reset;
//   remote    every 2 s a maintenance task registered on /v2/scheduler/register (restarts, the
//             Samba service stopped and started, its share moved); each task's row must reach
//             "SUCCESS" within 60 s;
//   mqtt      every second a message on one of the daemon's topics: an event, a device task, a
//             friend list (whose reply must come within 10 s).
//
// A request fails when it gets no answer, an HTTP status outside 2xx, or a body whose "code" (or
// text) is not the one expected. At the end one line per family on standard output:
//   family<TAB>name<TAB>sent<TAB>failed
// and the first failures of each family on standard error.
#include <curl/curl.h>
#include <mqtt/async_client.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Requests sent and failed of one route family, with the first failures for the report.
class Family {
 public:
  explicit Family(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void Sent() { ++sent_; }
  void Failed(const std::string& what) {
    ++failed_;
    std::lock_guard lock(mu_);
    if (samples_.size() < 5) samples_.push_back(what);
  }
  long sent() const { return sent_; }
  long failed() const { return failed_; }
  std::vector<std::string> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::string name_;
  std::atomic<long> sent_{0};
  std::atomic<long> failed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> samples_;
};

struct Answer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string error;
  Json json;  // the body when it is JSON, else null
};

// A keep-alive HTTP client for one thread. Connections idle for 2 s are not reused: the daemon
// closes them after 5 s.
class Http {
 public:
  explicit Http(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    curl_ = curl_easy_init();
  }
  ~Http() { curl_easy_cleanup(curl_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    Answer a;
    curl_easy_reset(curl_);
    const std::string url = target.starts_with("http") ? target : base_ + target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_MAXAGE_CONN, 2L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = nullptr;
    if (!token.empty())
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    if (method != "GET") {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, n);
          return n;
        });
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      a.error = curl_easy_strerror(rc);
      return a;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
    a.json = Json::parse(a.body, nullptr, false);
    if (a.json.is_discarded()) a.json = nullptr;
    return a;
  }

 private:
  std::string base_;
  CURL* curl_ = nullptr;
};

// What a request must answer: the envelope's "code", and a text its body holds (empty: any).
struct Expect {
  int code = 200;
  std::string text;
};

// Sends one request counted in `family`; the answer when it was the expected one.
std::optional<Answer> Check(Family& family, Http& http, const std::string& method,
                            const std::string& target, const std::string& body,
                            const std::string& token, const Expect& expect) {
  family.Sent();
  Answer a = http.Call(method, target, body, token);
  std::string why;
  if (a.status == 0) {
    why = "no answer (" + a.error + ")";
  } else if (a.status < 200 || a.status > 299) {
    why = "HTTP " + std::to_string(a.status);
  } else if (!a.json.is_object() || !a.json.contains("code") ||
             !a.json["code"].is_number_integer() || a.json["code"].get<int>() != expect.code) {
    why = "code not " + std::to_string(expect.code);
  } else if (!expect.text.empty() && a.body.find(expect.text) == std::string::npos) {
    why = "no " + expect.text;
  }
  if (why.empty()) return a;
  family.Failed(method + " " + target + ": " + why + ": " + a.body.substr(0, 300));
  return std::nullopt;
}

std::string Ok(const std::string& text) { return "\"result\":\"" + text + "\""; }

// Sleeps until `next` (advanced by `period`) or the end; false once the end has come.
bool Pace(Clock::time_point& next, Clock::duration period, Clock::time_point end) {
  next += period;
  const auto now = Clock::now();
  if (next < now) next = now;
  if (next >= end) {
    std::this_thread::sleep_until(end);
    return false;
  }
  std::this_thread::sleep_until(next);
  return true;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Options {
  int port = 0;
  int seconds = 0;
  std::string root;
  std::string device_token;
  int cloud_port = 0;
  int mqtt_port = 0;
};

class Soak {
 public:
  explicit Soak(Options o)
      : o_(std::move(o)),
        cloud_("http://127.0.0.1:" + std::to_string(o_.cloud_port)),
        end_(Clock::now() + std::chrono::seconds(o_.seconds)) {}

  int Run() {
    if (!SetUp()) {
      Report();
      return 1;
    }
    std::vector<std::thread> threads;
    threads.emplace_back([this] { Reads(); });
    threads.emplace_back([this] { Accounts(); });
    threads.emplace_back([this] { Tokens(); });
    threads.emplace_back([this] { Jobs(); });
    threads.emplace_back([this] { Remote(); });
    threads.emplace_back([this] { Mqtt(); });
    for (auto& t : threads) t.join();
    Report();
    return 0;
  }

 private:
  Family setup_{"set-up: bind, owner account, access password"};
  Family ping_{"ping"};
  Family device_{"device information"};
  Family service_{"service information and app reads"};
  Family wifi_{"Wi-Fi read"};
  Family wallet_{"wallet and stake reads"};
  Family v2_{"v2 reads (friends, head controller)"};
  Family accounts_{"accounts: register, login, read, password, delete"};
  Family tokens_{"tokens: access password, refresh"};
  Family storage_{"storage stack: deploy and reset"};
  Family apps_{"app: install and uninstall"};
  Family pool_{"pool: join and removal"};
  Family remote_{"remote tasks (Redis task queue)"};
  Family mqtt_{"MQTT messages (friend lists answered)"};

  bool Ended() const { return Clock::now() >= end_; }

  bool SetUp() {
    Http http(o_.port);
    const std::string device_uuid = ReadText(o_.root + "/stub-out/dmidecode@-s_system-uuid.out");
    device_task_topic_ = "thing_server/device_task/" + device_uuid;
    setup_.Sent();
    Answer t =
        http.Call("GET", cloud_ + "/demo/user_token?uuid=" + kUserUuid + "&email=soak@example.com");
    if (!t.json.is_object() || !t.json["token"].is_string()) {
      setup_.Failed("fake cloud user token: " + t.error + t.body);
      return false;
    }
    user_token_ = t.json["token"].get<std::string>();
    bool ok = Check(setup_, http, "POST", "/v1/account/bind_tessel",
                    R"({"email":"soak@example.com","user_uuid":")" + std::string(kUserUuid) + "\"}",
                    user_token_, {200, Ok("bind tessel account successfully")})
                  .has_value();
    ok = ok &&
         Check(setup_, http, "POST", "/v1/account/register",
               R"({"username":"owner","password":"owner-pass","confirmPassword":"owner-pass"})", "",
               {200, Ok("created successfully")});
    auto login = ok ? Check(setup_, http, "POST", "/v1/account/login",
                            R"({"username":"owner","password":"owner-pass"})", "", {200, "token"})
                    : std::nullopt;
    if (login) owner_token_ = login->json["result"]["token"].get<std::string>();
    // Once the device has an owner, the access password and a second account take its token.
    ok =
        login && Check(setup_, http, "POST", "/v1/account/access_pass",
                       R"({"access_password":"soak-pass0","confirm_access_password":"soak-pass0"})",
                       owner_token_, {200, Ok("created AccessPass successfully")});
    return ok;
  }

  // One request every 200 ms over the read routes, ping every other time.
  void Reads() {
    Http http(o_.port);
    const std::string d = o_.device_token;
    struct Read {
      Family* family;
      std::string method, target, body, token;
      Expect expect;
    };
    // A well-formed signature from a key that is not the claimed wallet's.
    const std::string bad_signature = "0x" + std::string(128, '1') + "1b";
    const std::vector<Read> reads = {
        {&device_, "GET", "/v1/get_crest_info", "", "", {}},
        {&device_, "GET", "/v1/get_device_info", "", "", {}},
        {&device_, "GET", "/v1/device", "", "", {}},
        {&device_, "GET", "/v1/docker", "", "", {}},
        {&device_, "GET", "/v1/detected_net", "", "", {}},
        {&service_, "GET", "/v1/get_service_info", "", "", {200, "svc_state"}},
        {&service_, "GET", "/v1/service/get_app?name=hello", "", d, {}},
        {&service_, "GET", "/v1/service/samba_client", "", d, {}},
        {&service_, "GET", "/v1/space/info", "", d, {200, "mining_pool"}},
        {&service_, "GET", "/v1/service/check_cyfs", "", d, {}},
        {&wifi_, "GET", "/v1/detected_wifi", "", "", {}},
        {&wallet_, "GET", "/v2/miner/info", "", "", {200, "device_id"}},
        {&wallet_, "GET", "/v1/miner/stake_check", "", d, {}},
        {&wallet_, "GET", "/v1/miner/check_join_mp", "", "", {200, "join_miner_pool"}},
        {&wallet_,
         "POST",
         "/v2/wallet/register",
         R"({"version":"2.0","wallet_addr":"0x52908400098527886E0F7030069857D2E4169EE7",)"
         R"("wallet_type":"eth","pub_key":"04","message":")" +
             bad_signature + "\"}",
         d,
         {400, "Signature verification error"}},
        {&v2_, "GET", "/v2/nexus/friend", "", "", {200, "owner"}},
        {&v2_, "GET", "/v2/hc/info", "", user_token_, {}},
    };
    auto next = Clock::now();
    for (size_t i = 0; Pace(next, 200ms, end_); ++i) {
      if (i % 2 == 0) {
        Check(ping_, http, "GET", "/v1/ping", "", "", {200, Ok("pong success")});
        continue;
      }
      const Read& r = reads[(i / 2) % reads.size()];
      Check(*r.family, http, r.method, r.target, r.body, r.token, r.expect);
    }
  }

  // Local accounts beside the owner's, one step a second.
  void Accounts() {
    Http http(o_.port);
    auto next = Clock::now();
    for (int round = 0; !Ended(); ++round) {
      const std::string name = "sk" + std::to_string(round % 100000);
      const std::string pass1 = "pass-" + std::to_string(round);
      const std::string pass2 = "word-" + std::to_string(round);
      auto step = [&](const std::string& method, const std::string& target, const std::string& body,
                      const std::string& token, const Expect& expect) {
        if (!Pace(next, 1s, end_)) return std::optional<Answer>();
        return Check(accounts_, http, method, target, body, token, expect);
      };
      if (!step("POST", "/v1/account/register",
                R"({"username":")" + name + R"(","password":")" + pass1 +
                    R"(","confirmPassword":")" + pass1 + "\"}",
                owner_token_, {200, Ok("created successfully")})) {
        continue;
      }
      auto login = step("POST", "/v1/account/login",
                        R"({"username":")" + name + R"(","password":")" + pass1 + "\"}", "",
                        {200, "\"token\""});
      if (!login) continue;
      const std::string id = std::to_string(login->json["result"]["id"].get<long>());
      std::string token = login->json["result"]["token"].get<std::string>();
      step("GET", "/v1/account/" + id, "", token, {200, "\"username\":\"" + name + "\""});
      step("GET", "/v1/account/info", "", token, {200, "\"username\":\"" + name + "\""});
      step("GET", "/v1/account?pageSize=5&pageNumber=1", "", token, {200, "\"total\""});
      step("PUT", "/v1/account/modifyPassword/" + id,
           R"({"old_password":")" + pass1 + R"(","password":")" + pass2 +
               R"(","confirmPassword":")" + pass2 + "\"}",
           token, {200, Ok("password has been updated")});
      if (auto again = step("POST", "/v1/account/login",
                            R"({"username":")" + name + R"(","password":")" + pass2 + "\"}", "",
                            {200, "\"token\""})) {
        token = again->json["result"]["token"].get<std::string>();
      }
      // Deleted with the owner's token when the second log-in did not give one.
      step("DELETE", "/v1/account/" + id, "", token.empty() ? owner_token_ : token,
           {200, Ok("successfully deleted")});
    }
  }

  // The access password's log-in and the refresh route, one round a second.
  void Tokens() {
    Http http(o_.port);
    auto next = Clock::now();
    int pass = 0;
    for (int round = 1; Pace(next, 1s, end_); ++round) {
      const std::string current = "soak-pass" + std::to_string(pass);
      auto login = Check(tokens_, http, "POST", "/v1/account/access_pass_login",
                         R"({"access_password":")" + current + "\"}", "", {200, "refresh_token"});
      Check(tokens_, http, "GET", "/v1/account/check_access_pass", "", "",
            {200, "\"access_pass\":true"});
      if (!login) continue;
      const std::string access = login->json["result"]["token"].get<std::string>();
      const std::string refresh = login->json["result"]["refresh_token"].get<std::string>();
      Check(tokens_, http, "POST", "/v1/account/refresh_token", "{}", refresh, {200, "\"token\""});
      Check(tokens_, http, "POST", "/v1/account/refresh_token", "{}", access, {200, "\"token\""});
      if (round % 10 == 0) {
        const std::string fresh = "soak-pass" + std::to_string(1 - pass);
        if (Check(tokens_, http, "POST", "/v1/account/modify_access_password",
                  R"({"old_access_password":")" + current + R"(","access_password":")" + fresh +
                      R"(","confirm_access_password":")" + fresh + "\"}",
                  access, {200, Ok("Access password has been updated")})) {
          pass = 1 - pass;
        }
      }
    }
  }

  // Polls `target` (counted in `family`) every 300 ms until its body holds `want`; a wait past
  // 90 s is a failure.
  bool WaitFor(Family& family, Http& http, const std::string& target, const std::string& token,
               const std::string& want) {
    const auto limit = Clock::now() + 90s;
    std::string last;
    while (Clock::now() < limit) {
      std::this_thread::sleep_for(300ms);
      auto a = Check(family, http, "GET", target, "", token, {});
      if (!a) continue;
      if (a->body.find(want) != std::string::npos) return true;
      last = a->body;
    }
    family.Failed("GET " + target + ": no " + want + " within 90 s: " + last.substr(0, 300));
    return false;
  }

  // The long jobs in a row, as long as there is time for another round.
  void Jobs() {
    Http http(o_.port);
    const std::string d = o_.device_token;
    const std::string svc = "/v1/get_service_info";
    while (!Ended()) {
      Check(storage_, http, "POST", "/v1/service/activate_sev", "{}", d,
            {200, Ok("all storage service is deploying")});
      if (!WaitFor(storage_, http, svc, "", "\"svc_state\":\"finish\"")) break;

      Check(apps_, http, "POST", "/v1/service/activate_app",
            R"({"name":"hello","download_url":")" + cloud_ + R"(/apps/"})", d,
            {200, Ok("hello  service is deploying")});
      WaitFor(apps_, http, "/v1/service/get_app?name=hello", d, "\"state\":\"finish\"");
      Check(apps_, http, "POST", "/v1/service/uninstall_app", R"({"name":"hello"})", d,
            {200, Ok("hello  service is uninstalling")});
      WaitFor(apps_, http, "/v1/service/get_app?name=hello", d, "\"state\":\"uninstall_success\"");

      if (Check(pool_, http, "POST", "/v1/miner/register",
                R"({"space":"10","miner_pool_name":"fake-pool","expire_on_week":4})", d,
                {200, Ok("miner register successful")}) &&
          WaitFor(pool_, http, "/v1/miner/get_miner", d, "\"status\":\"finish\"")) {
        auto miner = Check(pool_, http, "GET", "/v1/miner/get_miner", "", d, {});
        const std::string id = miner ? MinerId(miner->json) : "";
        if (id.empty()) {
          pool_.Failed("no finished share in /v1/miner/get_miner");
        } else {
          Check(pool_, http, "DELETE", "/v1/miner/delete?miner_id=" + id, "", d,
                {200, Ok("Mining pool service is being deleted")});
          // A share given back is marked deleted and leaves the list.
          WaitFor(pool_, http, "/v1/miner/get_miner", d, "\"total\":0");
        }
      }

      Check(storage_, http, "POST", "/v1/service/reset_vood", "{}", d,
            {200, Ok("all storage service is resetting")});
      if (!WaitFor(storage_, http, svc, "", "\"svc_state\":\"pending_init\"")) break;
      ++job_rounds_;
    }
  }

  // The id of the finished share in an answer of /v1/miner/get_miner.
  static std::string MinerId(const Json& answer) {
    std::string id;
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_object()) {
        if (j.contains("status") && j["status"] == "finish" && j.contains("id") &&
            j["id"].is_number_integer()) {
          id = std::to_string(j["id"].get<long>());
        }
        for (const auto& [k, v] : j.items()) walk(v);
      } else if (j.is_array()) {
        for (const auto& v : j) walk(v);
      }
    };
    walk(answer);
    return id;
  }

  // The task row's status ("" when there is none yet).
  std::string TaskStatus(sqlite3* db, const std::string& uuid) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM task WHERE uuid=?", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  void Remote() {
    Http http(o_.port);
    sqlite3* db = nullptr;
    sqlite3_open_v2((o_.root + "/opt/keelbox/data/keelbox.db").c_str(), &db, SQLITE_OPEN_READONLY,
                    nullptr);
    sqlite3_busy_timeout(db, 5000);
    const std::vector<std::pair<std::string, std::string>> tasks = {
        {R"({"id":2,"content":"","target":"crest"})", "restart_docker"},
        {R"({"id":10,"content":"","target":"crest"})", "restart_mpd"},
        {R"({"id":24,"content":"","target":"crest"})", "stop_smbt"},
        {R"({"id":23,"content":"","target":"crest"})", "start_smbt"},
        {R"({"id":21,"content":{"samba_path":"photos"},"target":"crest"})", "mount_smbt_dir"},
        {R"({"id":21,"content":{"samba_path":"share"},"target":"crest"})", "mount_smbt_dir"},
    };
    struct Pending {
      std::string uuid, name;
      Clock::time_point limit;
    };
    std::deque<Pending> pending;
    auto settle = [&](bool final) {
      for (auto it = pending.begin(); it != pending.end();) {
        const std::string status = TaskStatus(db, it->uuid);
        if (status == "SUCCESS") {
          it = pending.erase(it);
        } else if (status == "FAILURE" || Clock::now() > it->limit || final) {
          remote_.Failed(it->name + " " + it->uuid + ": row " +
                         (status.empty() ? "missing" : status));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    };
    auto next = Clock::now();
    for (size_t i = 0; Pace(next, 2s, end_); ++i) {
      const auto& [body, name] = tasks[i % tasks.size()];
      auto a = Check(remote_, http, "POST", "/v2/scheduler/register", body, "",
                     {200, "\"task_name\":\"" + name + "\""});
      if (a && a->json["result"].is_object() && a->json["result"]["task_uuid"].is_string()) {
        pending.push_back(
            {a->json["result"]["task_uuid"].get<std::string>(), name, Clock::now() + 60s});
      } else if (a) {
        remote_.Failed("no task_uuid: " + a->body.substr(0, 300));
      }
      settle(false);
    }
    const auto limit = Clock::now() + 60s;
    while (!pending.empty() && Clock::now() < limit) {
      std::this_thread::sleep_for(200ms);
      settle(false);
    }
    settle(true);
    sqlite3_close(db);
  }

  void Mqtt() {
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(o_.mqtt_port);
    mqtt::async_client client(uri, "keelbox-soak-load");
    std::mutex mu;
    std::map<std::string, int> replies;  // friend-list replies by "id"
    long announcements = 0;
    const std::string friend_topic = std::string("thing_server/device_friend/") + kUserUuid;
    client.set_message_callback([&](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu);
      const std::string topic = m->get_topic();
      if (topic == "thing_server/announce") {
        ++announcements;
        return;
      }
      if (topic == friend_topic) return;  // the lists this driver sends
      const Json reply = Json::parse(m->get_payload_str(), nullptr, false);
      if (!reply.is_object() || reply.value("code", -1) != 0 || !reply.value("success", false)) {
        mqtt_.Failed("reply on " + topic + ": " + m->get_payload_str().substr(0, 300));
        return;
      }
      ++replies[topic.substr(topic.rfind('/') + 1)];
    });
    try {
      client.connect()->wait();
      client.subscribe("thing_server/device_friend/#", 1)->wait();
      client.subscribe("thing_server/device_task", 1)->wait();
      client.subscribe("thing_server/announce", 1)->wait();
    } catch (const mqtt::exception& e) {
      mqtt_.Sent();
      mqtt_.Failed(std::string("broker: ") + e.what());
      return;
    }
    std::map<std::string, Clock::time_point> awaited;  // friend-list ids and their deadlines
    auto publish = [&](const std::string& topic, const Json& payload) {
      mqtt_.Sent();
      try {
        client.publish(topic, payload.dump(), 1, false)->wait();
      } catch (const mqtt::exception& e) {
        mqtt_.Failed("publish on " + topic + ": " + e.what());
      }
    };
    auto settle = [&](bool final) {
      std::lock_guard lock(mu);
      for (auto it = awaited.begin(); it != awaited.end();) {
        if (replies[it->first] > 0) {
          replies.erase(it->first);
          it = awaited.erase(it);
        } else if (final || Clock::now() > it->second) {
          mqtt_.Failed("no reply to friend list " + it->first);
          it = awaited.erase(it);
        } else {
          ++it;
        }
      }
    };
    auto next = Clock::now();
    for (int i = 0; Pace(next, 1s, end_); ++i) {
      switch (i % 3) {
        case 0:
          publish("thing_server/entity/toserver", {{"event_id", 7}, {"id", "soak"}});
          break;
        case 1:
          publish(device_task_topic_, {{"event_id", 1}, {"id", "soak"}, {"name", "noop"}});
          break;
        default: {
          const std::string id = "soak-hc-" + std::to_string(i);
          Json friends = Json::array();
          for (int f = 0; f < 3; ++f) {
            friends.push_back({{"device_id", "friend-" + std::to_string((i + f) % 7)},
                               {"bind", true},
                               {"user_uuid", "friend-user"},
                               {"email", "friend@example.com"},
                               {"peer_id", "12D3KooWFriend"},
                               {"vrel_account", ""},
                               {"pub_key", "04ab"},
                               {"ip_address", "10.8.0." + std::to_string(10 + f)}});
          }
          {
            std::lock_guard lock(mu);
            awaited[id] = Clock::now() + 10s;
          }
          publish(friend_topic, {{"event_id", 2}, {"id", id}, {"data_map", friends}});
        }
      }
      settle(false);
    }
    for (int i = 0; i < 50; ++i) {
      {
        std::lock_guard lock(mu);
        if (awaited.empty()) break;
      }
      std::this_thread::sleep_for(200ms);
      settle(false);
    }
    settle(true);
    {
      std::lock_guard lock(mu);
      announcements_ = announcements;
    }
    try {
      client.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  void Report() {
    for (const Family* f : {&setup_, &ping_, &device_, &service_, &wifi_, &wallet_, &v2_,
                            &accounts_, &tokens_, &storage_, &apps_, &pool_, &remote_, &mqtt_}) {
      std::printf("family\t%s\t%ld\t%ld\n", f->name().c_str(), f->sent(), f->failed());
      for (const std::string& s : f->samples()) {
        std::fprintf(stderr, "soak_load: %s: %s\n", f->name().c_str(), s.c_str());
      }
    }
    std::printf("job_rounds\t%d\n", job_rounds_.load());
    std::printf("announcements\t%ld\n", announcements_);
    std::fflush(stdout);
  }

  static constexpr const char* kUserUuid = "soak-user-0001";

  Options o_;
  std::string cloud_;
  Clock::time_point end_;
  std::string user_token_;
  std::string owner_token_;
  std::string device_task_topic_;
  std::atomic<int> job_rounds_{0};
  long announcements_ = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: soak_load --port N --seconds S --root DIR --device-token T --cloud-port N "
               "--mqtt-port N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") {
      o.port = std::atoi(value.c_str());
    } else if (key == "--seconds") {
      o.seconds = std::atoi(value.c_str());
    } else if (key == "--root") {
      o.root = value;
    } else if (key == "--device-token") {
      o.device_token = value;
    } else if (key == "--cloud-port") {
      o.cloud_port = std::atoi(value.c_str());
    } else if (key == "--mqtt-port") {
      o.mqtt_port = std::atoi(value.c_str());
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0 || o.port <= 0 || o.seconds <= 0 || o.root.empty() || o.device_token.empty() ||
      o.cloud_port <= 0 || o.mqtt_port <= 0) {
    return Usage();
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = Soak(o).Run();
  curl_global_cleanup();
  return rc;
}
