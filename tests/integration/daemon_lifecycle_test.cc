#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

namespace fs = std::filesystem;

// Runs statements on the sandbox database behind the daemon's back.
std::string Sql(Sandbox& sb, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(sb.Path("/opt/keelbox/data/keelbox.db").c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* ctx, int n, char** values, char**) {
        auto* s = static_cast<std::string*>(ctx);
        for (int i = 0; i < n; ++i) {
          if (i > 0) *s += "|";
          *s += values[i] ? values[i] : "NULL";
        }
        *s += "\n";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(DaemonLifecycleTest, AnswersPingAndStopsGracefullyOnSigterm) {
  Sandbox sb;
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();
  std::string answer = HttpExchange(sb.Port(), "GET", "/v1/ping");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(HttpBody(answer), R"({"code":200,"message":"Response success","result":"pong success"})");
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
  std::string out = sb.Stdout();
  size_t received = out.find("Received signal: terminated. Initiating graceful shutdown...");
  size_t stopped = out.find("Keelbox stopped gracefully.");
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(received, stopped);
}

TEST(DaemonLifecycleTest, BusyPortEndsThroughTheShutdownRoutine) {
  Sandbox sb;
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(sb.Port()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  sb.Start();
  EXPECT_EQ(sb.Wait(), 0) << sb.Stdout();
  ::close(fd);
  std::string out = sb.Stdout();
  size_t failed = out.find("server running failed :");
  size_t received = out.find("Received signal: terminated. Initiating graceful shutdown...");
  ASSERT_NE(failed, std::string::npos) << out;
  ASSERT_NE(received, std::string::npos) << out;
  EXPECT_LT(failed, received);
  EXPECT_NE(out.find("Keelbox stopped gracefully."), std::string::npos);
}

TEST(DaemonLifecycleTest, WorkLeftByAKilledRunIsFailedAtTheNextStart) {
  Sandbox sb;
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stderr();
  // A deployment under way: the row is initializing, its task in process, and the installer
  // script is running in its own process group.
  Sql(sb,
      "UPDATE service SET svc_state='initializing';"
      "INSERT INTO task (created_at, updated_at, task_type, status, result, task_obj) VALUES "
      "('2026-01-01 00:00:00', '2026-01-01 00:00:00', 'deploy', 'process', '', 'svc');");
  fs::path script = sb.Path("/opt/keelbox_install/keelbox_install_vault.sh");
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "sleep 300\n";
  pid_t installer = ::fork();
  if (installer == 0) {
    ::setsid();
    ::execlp("bash", "bash", script.c_str(), nullptr);
    ::_exit(127);
  }
  EXPECT_EQ(sb.Stop(SIGKILL), 128 + SIGKILL);

  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stderr();
  EXPECT_EQ(Sql(sb, "SELECT svc_state FROM service"), "failed\n");
  EXPECT_EQ(Sql(sb, "SELECT status, result FROM task WHERE task_obj='svc'"), "finish|\n");
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(installer, &status, WNOHANG) == installer;
    if (!ended) ::usleep(10000);
  }
  EXPECT_TRUE(ended) << "the installer script was not stopped";
  if (!ended) ::kill(-installer, SIGKILL);
  EXPECT_EQ(sb.Stop(SIGINT), 0);
}

// The descriptors a process holds, as "fd -> target" lines.
std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A program the daemon starts may outlive it (an installer script, a service started with
// nohup). It holds none of the daemon's descriptors: with the listening socket it would keep the
// port from the daemon's next start for as long as it runs.
TEST(DaemonLifecycleTest, AProgramThatOutlivesAKilledDaemonDoesNotKeepItsPort) {
  Sandbox sb;
  // "uptime" (run for GET /v1/device) leaves a detached program behind, as "nohup ... &" does.
  const fs::path tool = sb.Path("/bin/uptime");
  const fs::path pids = sb.Path("/outliving.pids");
  fs::remove(tool);
  std::ofstream(tool) << "#!/bin/bash\n"
                      << "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
                      << "echo $! >>'" << pids.string() << "'\n"
                      << "echo '2026-01-01 00:00:00'\n";
  fs::permissions(tool, fs::perms::owner_all);
  // Ended first, then the request is waited for: the answer to a request whose connection a
  // leaked descriptor keeps open only ends with the program.
  auto outliving = [&pids] {
    std::vector<pid_t> out;
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  };
  std::thread request;
  struct Cleanup {
    std::function<std::vector<pid_t>()> programs;
    std::thread& request;
    ~Cleanup() {
      for (pid_t pid : programs()) ::kill(pid, SIGKILL);
      if (request.joinable()) request.join();
    }
  } cleanup{outliving, request};

  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();
  request = std::thread([&sb] { HttpExchange(sb.Port(), "GET", "/v1/device"); });
  for (int i = 0; i < 500 && outliving().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(outliving().empty()) << "uptime was not run";
  const pid_t program = outliving().front();
  // The pid is known as soon as bash has forked; its descriptors are the program's once it runs
  // "sleep" (the redirections are applied by then).
  const std::string comm = "/proc/" + std::to_string(program) + "/comm";
  for (int i = 0; i < 500 && ReadFile(comm) != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDescriptors(program), (std::vector<std::string>{
                                          "0 -> /dev/null",
                                          "1 -> /dev/null",
                                          "2 -> /dev/null",
                                      }));

  EXPECT_EQ(sb.Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(::kill(program, 0), 0) << "the program ended with the daemon";
  sb.Start();
  EXPECT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();
  EXPECT_EQ(sb.Stdout().find("address already in use"), std::string::npos) << sb.Stdout();
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace keelbox::testing
