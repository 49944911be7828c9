/*
 * Checks KillProcessByScriptName first against scripted listings and then against real processes.
 * In the scripted tests a FakeRunner answers ps with lines built by PsLine and records the kill
 * that follows, so the chosen target can be compared word for word. The last test starts real
 * programs through Spawned, lets a ProcessRunner do the work and then looks at who has died.
 * Spawned can reap its own children, but a grandchild can't be waited for, so Dead polls its state
 * in /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "appliance/service_ops.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

extern char** environ;

namespace keelbox::appliance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Exited;
using fakes::FakeRunner;
using fakes::LogCapture;
using fakes::Unscripted;

// "ps" lines for the scripted runner.
std::string PsLine(long pid, long pgid, const std::string& args) {
  return std::to_string(pid) + " " + std::to_string(pgid) + " " + args + "\n";
}

TEST(KillProcessByScriptNameTest, PicksTheProcessThatRunsTheScript) {
  // The first decoy has the form of a real match, so only its pid, this process's own, can rule it
  // out.
  const long self = ::getpid();
  const long own_group = ::getpgrp();
  const std::string name = "keelbox_install_vault.sh";
  // Lines that only mention the script, in front of the one that runs it.
  const std::string decoys =
      PsLine(self, own_group, "bash keelbox_install_vault.sh") +  // this process
      PsLine(40, 40, "grep keelbox_install_vault.sh") +
      PsLine(41, 41, "bash -c ps -ef | grep 'keelbox_install_vault.sh'") +
      PsLine(42, 42, "/bin/bash -ec cd /opt/keelbox_install && bash keelbox_install_vault.sh a b") +
      PsLine(43, 43, "vim /opt/keelbox_install/keelbox_install_vault.sh") +
      PsLine(44, 44, "keelbox-wrapper keelbox_install_vault.sh") +
      PsLine(45, 45, "bash /opt/keelbox_install/keelbox_install_vault.sh.bak");
  struct Case {
    const char* name;
    std::string ps;
    // Pid and group differ so that the argument shows which one was used: for process 51 in group
    // 50 the target is -50, the whole group. In the daemon's own group the plain pid 81 is
    // expected, because the negative group number would signal this process too.
    std::vector<std::string> want_kill;  // empty: nothing to kill
    const char* want_pid;
  } cases[] = {
      {"shell running the script",
       decoys + PsLine(51, 50, "bash keelbox_install_vault.sh a b true"),
       {"kill", "--", "-50"},
       "51"},
      {"shell with options and a path",
       decoys + PsLine(61, 60,
                       "/usr/bin/bash -x -o pipefail /opt/keelbox_install/"
                       "keelbox_install_vault.sh a b"),
       {"kill", "--", "-60"},
       "61"},
      {"script started directly",
       decoys + PsLine(71, 70, "./keelbox_install_vault.sh -u"),
       {"kill", "--", "-70"},
       "71"},
      {"in the daemon's own group",
       decoys + PsLine(81, own_group, "sh keelbox_install_vault.sh"),
       {"kill", "--", "81"},
       "81"},
      {"nothing runs it", decoys, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock clock;
    LogCapture log(clock);
    FakeRunner runner{Unscripted::kSucceeds};
    runner.Answer(
        [&](const core::Command& cmd) { return Exited(0, cmd.argv[0] == "ps" ? c.ps : ""); });
    auto st = KillProcessByScriptName(runner, clock, name);

    const auto calls = runner.calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ps", "-eww", "-o", "pid=,pgid=,args="}));
    EXPECT_EQ(calls[0].timeout, 5s);
    if (c.want_kill.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind, ErrorKind::kNotFound);
      EXPECT_EQ(st.error().message,
                "process with script name 'keelbox_install_vault.sh' not found");
      EXPECT_EQ(calls.size(), 1u);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().message;
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].argv, c.want_kill);
      EXPECT_TRUE(log.Has(
          "INFO", "Process with PID " + std::string(c.want_pid) + " killed successfully.\n"));
    }
  }
}

TEST(KillProcessByScriptNameTest, FailuresOfTheCommandsAreLoggedAndReturned) {
  struct Case {
    const char* name;
    // When the listing fails it still prints a line that matches reset.sh, so the error must come
    // from the exit status and not from an empty search.
    int ps_exit;
    int kill_exit;
    std::string want;
  } cases[] = {
      {"listing fails", 1, 0, "exit status 1"},
      {"kill fails", 0, 1, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock clock;
    LogCapture log(clock);
    FakeRunner runner{Unscripted::kSucceeds};
    runner.Answer([&](const core::Command& cmd) {
      if (cmd.argv[0] == "ps") return Exited(c.ps_exit, PsLine(9, 9, "bash reset.sh"));
      return Exited(c.kill_exit);
    });
    auto st = KillProcessByScriptName(runner, clock, "reset.sh");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_TRUE(log.Has("INFO", "KillProcessByScriptName err is " + c.want));
  }
}

// Real processes, each in a process group of its own.
class Spawned {
 public:
  // argv is taken by value because args keeps pointers into its strings, which must stay valid and
  // writable until posix_spawnp returns.
  explicit Spawned(std::vector<std::string> argv) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the child a new group numbered like its own pid. Without it the target would
    // share the test's group, where only the plain pid is signalled, and the script's background
    // sleep would outlive the kill.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &files, &attr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
  ~Spawned() {
    // A reaped pid may already belong to another process, so nothing is signalled then. Otherwise
    // the negative pid also ends whatever the child started in its group, and waitpid leaves no
    // zombie.
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The signal that ended it within `limit`, 0 while it still runs.
  int EndedBy(std::chrono::milliseconds limit) {
    // The check comes before the deadline test, so a limit of 0ms polls exactly once. A normal
    // exit gives -1. Once the child is reaped, a later call can't see it again and returns 0 after
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(ws) ? WTERMSIG(ws) : -1;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Gone, or a zombie waiting for its new parent.
bool Dead(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The name in parentheses can itself hold spaces or a ')', so the state is found from the last
    // one: in "123 (sleep) Z 1" that is index 10, and the state is at index 12.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(KillProcessByScriptNameTest, EndsTheScriptsProcessGroupAndSparesProcessesThatMentionIt) {
  const fakes::TempDir tmp("keelbox-kill");
  const std::string dir = tmp.path();
  // A name of this test run only, so that parallel runs never see each other's scripts.
  const std::string name = "keelbox_install_vault_" + std::to_string(::getpid()) + ".sh";
  const std::string script = dir + "/" + name;
  const std::string child_file = dir + "/child.pid";
  // A non-interactive bash keeps the background sleep in the script's own group. Its pid goes to
  // child.pid so that the test can tell whether the group kill reached it.
  std::ofstream(script) << "sleep 30 &\necho $! > '" << child_file << "'\nwait\n";

  // Started first, so that they come first in the listing.
  Spawned commented({"bash", "-c", "sleep 30; true # " + name});
  Spawned renamed({"bash", "-c", "exec -a 'keelbox-wrapper " + name + "' sleep 30"});
  Spawned reader({"tail", "-f", "/dev/null", script});
  Spawned target({"bash", script});

  pid_t child = 0;
  // The pid file may be absent or still empty at first; 500 tries of 10ms give the script about 5
  // seconds to write it.
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream in(child_file);
    if (!(in >> child)) {
      child = 0;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GT(child, 0);

  core::SystemClock clock;
  core::ProcessRunner runner(clock);
  LogCapture log(clock);
  auto st = KillProcessByScriptName(runner, clock, name);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_TRUE(log.Has(
      "INFO", "Process with PID " + std::to_string(target.pid()) + " killed successfully.\n"));

  // kill without a signal option sends SIGTERM. EndedBy also reaps the target, so it has left the
  // process table before the second search below.
  EXPECT_EQ(target.EndedBy(5000ms), SIGTERM);
  EXPECT_TRUE(Dead(child, 5000ms));
  EXPECT_EQ(commented.EndedBy(0ms), 0);
  EXPECT_EQ(renamed.EndedBy(0ms), 0);
  EXPECT_EQ(reader.EndedBy(0ms), 0);

  // Nothing runs the script any more.
  auto again = KillProcessByScriptName(runner, clock, name);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace keelbox::appliance
