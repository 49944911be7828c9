// The faults an appliance meets in service, one table, each case on a fresh sandbox appliance
// with the real daemon and real parts around it (tmpfs mounts, a sqlite3 child holding the lock,
// the fake storage daemon's gRPC server, the fake cloud, a private mosquitto, Redis behind a
// relay). For each fault:
//   - the daemon says what is wrong, in a clear line, and says it once where the fault could
//     otherwise fill the log (a line per request);
//   - it does not crash and no answer hangs: GET /v1/ping and an authenticated read answer
//     within kAnswerLimit while the fault lasts, also while the broken operation is under way;
//   - the broken operation fails visibly (never reported as a success) and no row already
//     written is lost;
//   - when the fault ends the next pass of that operation works again, without a restart,
//     within kRecoveryLimit; each case prints its recovery time.
// Faults met at start (the second table) that leave nothing to run on end the start with a clear
// message and a non-zero exit status: the device or the server configuration empty or garbage,
// a database file that is no database, the database locked by another program for longer than
// the lock wait. /opt full at start is ridden out. Either way the first write after the repair
// works (after a restart for those that end the start).
// The Redis case needs the Redis of scripts/services (KEELBOX_TEST_REDIS_ADDR); the disk cases
// need to mount a tmpfs (root); without them those cases are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/fake_storage_daemon.h"
#include "fakes/jwt.h"
#include "fakes/mosquitto_broker.h"
#include "fakes/tcp_relay.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// While a fault lasts, the ping and the authenticated read must answer within this.
constexpr milliseconds kAnswerLimit{2000};
// After the fault ends, the broken operation must work again within this.
constexpr milliseconds kRecoveryLimit{8000};
// The daemon's time scale: a 30-second loop ticks every 0.3 s.
constexpr const char* kTimeScale = "0.01";

const char* const kDeviceConfig = "/opt/keelbox/app/config/config.json";
const char* const kServerConfig = "/opt/keelbox/app/config/application.local.yml";
const char* const kDatabase = "/opt/keelbox/data/keelbox.db";
const char* const kMpdConfig = "/opt/zorvi/mpd/config.json";
const char* const kPinConfig = "/opt/zorvi/pin/config.toml";
const char* const kLogDir = "/var/log/keelbox";

// ---------------------------------------------------------------------------------------------
// Plumbing: exchanges with a time limit, the database from outside, files.

struct Timed {
  std::string answer;  // the body; empty when there was no answer within the limit
  milliseconds took{0};
  std::string trouble;  // why there is no answer
};

// One HTTP exchange with 127.0.0.1:port that gives up after `limit`.
Timed Exchange(int port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers = {}, const std::string& body = "",
               milliseconds limit = kAnswerLimit) {
  const HttpAttempt a = TryHttp(port, method, target, body, headers, limit);
  Timed out{.took = a.took, .trouble = a.trouble};
  if (out.trouble.empty()) {
    out.answer = HttpBody(a.answer);
    if (out.answer.empty()) out.trouble = "answer without a body: " + a.answer;
  }
  return out;
}

// Runs `sql` on the sandbox's database as another program would; the error text, empty on
// success.
std::string SqlExec(const Sandbox& sb, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sb.Path(kDatabase).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  std::string out;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    out = err != nullptr ? err : "error";
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return out.empty() ? "" : "sql: " + out;
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The first line of `text` that holds `what`; empty without one.
std::string LineWith(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return "";
  const size_t before = text.rfind('\n', at);
  const size_t begin = before == std::string::npos ? 0 : before + 1;
  const size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Milliseconds since `t`, as text.
std::string Since(Steady::time_point t) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(Steady::now() - t).count());
}

