/*
 * Runs real child processes through ProcessRunner and checks what they receive and what comes
 * back. Run gives an error when a command can't be started; a non-zero exit or a passed time limit
 * is still a result, to be read through Ok, exit_code, timed_out and Describe. A child gets the
 * input and variables named in its Command, the daemon's environment without its secrets, and no
 * descriptor beyond the three standard ones. The tests need bash, common tools such as env and ls,
 * and a Linux /proc.
 */
#include "core/command_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/temp_dir.h"

namespace keelbox::core {
namespace {

using namespace std::chrono_literals;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  SystemClock clock_;
  // The runner is built from clock_, so clock_ must come first.
  ProcessRunner runner_{clock_};
};

TEST_F(ProcessRunnerTest, RunsAnArgumentListAndCapturesOutput) {
  Command c;
  // No shell is involved, so the quote, the semicolon and the $(...) reach printf as plain
  // characters and are printed, not run.
  c.argv = {"printf", "%s|%s", "a b", "it's; $(rm -rf /)"};
  auto r = runner_.Run(c);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(r->out, "a b|it's; $(rm -rf /)");
}

TEST_F(ProcessRunnerTest, CombinedOrSeparateOutput) {
  Command c = BashCommand("echo out; echo err >&2; exit 3");
  auto combined = runner_.Run(c);
  ASSERT_TRUE(combined.has_value());
  // Exit code 3 is not an error of Run: the result has a value and the caller must look at the
  // code.
  EXPECT_EQ(combined->exit_code, 3);
  EXPECT_EQ(combined->out, "out\nerr\n");
  EXPECT_EQ(combined->Describe(), "exit status 3");

  c.output = Command::Output::kSeparate;
  auto separate = runner_.Run(c);
  ASSERT_TRUE(separate.has_value());
  EXPECT_EQ(separate->out, "out\n");
  EXPECT_EQ(separate->err, "err\n");
}

TEST_F(ProcessRunnerTest, FeedsStandardInputAndEnvironment) {
  Command c;
  // cat ends only at the end of its input, so the "yes" also proves that the runner closes the
  // pipe after the last byte.
  c.argv = {"/bin/bash", "-c", "cat; printf '%s' \"$KB_X\""};
  // This is more than a Linux pipe holds by default (64 KiB), and cat sends it back while still
  // reading. The runner has to write and read at the same time, or both sides would block.
  c.stdin_data = std::string(200000, 'x');
  c.extra_env = {"KB_X=yes"};
  auto r = runner_.Run(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, std::string(200000, 'x') + "yes");
}

TEST_F(ProcessRunnerTest, ChildrenGetTheEnvironmentWithoutTheSecrets) {
  // The daemon's own secret settings, and the variables a child needs.
  const std::vector<std::pair<std::string, std::string>> daemon_env = {
      {"KEELBOX_LOCAL_TOKEN_KEY", "local-key-value"},
      {"KEELBOX_USER_TOKEN_KEY", "user-key-value"},
      {"KEELBOX_PLATFORM_SIGN_TOKEN", "platform-token-value"},
      {"KEELBOX_POOL_SIGN_TOKEN", "pool-token-value"},
      {"KEELBOX_WIFI_KEY", "wifi-key-value"},
      {"KEELBOX_ADMIN_TOKEN_PREFIX", "admin-prefix-value"},
      {"KEELBOX_STUB_LOG", "/tmp/stub.log"},
      {"KEELBOX_TIME_SCALE", "0.01"},
  };
  // The test process plays the daemon here, so its own environment is what the children would
  // inherit.
  for (const auto& [name, value] : daemon_env) ::setenv(name.c_str(), value.c_str(), 1);
  Command c;
  c.argv = {"env"};
  c.extra_env = {"KEELBOX_INSTALL_SECRET_KEY=handed-over", "KEELBOX_TIME_SCALE=1"};
  auto r = runner_.Run(c);
  // The variables are removed before the first assertion, so a failure can't leave them behind for
  // later tests.
  for (const auto& [name, value] : daemon_env) ::unsetenv(name.c_str());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The leading newline lets a search for "\nNAME=" also match the first line, and keeps it from
  // matching the end of a longer name.
  const std::string env = "\n" + r->out;

  for (const auto& [name, value] : daemon_env) {
    if (name.find("KEY") != std::string::npos || name.find("TOKEN") != std::string::npos) {
      // The search is for the value, not the name, so a secret passed on under another name is
      // caught too.
      EXPECT_EQ(env.find(value), std::string::npos) << name;
    }
  }
  EXPECT_NE(env.find("\nKEELBOX_STUB_LOG=/tmp/stub.log\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos);
  // A variable given to the one command passes, and replaces the daemon's of the same name.
  EXPECT_NE(env.find("\nKEELBOX_INSTALL_SECRET_KEY=handed-over\n"), std::string::npos);
  EXPECT_NE(env.find("\nKEELBOX_TIME_SCALE=1\n"), std::string::npos);
  // The daemon's value must be gone as well: with both entries in the environment, which one a
  // child sees would be up to the child.
  EXPECT_EQ(env.find("KEELBOX_TIME_SCALE=0.01"), std::string::npos);
}

TEST(IsSecretEnvNameTest, KeysTokensSecretsAndPasswordsOfTheDaemon) {
  for (const char* name :
       {"KEELBOX_LOCAL_TOKEN_KEY", "KEELBOX_USER_TOKEN_KEY", "KEELBOX_PLATFORM_SIGN_TOKEN",
        "KEELBOX_POOL_SIGN_TOKEN", "KEELBOX_WIFI_KEY", "KEELBOX_ADMIN_TOKEN_PREFIX",
        "KEELBOX_TEST_MYSQL_PASSWORD", "KEELBOX_S3_SECRET"}) {
    EXPECT_TRUE(IsSecretEnvName(name)) << name;
  }
  // Both parts are needed, the KEELBOX_ prefix and a secret word. API_KEY has no prefix, and
  // KEELBOX_MAC_PREFIX has no such word, unlike KEELBOX_ADMIN_TOKEN_PREFIX above.
  for (const char* name : {"PATH", "HOME", "KEELBOX_STUB_LOG", "KEELBOX_STUB_DIR", "KEELBOX_ROOT",
                           "KEELBOX_TIME_SCALE", "KEELBOX_MAC_PREFIX", "API_KEY", "KEELBOX"}) {
    EXPECT_FALSE(IsSecretEnvName(name)) << name;
  }
}

// A command gets the daemon's standard streams' replacements and nothing else: not a file or a
// listening socket the daemon holds, whether or not it was opened close-on-exec. A child that
// outlives the daemon would otherwise keep its port.
TEST_F(ProcessRunnerTest, ChildrenGetOnlyTheirStandardStreams) {
  const fakes::TempDir dir("kb-fds");
  const auto held = dir / "held-by-the-daemon";
  const int file = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);  // without O_CLOEXEC
  ASSERT_GE(file, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // without SOCK_CLOEXEC
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // A descriptor above a gap, as a long-running daemon has them.
  const int high = ::fcntl(file, F_DUPFD, 200);
  // F_DUPFD takes the lowest free number from 200 up. Closing descriptors only up to the first
  // unused number would miss this one.
  ASSERT_GE(high, 200);

  // Every open descriptor of "ls" but the one it reads the listing through.
  Command c;
  // /proc/self is the process that reads it, so this lists the descriptors of ls itself.
  c.argv = {"ls", "-l", "/proc/self/fd/"};
  auto r = runner_.Run(c);
  ::close(file);
  ::close(listener);
  ::close(high);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->Ok()) << r->out;
  std::set<std::string> fds;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    const std::string target = line.substr(arrow + 4);
    const size_t name_end = arrow;
    // The descriptor number is the word just before the arrow. In a line ending "12:00 1 ->
    // pipe:[77]" the last space before the arrow comes right before 1, so the name is "1".
    const size_t name_start = line.rfind(' ', name_end - 1) + 1;
    const std::string fd = line.substr(name_start, name_end - name_start);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // the listing's own
    fds.insert(fd);
    EXPECT_EQ(target.find("held-by-the-daemon"), std::string::npos) << line;
    EXPECT_EQ(target.find("socket:"), std::string::npos) << line;
  }
  // The set must match exactly, so a missing standard stream fails the test just as an extra
  // descriptor does.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << r->out;
}

// Closing every descriptor of the child does not cost the report of a failed start.
TEST_F(ProcessRunnerTest, AStartFailureIsStillReportedWithManyDescriptorsOpen) {
  std::vector<int> open_fds;
  // New descriptors get the lowest free number, so whatever the runner opens next lies above these
  // 64.
  for (int i = 0; i < 64; ++i) open_fds.push_back(::open("/dev/null", O_RDONLY));
  Command c;
  c.argv = {"keelbox-no-such-tool"};
  auto r = runner_.Run(c);
  for (int fd : open_fds) ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
}

TEST_F(ProcessRunnerTest, StartErrorsAreValues) {
  Command c;
  c.argv = {"keelbox-no-such-tool"};
  auto r = runner_.Run(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(r.error().message,
            "exec: \"keelbox-no-such-tool\": executable file not found in $PATH");
  // An empty argument list has no program to start and is returned as an error too.
  EXPECT_FALSE(runner_.Run(Command{}).has_value());
}

TEST_F(ProcessRunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  const fakes::TempDir dir("kb-grandchild");
  const auto pid_file = dir / "pid";
  // The grandchild keeps the output pipe open; the limit must still end the run and kill it.
  Command c = BashCommand("sleep 30 & echo $! > " + ShellQuote(pid_file.string()) + "; wait",
                          200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runner_.Run(c);
  auto took = std::chrono::steady_clock::now() - start;
  // Running out of time is a result with timed_out set, not an error of Run.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->Describe(), "signal: killed");
  // Far above the 200 ms limit and far below the 30 s sleep, so a slow machine passes but waiting
  // for the grandchild doesn't.
  EXPECT_LT(took, 5s);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // 0 means the pid file was missing or empty, and the check below would then say nothing about
  // the grandchild.
  ASSERT_GT(grandchild, 0);
  // Killed means gone or a zombie waiting for whoever adopted it to reap it.
  auto ended = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    // No readable stat file means the process is gone. Otherwise the third word is its state, and
    // splitting at spaces works because the name, (sleep), has none.
    if (!(stat >> pid_text >> comm >> state)) return true;
    return state == "Z" || state == "X";
  };
  bool gone = false;
  // The kill may take effect a little after Run returns, so the test looks up to 100 times, 10 ms
  // apart, for about a second in all.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ended(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcessRunnerTest, TimeLimitIsScaledByTheClock) {
  // At scale 0.01 the 100 s limit becomes 1 s. Unscaled, the sleep would end by itself after 30 s,
  // without a timeout and past the 10 s bound.
  SystemClock fast(0.01);
  ProcessRunner runner(fast);
  auto start = std::chrono::steady_clock::now();
  auto r = runner.Run(BashCommand("sleep 30", 100s));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ShellQuoteTest, KeepsEveryValueOneWord) {
  SystemClock clock;
  ProcessRunner runner(clock);
  const char* values[] = {"plain", "it's", "a b", "$(touch /tmp/x)", "`id`", "\"q\"; ls", "",
                          "line\nbreak", "'; rm -rf / #"};
  for (const char* v : values) {
    // The quoted value goes through a real bash and printf '%s' prints it as it is, so anything
    // bash expanded, split or ran would change the output.
    auto r = runner.Run(BashCommand("printf '%s' " + ShellQuote(v)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, v);
  }
}

}  // namespace
}  // namespace keelbox::core
