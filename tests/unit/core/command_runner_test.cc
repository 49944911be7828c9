#include "core/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace keelbox::core {
namespace {

using namespace std::chrono_literals;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  SystemClock clock_;
  ProcessRunner runner_{clock_};
};

TEST_F(ProcessRunnerTest, RunsAnArgumentListAndCapturesOutput) {
  Command c;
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
  c.argv = {"/bin/bash", "-c", "cat; printf '%s' \"$KB_X\""};
  c.stdin_data = std::string(200000, 'x');
  c.extra_env = {"KB_X=yes"};
  auto r = runner_.Run(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, std::string(200000, 'x') + "yes");
}

TEST_F(ProcessRunnerTest, StartErrorsAreValues) {
  Command c;
  c.argv = {"keelbox-no-such-tool"};
  auto r = runner_.Run(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(r.error().message,
            "exec: \"keelbox-no-such-tool\": executable file not found in $PATH");
  EXPECT_FALSE(runner_.Run(Command{}).has_value());
}

TEST_F(ProcessRunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  auto pid_file = std::filesystem::temp_directory_path() /
                  ("kb-grandchild-" + std::to_string(::getpid()));
  // The grandchild keeps the output pipe open; the limit must still end the run and kill it.
  Command c = BashCommand("sleep 30 & echo $! > " + ShellQuote(pid_file.string()) + "; wait",
                          200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runner_.Run(c);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->Describe(), "signal: killed");
  EXPECT_LT(took, 5s);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  std::filesystem::remove(pid_file);
  ASSERT_GT(grandchild, 0);
  // Killed means gone or a zombie waiting for whoever adopted it to reap it.
  auto ended = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state)) return true;
    return state == "Z" || state == "X";
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ended(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcessRunnerTest, TimeLimitIsScaledByTheClock) {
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
    auto r = runner.Run(BashCommand("printf '%s' " + ShellQuote(v)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, v);
  }
}

}  // namespace
}  // namespace keelbox::core