// A line of the cases' summary (figures and the daemon's lines), printed with the test output.
void Note(const std::string& text) {
  std::printf("[fault] %s\n", text.c_str());
  std::fflush(stdout);  // before the next fork, which would print it again
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// One case's world: the sandbox appliance, the parts around it the case needs, and what the
// case holds (mounts, a locking child, a moved wall clock).

enum Need : unsigned { kStorage = 1, kCloud = 2, kMqtt = 4, kRedis = 8, kWallClock = 16 };

class World {
 public:
  explicit World(unsigned needs) {
    if (needs & kStorage) {
      storage_ = std::make_unique<fakes::FakeStorageDaemon>();
      ::setenv("KEELBOX_SANDBOX_STORAGE_PORT", std::to_string(storage_->port()).c_str(), 1);
    }
    const int cloud_port = FreePort();
    if (needs & kCloud) {
      ::setenv("KEELBOX_SANDBOX_CLOUD_PORT", std::to_string(cloud_port).c_str(), 1);
    }
    if (needs & kMqtt) {
      broker_ = std::make_unique<fakes::MosquittoBroker>();
      ::setenv("KEELBOX_SANDBOX_MQTT_PORT", std::to_string(broker_->port()).c_str(), 1);
    }
    sb_ = std::make_unique<Sandbox>();
    for (const char* v : {"KEELBOX_SANDBOX_STORAGE_PORT", "KEELBOX_SANDBOX_CLOUD_PORT",
                          "KEELBOX_SANDBOX_MQTT_PORT"}) {
      ::unsetenv(v);
    }
    sb_->Env()["KEELBOX_TIME_SCALE"] = kTimeScale;
    if (needs & kCloud) {
      cloud_ = std::make_unique<fakes::FakeCloud>(fakes::FakeCloud::Options{
          .user_token_key = sb_->Env()["KEELBOX_USER_TOKEN_KEY"],
          .platform_sign_token = sb_->Env()["KEELBOX_PLATFORM_SIGN_TOKEN"],
          .pool_sign_token = sb_->Env()["KEELBOX_POOL_SIGN_TOKEN"],
          .port = cloud_port});
    }
    if (needs & kRedis) UseRedis();
    if (needs & kWallClock) {
      wall_offset_ = sb_->Root() / "wall-offset";
      SetWallOffset(0);
      sb_->Env()["KEELBOX_WALL_OFFSET_FILE"] = wall_offset_.string();
      sb_->Env()["LD_PRELOAD"] = KEELBOX_WALL_OFFSET_LIB;
    }
  }

  ~World() {
    if (locker_ > 0) Unlock();
    if (sb_->Running()) sb_->Stop(SIGKILL);
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  Sandbox& sb() { return *sb_; }
  fakes::FakeCloud& cloud() { return *cloud_; }
  fakes::MosquittoBroker& broker() { return *broker_; }
  fakes::TcpRelay& relay() { return *relay_; }
  std::string& var() { return var_; }

  // Starts the daemon, waits for its first answer and makes the device token.
  std::string Start() {
    sb_->Start();
    if (!WaitForHttp(sb_->Port(), "/v1/ping", 60s)) return "the daemon did not answer";
    return MakeToken();
  }
  // The device token, from the device record and the owner key.
  std::string MakeToken() {
    const std::string device_id =
        SqlText(*sb_, "SELECT device_id FROM crest_global ORDER BY id DESC");
    const std::string owner_key =
        SqlText(*sb_, "SELECT token_key FROM storage_access_info WHERE bucket='mybucket'");
    if (device_id.empty() || owner_key.empty()) return "no device record or owner key";
    token_ = fakes::MakeJwt(R"({"device_id":")" + device_id + "\"}", owner_key);
    return "";
  }

  // A request with the device token.
  Timed Call(const std::string& method, const std::string& target, const std::string& body = "",
             milliseconds limit = kAnswerLimit) {
    return Exchange(sb_->Port(), method, target, {"Authorization: Bearer " + token_}, body, limit);
  }

  // The ping and an authenticated read of the database; what went wrong, empty when both
  // answered in time. The slower of the two is kept in slowest().
  std::string Answers() {
    const Timed ping = Exchange(sb_->Port(), "GET", "/v1/ping");
    const Timed read = Call("GET", "/v1/miner/get_miner");
    slowest_ = std::max({slowest_, ping.took, read.took});
    if (ping.answer.find("pong success") == std::string::npos) {
      return "ping answered '" + ping.answer + "' after " + std::to_string(ping.took.count()) +
             " ms " + ping.trouble;
    }
    if (read.answer.find("\"code\":200") == std::string::npos) {
      return "the authenticated read answered '" + read.answer + "' after " +
             std::to_string(read.took.count()) + " ms " + read.trouble;
    }
    return "";
  }
  milliseconds slowest() const { return slowest_; }

  // Every row of every table.
  int64_t Rows() const {
    int64_t n = 0;
    for (const char* t :
         {"account", "crest_global", "service", "task", "cyfs_bind", "storage_access_info",
          "miner_register", "version", "app", "app_version", "app_sec", "net_info", "disk_info",
          "friend", "hc", "wallet_account", "storage_pool", "device_wallet", "stake_miner"}) {
      n += std::atoll(SqlText(*sb_, std::string("SELECT count(*) FROM ") + t).c_str());
    }
    return n;
  }

  // ---- disk full: the folder on a small tmpfs of its own, then filled ----

  // Puts the appliance's `dir` on a tmpfs of `size` with its files; false when mounting is
  // not permitted here.
  bool OwnTmpfs(const std::string& dir, const std::string& size = "8m") {
    const fs::path path = sb_->Path(dir);
    const fs::path keep = path.string() + ".before-mount";
    fs::rename(path, keep);
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      fs::remove(path);
      fs::rename(keep, path);
      return false;
    }
    mounts_.push_back(path.string());
    fs::copy(keep, path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return true;
  }
  // Fills the file system of the appliance's `dir` with the file "filler".
  void Fill(const std::string& dir) {
    const std::string filler = (sb_->Path(dir) / "filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string block(64 << 10, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    block.resize(512);  // the last pages
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void Unfill(const std::string& dir) { fs::remove(sb_->Path(dir) / "filler"); }

  // ---- the database locked by another program: sqlite3 in an exclusive transaction ----

  std::string Lock() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    locker_ = ::fork();
    if (locker_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string db = sb_->Path(kDatabase).string();
      ::execlp("sqlite3", "sqlite3", db.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    locker_in_ = in[1];
    const std::string script = ".timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n";
    if (::write(locker_in_, script.data(), script.size()) < 0) return "write to sqlite3 failed";
    std::string seen;
    char buf[256];
    ssize_t n;
    while (seen.find("locked") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) {
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    return seen.find("locked") == std::string::npos ? "sqlite3 did not take the lock" : "";
  }
  void Unlock() {
    const std::string script = "COMMIT;\n.quit\n";
    (void)!::write(locker_in_, script.data(), script.size());
    ::close(locker_in_);
    int status = 0;
    ::waitpid(locker_, &status, 0);
    locker_ = -1;
  }

  // ---- the storage daemon stopping and coming back on the same port ----

  void StopStorage() {
    storage_port_ = storage_->port();
    storage_.reset();
  }
  void StartStorage() {
    fakes::FakeStorageDaemon::Options options;
    options.port = storage_port_;
    storage_ = std::make_unique<fakes::FakeStorageDaemon>(std::move(options));
  }

  // ---- the wall clock ----

  void SetWallOffset(int64_t seconds) {
    const int fd = ::open(wall_offset_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    (void)!::pwrite(fd, &seconds, sizeof seconds, 0);
    ::close(fd);
  }

  // ---- Redis behind a relay ----

  // Runs redis-cli on the case's Redis database; false when it failed.
  bool Redis(const std::string& args) const {
    const std::string cmd = "REDISCLI_AUTH='" + redis_password_ + "' redis-cli -u redis://" +
                            redis_addr_ + redis_db_ + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  void UseRedis() {
    redis_addr_ = std::getenv("KEELBOX_TEST_REDIS_ADDR");
    redis_db_ = "/13";
    const char* password = std::getenv("KEELBOX_TEST_REDIS_PASSWORD");
    redis_password_ = password == nullptr ? "" : password;
    const size_t colon = redis_addr_.rfind(':');
    relay_ = std::make_unique<fakes::TcpRelay>(
        redis_addr_.substr(0, colon),
        static_cast<uint16_t>(std::stoi(redis_addr_.substr(colon + 1))));
    const auto config = sb_->Path(kDeviceConfig);
    std::string text = ReadFile(config);
    const std::string off = R"("redis": false)";
    text.replace(text.find(off), off.size(), R"("redis": true)");
    WriteText(config, text);
    sb_->Env()["KEELBOX_REDIS_ADDR"] = "127.0.0.1:" + std::to_string(relay_->port()) + redis_db_;
    sb_->Env()["KEELBOX_REDIS_PASSWORD"] = redis_password_;
    sb_->Env()["KEELBOX_WORKER_TAG"] = "faults_" + std::to_string(::getpid());
    Redis("FLUSHDB");
  }

  std::unique_ptr<fakes::FakeStorageDaemon> storage_;
  int storage_port_ = 0;
  std::unique_ptr<fakes::MosquittoBroker> broker_;
  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<fakes::FakeCloud> cloud_;
  std::unique_ptr<fakes::TcpRelay> relay_;
  std::string redis_addr_, redis_db_, redis_password_;
  std::string token_;
  std::string var_;
  milliseconds slowest_{0};
  std::vector<std::string> mounts_;
  pid_t locker_ = -1;
  int locker_in_ = -1;
  fs::path wall_offset_;
};

// ---------------------------------------------------------------------------------------------
// The operations the faults break. Each returns what went wrong, empty when it worked.

std::string Want(const std::string& what, const Timed& t, const std::string& want) {
  if (t.answer.find(want) != std::string::npos) return "";
  if (t.answer.empty()) {
    return what + ": no answer within " + std::to_string(t.took.count()) + " ms " + t.trouble;
  }
  return what + " answered " + t.answer;
}

// A write of the owner's records: the stake registration, with a new figure each time; the
// figure is read back.
std::string StakeWrite(World& w) {
  static std::atomic<int> space{0};
  const std::string figure = std::to_string(++space);
  const Timed t = w.Call("POST", "/v2/miner/register",
                         R"({"space":")" + figure + R"(","miner_pool_expire":"2030-01-01"})", 10s);
  if (auto e = Want("stake register", t, "Miner stake registered successfully"); !e.empty()) {
    return e;
  }
  const std::string stored =
      SqlText(w.sb(), "SELECT space FROM miner_register WHERE version='2.0'");
  return stored == figure ? "" : "stored space '" + stored + "', want " + figure;
}

// The daemon writes its log file: the lines of twenty requests (more than a full disk's last
// page takes) reach it, and the file holds whole lines only (none cut off by the full disk and
// continued by the next).
std::string LogWritten(World& w) {
  static std::atomic<int> pass{0};
  const std::string mark = "fault-probe-" + std::to_string(++pass) + "-";
  for (int i = 0; i < 20; ++i) {
    if (Exchange(w.sb().Port(), "GET", "/v1/ping?" + mark + std::to_string(i)).answer.empty()) {
      return "no answer to a ping";
    }
  }
  const std::string last = mark + "19,";
  std::string log;
  for (int i = 0; i < 20 && log.find(last) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = ReadFile(w.sb().Path(std::string(kLogDir) + "/keelbox.log"));
  }
  for (int i = 0; i < 20; ++i) {
    if (log.find(mark + std::to_string(i) + ",") == std::string::npos) {
      return "the line of request " + std::to_string(i) + " did not reach the log file";
    }
  }
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // "2026-12-18 11:53:37.123<TAB>INFO<TAB>..."
    const bool dated = line.size() > 24 && line[4] == '-' && line[10] == ' ';
    bool levelled = false;
    for (const char* level : {"\tDEBUG\t", "\tINFO\t", "\tWARN\t", "\tERROR\t"}) {
      levelled = levelled || line.find(level) != std::string::npos;
    }
    if (!dated || !levelled) return "a cut line in the log file: " + line;
  }
  return "";
}

// A call to the storage daemon: the name of the owner's bucket.
std::string NameSet(World& w) {
  return Want(
      "name_set",
      w.Call("POST", "/v1/service/name_set", R"({"name":"keelbox1","is_domain":false})", 10s),
      "name is keelbox1");
}

// A staked share in service, as the pool registration leaves it, whose removal asks the platform
// first.
void StakedShare(World& w) {
  ASSERT_EQ(SqlExec(w.sb(),
                    "INSERT INTO miner_register (created_at, updated_at, space, status, is_delete, "
                    "is_stake, expire_on_week, bucket, miner_pool_name) VALUES (datetime('now'), "
                    "datetime('now'), '10', 'finish', 0, 1, 52, 'sharebucket1', 'fake-pool')"),
            "");
  w.var() = SqlText(w.sb(), "SELECT max(id) FROM miner_register");
}

// A call to the cloud with the short time limit: the removal of a staked share asks the
// platform for the stake's state; the fake's default state refuses the removal.
std::string StakeState(World& w) {
  return Want("miner/delete", w.Call("DELETE", "/v1/miner/delete?miner_id=" + w.var(), "", 10s),
              "The stake pool cannot be unbound");
}

// A remote task through Redis, run by the worker to the end.
std::string RemoteTask(World& w) {
  const Timed t = Exchange(w.sb().Port(), "POST", "/v2/scheduler/register", {},
                           R"({"id":2,"content":"","target":"crest"})", 10s);
  const std::string key = R"("task_uuid":")";
  const size_t at = t.answer.find(key);
  if (at == std::string::npos) return Want("scheduler/register", t, key);
  const std::string uuid =
      t.answer.substr(at + key.size(), t.answer.find('"', at + key.size()) - at - key.size());
  std::string status;
  for (auto until = Steady::now() + 5s; Steady::now() < until;) {
    status = SqlText(w.sb(), "SELECT status FROM task WHERE uuid='" + uuid + "'");
    if (status != "PENDING") break;
    std::this_thread::sleep_for(50ms);
  }
  return status == "SUCCESS" ? "" : "the task ended '" + status + "'";
}

// An owner announcement reaches the broker.
std::string Announced(World& w) {
  const std::string out = (w.sb().Root() / "announce.out").string();
  const std::string cmd = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(w.broker().port()) +
                          " -t thing_server/announce -C 1 -W 3 >'" + out + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) return "no announcement: " + ReadFile(out);
  return ReadFile(out).find("\"announce\"") == std::string::npos ? "announced " + ReadFile(out)
                                                                 : "";
}

// A deployment of the storage stack (which rewrites the storage daemon's JSON and the pin
// service's TOML): requested, then carried out by the deployment loop to its end.
std::string Deployment(World& w) {
  const std::string state_sql = "SELECT svc_state FROM service ORDER BY id LIMIT 1";
  if (SqlText(w.sb(), state_sql) == "finish") {
    // Deployed already: reset first, as the owner would.
    if (auto e = Want("reset_vood", w.Call("POST", "/v1/service/reset_vood", "{}", 10s),
                      "all storage service is resetting");
        !e.empty()) {
      return e;
    }
    for (auto until = Steady::now() + 10s;
         SqlText(w.sb(), state_sql) != "pending_init" && Steady::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (auto e = Want("activate_sev", w.Call("POST", "/v1/service/activate_sev", "{}", 10s),
                    "all storage service is deploying");
      !e.empty()) {
    return e;
  }
  std::string state;
  for (auto until = Steady::now() + 10s; Steady::now() < until;) {
    state = SqlText(w.sb(), state_sql);
    if (state == "finish" || state == "failed") break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string task = SqlText(
      w.sb(), "SELECT status || '/' || result FROM task WHERE task_obj='svc' ORDER BY id DESC");
  if (state == "finish" && task == "finish/success") return "";
  return "deployment ended '" + state + "', its task '" + task + "'";
}

// Loop passes: the pool loop's lines (every 30 s, scaled) over one second.
size_t PassesInASecond(World& w) {
  const std::string line = "Start to process  pending stake sync";
  const size_t before = Count(w.sb().Stdout(), line);
  std::this_thread::sleep_for(1s);
  return Count(w.sb().Stdout(), line) - before;
}

// ---------------------------------------------------------------------------------------------
// The table.

struct Fault {
  std::string name{};
  unsigned needs = 0;
  // Before the daemon starts; false skips the case (not possible here).
  std::function<bool(World&)> prepare = [](World&) { return true; };
  // After the daemon started, before the first pass.
  std::function<void(World&)> ready = [](World&) {};
  std::function<void(World&)> begin{};
  std::function<void(World&)> end{};
  // The operation the fault breaks.
  std::function<std::string(World&)> pass{};
  // Whether the pass fails while the fault lasts (false: the daemon works around it).
  bool breaks = true;
  // Passes while the fault lasts; whether one runs before it (a baseline).
  int passes = 3;
  bool pass_before = true;
  // Lines (of standard output and standard error) the fault brings, each at least once.
  std::vector<std::string> says{};
  // Lines that must come exactly once however often the pass fails: the state, not each
  // failure.
  std::vector<std::string> says_once{};
  // Lines when the fault is over.
  std::vector<std::string> says_after{};
};

std::string Describe(const ::testing::TestParamInfo<Fault>& info) { return info.param.name; }
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

std::vector<Fault> Faults() {
  std::vector<Fault> all;

  // /opt full: the database cannot grow. Writes fail with SQLite's "database or disk is full";
  // the daemon says so once, keeps serving reads, and writes again once there is room.
  all.push_back({
      .name = "OptFull",
      .prepare = [](World& w) { return w.OwnTmpfs("/opt"); },
      .begin =
          [](World& w) {
            // The write-ahead log keeps its size once grown, and writes that fit in it need
            // no room: with it emptied the next write needs room, as after any checkpoint.
            ASSERT_EQ(SqlExec(w.sb(), "PRAGMA wal_checkpoint(TRUNCATE)"), "");
            w.Fill("/opt");
          },
      .end = [](World& w) { w.Unfill("/opt"); },
      .pass = StakeWrite,
      .says = {"database or disk is full"},
      .says_once = {"database writes fail: database or disk is full"},
      .says_after = {"database writes work again"},
  });
  // The log folder full: log lines cannot be written. The daemon says so once on its error
  // stream (the console copy of each line still goes out) and the file gets lines again once
  // there is room.
  all.push_back({
      .name = "LogFolderFull",
      .prepare = [](World& w) { return w.OwnTmpfs(kLogDir, "4m"); },
      .begin =
          [](World& w) {
            w.Fill(kLogDir);
            // The log file's last page still takes a few lines: requests use it up.
            for (int i = 0; i < 40; ++i) Exchange(w.sb().Port(), "GET", "/v1/ping");
          },
      .end = [](World& w) { w.Unfill(kLogDir); },
      .pass = LogWritten,
      .says_once = {"no space left on device"},
      .says_after = {"log writes work again"},
  });
  // Another program holds the database's write lock (sqlite3 in BEGIN EXCLUSIVE): writes fail
  // with "database is locked" after the lock wait, which on the HTTP server's IO threads is
  // short, so that the other answers of the thread are not held up; reads go on (WAL).
  all.push_back({
      .name = "DatabaseLocked",
      .begin = [](World& w) { ASSERT_EQ(w.Lock(), ""); },
      .end = [](World& w) { w.Unlock(); },
      .pass = StakeWrite,
      .says_once = {"database writes fail: database is locked"},
      .says_after = {"database writes work again"},
  });
  // The storage daemon's gRPC server goes away and comes back on the same port.
  all.push_back({
      .name = "StorageDaemonAway",
      .needs = kStorage,
      .begin = [](World& w) { w.StopStorage(); },
      .end = [](World& w) { w.StartStorage(); },
      .pass = NameSet,
      .says = {"Call make bucket err: "},
  });
  // The cloud answers after the short client's time limit (3 s), then in time again.
  all.push_back({
      .name = "CloudSlow",
      .needs = kCloud,
      .ready = StakedShare,
      .begin =
          [](World& w) {
            w.cloud().Script(
                "/zephmgr/device/get_stake_data",
                {.status = 200, .body = R"({"code":200,"result":{"status":""}})", .delay = 4000ms});
          },
      .end = [](World& w) { w.cloud().Unscript("/zephmgr/device/get_stake_data"); },
      .pass = StakeState,
      .passes = 1,
      .says = {"failed to get space data: failed to send request: "},
  });
  // The cloud answers garbage.
  all.push_back({
      .name = "CloudGarbage",
      .needs = kCloud,
      .ready = StakedShare,
      .begin =
          [](World& w) {
            w.cloud().Script("/zephmgr/device/get_stake_data",
                             {.status = 200, .body = "<html>\x01\xff garbage"});
          },
      .end = [](World& w) { w.cloud().Unscript("/zephmgr/device/get_stake_data"); },
      .pass = StakeState,
      .says = {"failed to get space data: failed to parse JSON response: "},
  });
  // The task queue's Redis goes away (the relay in front of it cuts every connection and
  // refuses new ones) and comes back; the worker reconnects with growing pauses.
  all.push_back({
      .name = "RedisAway",
      .needs = kRedis,
      .begin = [](World& w) { w.relay().Down(); },
      .end = [](World& w) { w.relay().Up(); },
      .pass = RemoteTask,
      .says = {"; reconnecting in 1 s", "Failed to register task: "},
      .says_after = {"Worker reconnected to Redis"},
  });
  // The MQTT broker (a private mosquitto) stops and starts again on the same port; the link
  // says so, reconnects by itself (the library's pauses: 1 s, then 2 s, ...) and the owner is
  // announced again. Announcements meanwhile fail with "publish message failed" each.
  all.push_back({
      .name = "BrokerAway",
      .needs = kMqtt,
      .ready =
          [](World& w) {
            const Timed t = Exchange(
                w.sb().Port(), "POST", "/v1/account/register", {},
                R"({"username":"owner1","password":"secret1","confirmPassword":"secret1"})", 10s);
            ASSERT_NE(t.answer.find("\"code\":200"), std::string::npos) << t.answer;
          },
      .begin = [](World& w) { w.broker().Stop(); },
      .end = [](World& w) { w.broker().Start(); },
      .pass = Announced,
      .passes = 1,
      .says_once = {"mqtt connection lost: "},
      .says_after = {"mqtt connection restored"},
  });
  // The storage daemon's JSON file holds garbage, then nothing: the deployment that rewrites
  // it fails (row and task "failed", never "success"); with the file repaired the next one
  // works.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"MpdJsonGarbage", "{\"auth\": [1, 2,"}, {"MpdJsonEmpty", ""}}) {
    all.push_back({
        .name = name,
        .ready = [](World& w) { w.var() = ReadFile(w.sb().Path(kMpdConfig)); },
        .begin = [text = text](World& w) { WriteText(w.sb().Path(kMpdConfig), text); },
        .end = [](World& w) { WriteText(w.sb().Path(kMpdConfig), w.var()); },
        .pass = Deployment,
        .pass_before = false,
        .says = {"update mpd service conf error is :"},
    });
  }
  // The pin service's TOML holds garbage: the deployment says so and writes the file afresh
  // from the configuration, so it goes on.
  all.push_back({
      .name = "PinTomlGarbage",
      .begin =
          [](World& w) {
            fs::create_directories(w.sb().Path(kPinConfig).parent_path());
            WriteText(w.sb().Path(kPinConfig), "device_id = [\"x\"\n= =");
          },
      .end = [](World&) {},
      .pass = Deployment,
      .breaks = false,
      .passes = 1,
      .pass_before = false,
      .says = {"update pin service error is :"},
  });
  // The wall clock jumps a day forward, then as the fault ends two days back (the process's
  // clock, moved by a preload library; the machine's stays): the loops wait on the steady clock
  // and keep their rhythm, neither firing at once nor stalling.
  all.push_back({
      .name = "WallClockJumps",
      .needs = kWallClock,
      .begin = [](World& w) { w.SetWallOffset(86400); },
      .end = [](World& w) { w.SetWallOffset(-86400); },
      .pass =
          [](World& w) {
            const size_t n = PassesInASecond(w);
            return n >= 2 && n <= 5 ? "" : std::to_string(n) + " pool loop passes in a second";
          },
      .breaks = false,
      .passes = 1,
  });
  return all;
}

class ApplianceFaultsTest : public ::testing::TestWithParam<Fault> {};

TEST_P(ApplianceFaultsTest, TheDaemonRidesItOut) {
  const Fault& f = GetParam();
  if ((f.needs & kRedis) != 0) {
    const char* redis = std::getenv("KEELBOX_TEST_REDIS_ADDR");
    if (redis == nullptr || *redis == '\0') GTEST_SKIP() << "KEELBOX_TEST_REDIS_ADDR is not set";
  }
  World w(f.needs);
  if (!f.prepare(w)) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  ASSERT_EQ(w.Start(), "") << w.sb().Stdout() << w.sb().Stderr();
  f.ready(w);
  if (HasFatalFailure()) return;
  if (f.pass_before) {
    ASSERT_EQ(f.pass(w), "") << "before the fault\n" << w.sb().Stdout();
  }
  const int64_t rows = w.Rows();
  const size_t out_mark = w.sb().Stdout().size();
  const size_t err_mark = w.sb().Stderr().size();
  auto since = [&] { return w.sb().Stdout().substr(out_mark) + w.sb().Stderr().substr(err_mark); };

  f.begin(w);
  if (HasFatalFailure()) return;
  // Passes while the fault lasts, each watched by pings and reads.
  for (int i = 0; i < f.passes; ++i) {
    std::atomic<bool> done{false};
    auto pass = std::async(std::launch::async, [&] {
      std::string e = f.pass(w);
      done = true;
      return e;
    });
    std::string trouble;
    do {
      if (trouble.empty()) trouble = w.Answers();
      std::this_thread::sleep_for(100ms);
    } while (!done);
    const std::string failed = pass.get();
    EXPECT_EQ(trouble, "") << "pass " << i << " of the fault";
    if (f.breaks) {
      EXPECT_NE(failed, "") << "pass " << i << " of the fault worked (or said it did)";
    } else {
      EXPECT_EQ(failed, "") << "pass " << i << " of the fault";
    }
  }
  EXPECT_EQ(w.Answers(), "");
  for (const auto* lines : {&f.says, &f.says_once}) {
    for (const auto& line : *lines) {  // a loop's pass may say it a moment later
      for (auto until = Steady::now() + kRecoveryLimit;
           since().find(line) == std::string::npos && Steady::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  const std::string during = since();
  for (const auto& line : f.says) {
    EXPECT_NE(during.find(line), std::string::npos) << line << "\n" << during;
  }
  for (const auto& line : f.says_once) {
    EXPECT_EQ(Count(during, line), 1u) << line << "\n" << during;
  }

  f.end(w);
  const auto healed = Steady::now();
  std::string last;
  while ((last = f.pass(w)) != "" && Steady::now() - healed < kRecoveryLimit) {
    std::this_thread::sleep_for(100ms);
  }
  const auto recovery = std::chrono::duration_cast<milliseconds>(Steady::now() - healed);
  EXPECT_EQ(last, "") << "no recovery within " << kRecoveryLimit.count() << " ms\n" << since();
  for (const auto& line : f.says_after) {
    for (auto until = Steady::now() + kRecoveryLimit;
         since().find(line) == std::string::npos && Steady::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
  }
  const std::string after = since();
  for (const auto& line : f.says_after) EXPECT_NE(after.find(line), std::string::npos) << line;
  for (const auto& line : f.says_once) EXPECT_EQ(Count(after, line), 1u) << line;
  EXPECT_GE(w.Rows(), rows) << "rows were lost";
  EXPECT_EQ(w.sb().Stop(SIGTERM), 0) << w.sb().Stderr();

  Note(f.name + ": recovery " + std::to_string(recovery.count()) +
       " ms, slowest answer while it lasted " + std::to_string(w.slowest().count()) + " ms");
  for (const auto* lines : {&f.says, &f.says_once, &f.says_after}) {
    for (const auto& want : *lines) Note("  " + LineWith(after, want));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ApplianceFaultsTest, ::testing::ValuesIn(Faults()), Describe);

// ---------------------------------------------------------------------------------------------
// Faults met at start: the appliance broken while the daemon is down, then started, then
// repaired. Those without which nothing can run end the start with a clear message and a
// non-zero exit status (the service manager starts the daemon again); the others are ridden
// out: the daemon serves and recovers once the fault is repaired. Either way the next write
// after the repair works.

struct StartFault {
  std::string name{};
  // Breaks the stopped appliance; returns the repair, or nothing when the fault cannot be made
  // here (the case is skipped).
  std::function<std::optional<std::function<void()>>(World&)> spoil{};
  // Non-zero exit with this on standard output or error; empty: the start rides it out.
  std::string exits_with{};
  // Said at start when it is ridden out.
  std::string says{};
};

std::string DescribeStart(const ::testing::TestParamInfo<StartFault>& info) {
  return info.param.name;
}
void PrintTo(const StartFault& f, std::ostream* os) { *os << f.name; }

// Replaces the appliance file `path` by `text`; the repair writes the old content back.
std::function<std::optional<std::function<void()>>(World&)> Spoil(const char* path,
                                                                  std::string text) {
  return [path, text](World& w) -> std::optional<std::function<void()>> {
    const fs::path p = w.sb().Path(path);
    const std::string before = ReadFile(p);
    WriteText(p, text);
    return [p, before] { WriteText(p, before); };
  };
}

std::vector<StartFault> StartFaults() {
  return {
      // Without its device configuration nothing can run: the start ends.
      {"DeviceConfigEmpty", Spoil(kDeviceConfig, ""), "Failed to parse config: "},
      {"DeviceConfigGarbage",
       Spoil(kDeviceConfig,
             "\x7f"
             "ELF\x02\x01 not json"),
       "Failed to parse config: "},
      // Without its server configuration there is no port and no database: the start ends.
      {"ServerConfigEmpty", Spoil(kServerConfig, ""), "of the server configuration"},
      {"ServerConfigGarbage", Spoil(kServerConfig, "port: [8080\n\x01\x02"),
       "application.local.yml"},
      // A database file that is no database: the start ends (a daemon on it would fail every
      // request); the file is left as it is for inspection.
      {"DatabaseGarbage",
       [](World& w) {
         // All rows in the file itself (no write-ahead log beside it, as after a clean close),
         // then the file overwritten.
         EXPECT_EQ(SqlExec(w.sb(), "PRAGMA wal_checkpoint(TRUNCATE)"), "");
         for (const char* extra : {"-wal", "-shm"}) {
           fs::remove(w.sb().Path(kDatabase + std::string(extra)));
         }
         return Spoil(kDatabase, std::string(8192, 'x'))(w);
       },
       "Open database failedfile is not a database"},
      // Another program holds the database's write lock for longer than the lock wait (5 s):
      // the start's work cannot be done, so the start ends instead of failing each write after
      // another lock wait.
      {"DatabaseLockedAtStart",
       [](World& w) -> std::optional<std::function<void()>> {
         EXPECT_EQ(w.Lock(), "");
         return [&w] { w.Unlock(); };
       },
       "Open database faileddatabase is locked"},
      // /opt full at start: the start's writes fail (said once), the daemon serves, and writes
      // work once there is room.
      {"OptFullAtStart",
       [](World& w) -> std::optional<std::function<void()>> {
         if (!w.OwnTmpfs("/opt")) return std::nullopt;
         w.Fill("/opt");
         return [&w] { w.Unfill("/opt"); };
       },
       "", "database writes fail: database or disk is full"},
  };
}

class ApplianceStartFaultsTest : public ::testing::TestWithParam<StartFault> {};

TEST_P(ApplianceStartFaultsTest, EndsClearlyOrRidesItOutAndWorksOnceRepaired) {
  const StartFault& f = GetParam();
  World w(0);
  // A first start lays out the database; the fault meets the second.
  ASSERT_EQ(w.Start(), "") << w.sb().Stdout() << w.sb().Stderr();
  ASSERT_EQ(w.sb().Stop(SIGTERM), 0);
  const int64_t rows = w.Rows();

  const auto repair = f.spoil(w);
  if (!repair) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const auto started = Steady::now();
  w.sb().Start();
  if (!f.exits_with.empty()) {
    const int code = w.sb().Wait(10s);
    const std::string all = w.sb().Stdout() + w.sb().Stderr();
    EXPECT_NE(code, 0) << all;
    EXPECT_NE(code, -1) << "still running\n" << all;
    EXPECT_NE(all.find(f.exits_with), std::string::npos) << all;
    Note(f.name + ": exit " + std::to_string(code) + " after " + Since(started) +
         " ms: " + LineWith(all, f.exits_with));
    (*repair)();
    ASSERT_EQ(w.Start(), "") << w.sb().Stdout() << w.sb().Stderr();
  } else {
    ASSERT_TRUE(WaitForHttp(w.sb().Port(), "/v1/ping", 10s)) << w.sb().Stdout();
    Note(f.name + ": serving after " + Since(started) +
         " ms: " + LineWith(w.sb().Stdout(), f.says));
    EXPECT_NE(w.sb().Stdout().find(f.says), std::string::npos);
    ASSERT_EQ(w.MakeToken(), "");
    EXPECT_EQ(w.Answers(), "");
    (*repair)();
  }
  EXPECT_EQ(w.Answers(), "");
  std::string last;
  const auto repaired = Steady::now();
  while ((last = StakeWrite(w)) != "" && Steady::now() - repaired < kRecoveryLimit) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(last, "") << "no write within " << kRecoveryLimit.count() << " ms of the repair";
  EXPECT_GE(w.Rows(), rows) << "rows were lost";
  EXPECT_EQ(w.sb().Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(StartFaults, ApplianceStartFaultsTest, ::testing::ValuesIn(StartFaults()),
                         DescribeStart);

}  // namespace
}  // namespace keelbox::testing
