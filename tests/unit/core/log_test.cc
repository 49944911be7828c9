/*
 * Drives the logging module from the outside: records go in through the free logging functions,
 * and the resulting text is read back from files, from in-memory capture writers or from a real
 * descriptor. The LogTest fixture fixes the time zone and the clock, so whole lines can be
 * compared literally. A typical test builds or installs a logger, logs, calls Flush before it
 * reads a file, and leaves TearDown to take the logger out. The plain tests near the end feed
 * strings straight to the escaping, caller and excerpt helpers, with no logger involved.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log_writer.h"
#include "fakes/capture_writer.h"
#include "fakes/temp_dir.h"

namespace keelbox::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends without a newline, so whatever the console prints next follows on the same line. The
// expected console texts below therefore join it directly to the first record or message.
constexpr std::string_view kStart = "Start initializing the logging module";

using fakes::CaptureWriter;

class FailingWriter final : public core::Writer {
 public:
  // Fails on each call, which lets a test reach the logger's handling of a write error without a
  // full disk.
  Status Write(std::string_view) override { return Fail(ErrorKind::kIo, "disk full"); }
};

std::string ReadFile(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // text comparison.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  // The newline that ends the text adds no empty element: "a\nb\n" gives two lines. An
  // unterminated tail would still count as a line.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Caller field of a record logged from `line` of this file.
std::string Here(int line) { return "core/log_test.cc:" + std::to_string(line); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // unset variable is kept apart from an empty one, so TearDown can restore either state.
    old_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The tests keep out_ and err_ themselves, and so can read what the logger printed through
    // console_.
    console_.out = out_;
    console_.err = err_;
  }
  void TearDown() override {
    // The installed logger was built with clock_, a member of this fixture, so it is taken out
    // before the members are destroyed.
    Install(nullptr);
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Reads through the link keelbox.log, which leads to the file of the current day.
  std::string LogFile() const { return ReadFile(dir_ / "logs" / "keelbox.log"); }

  std::optional<std::string> old_tz_;
  fakes::TempDir dir_{"keelbox-log"};
  // 2024-03-05 07:08:09 UTC. Time stands still unless a test calls Set or Advance, so records
  // logged one after another carry the same stamp.
  core::ManualClock clock_{core::Clock::SystemTime(
      std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2024), std::chrono::March,
                                                        std::chrono::day(5)))
          .time_since_epoch() +
      7h + 8min + 9s)};
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> err_ = std::make_shared<CaptureWriter>();
  Console console_;
};

TEST_F(LogTest, SetUpWritesEachRecordOnceToTheFileAndOnceToTheConsole) {
  const SetUpResult r = log::SetUp((dir_ / "logs").string(), clock_, console_);
  ASSERT_TRUE(r.ok()) << r.error.message;
  // The logging call must stay on the very next line: anything put between the two shifts the real
  // caller line away from the expected one. The same holds wherever __LINE__ + 1 is used below.
  const int info_line = __LINE__ + 1;
  Infof("disk %s has %d parts", "sda", 2);
  const int warn_line = __LINE__ + 1;
  Warnf("space low: %.2f GB", 1.5);
  Flush();

  // The file gets tab-separated text: time, level, caller, message. The console gets the same
  // records as one JSON object per line.
  EXPECT_EQ(LogFile(), "2024-03-05 07:08:09\tINFO\t" + Here(info_line) +
                           "\tdisk sda has 2 parts\n"
                           "2024-03-05 07:08:09\tWARN\t" +
                           Here(warn_line) + "\tspace low: 1.50 GB\n");
  EXPECT_EQ(out_->text(), std::string(kStart) +
                              R"({"level":"INFO","ts":"2024-03-05 07:08:09","file":")" +
                              Here(info_line) +
                              R"(","msg":"disk sda has 2 parts"})"
                              "\n"
                              R"({"level":"WARN","ts":"2024-03-05 07:08:09","file":")" +
                              Here(warn_line) +
                              R"(","msg":"space low: 1.50 GB"})"
                              "\n");
  EXPECT_EQ(err_->text(), "");
}

TEST_F(LogTest, LowAndHighWritersSplitTheLevels) {
  const std::string low = (dir_ / "low.log").string();
  const std::string high = (dir_ / "high.log").string();
  // The first path takes the levels below WARN and the second takes WARN and above, while the
  // console receives all four records.
  auto logger = InitLogger(low, high, Level::kDebug, clock_, console_);
  ASSERT_TRUE(logger.has_value()) << logger.error().message;
  Install(*logger);
  Debug("d");
  Info("i");
  Warn("w");
  Error("e");
  Flush();

  const auto levels = [](const std::string& text) {
    std::string seen;
    for (const std::string& line : Lines(text)) {
      // The time stamp is 19 characters and a tab follows, so the level starts at offset 20 and
      // runs to the next tab.
      seen += line.substr(20, line.find('\t', 20) - 20) + " ";
    }
    return seen;
  };
  EXPECT_EQ(levels(ReadFile(low)), "DEBUG INFO ");
  EXPECT_EQ(levels(ReadFile(high)), "WARN ERROR ");
  EXPECT_EQ(Lines(out_->text()).size(), 4u);
}

TEST_F(LogTest, FieldsFollowTheMessageInBothEncodings) {
  ASSERT_TRUE(log::SetUp((dir_ / "logs").string(), clock_, console_).ok());
  const std::string bucket = "mybucket";
  // The call below spans several lines, and the caller is expected to be its first one.
  const int line = __LINE__ + 1;
  Infow("quota set", {{"bucket", bucket},
                      {"bytes", int64_t{1} << 40},
                      {"ratio", 0.25},
                      {"hard", true},
                      {"err", ::keelbox::Error("said \"no\"")}});
  Flush();

  // Both encodings share this field text. The text log wraps it in braces after a tab, and JSON
  // splices it into the record's own object. The byte count is 2 to the power 40, written out in
  // full as an integer.
  const std::string fields =
      R"("bucket":"mybucket","bytes":1099511627776,"ratio":0.25,"hard":true,"err":"said \"no\"")";
  EXPECT_EQ(LogFile(),
            "2024-03-05 07:08:09\tINFO\t" + Here(line) + "\tquota set\t{" + fields + "}\n");
  EXPECT_EQ(out_->text(), std::string(kStart) +
                              R"({"level":"INFO","ts":"2024-03-05 07:08:09","file":")" +
                              Here(line) + R"(","msg":"quota set",)" + fields + "}\n");
}

TEST_F(LogTest, ValuesAreJoinedAndCallerIsTheLoggingLine) {
  Install(MakeConsoleLogger(clock_, console_));
  // Qualified because a plain Error in this namespace names the logging function, not the error
  // type.
  const ::keelbox::Error err("timeout");
  const int line = __LINE__ + 1;
  Error("Version:", "1.4.2", " retries ", 3, 4, " last: ", err);
  // Of all the joins, only the one between the numbers 3 and 4 gains a space; next to a string
  // nothing is inserted, so "Version:" and "1.4.2" touch. The console text is checked without a
  // Flush, so the record must have arrived by the time Error returns.
  EXPECT_EQ(out_->text(), R"({"level":"ERROR","ts":"2024-03-05 07:08:09","file":")" + Here(line) +
                              R"(","msg":"Version:1.4.2 retries 3 4 last: timeout"})"
                              "\n");
}

TEST_F(LogTest, RestartOnTheSameDayAppendsToTheDaysFile) {
  const std::string logs = (dir_ / "logs").string();
  ASSERT_TRUE(log::SetUp(logs, clock_, console_).ok());
  Info("first start");
  // Moves 07:08:09 to 09:08:09, still the same UTC day, so the second SetUp must continue the
  // existing file rather than truncate it.
  clock_.Advance(2h);
  ASSERT_TRUE(log::SetUp(logs, clock_, console_).ok());
  Info("second start");
  Flush();
  // The stamp is the UTC midnight that began the day: 2024-03-05, hour 00.
  const auto lines = Lines(ReadFile(dir_ / "logs" / "keelbox.log.2024030500"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("\tfirst start"));
  EXPECT_TRUE(lines[1].starts_with("2024-03-05 09:08:09\tINFO\t"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "logs" / "keelbox.log"));
}

TEST_F(LogTest, DirectoryThatCannotBeMadeLeavesConsoleLogging) {
  // A plain file stands where a parent directory is needed. Creating "logs" below it fails for any
  // user, root included, which a permission bit would not ensure.
  std::ofstream(dir_ / "plain") << "";
  const SetUpResult r = log::SetUp((dir_ / "plain" / "logs").string(), clock_, console_);
  EXPECT_EQ(r.outcome, SetUpOutcome::kConsoleOnly);
  EXPECT_FALSE(r.error.message.empty());
  const std::string printed = out_->text();
  EXPECT_TRUE(printed.starts_with(std::string(kStart) + "init log failed :")) << printed;
  EXPECT_TRUE(printed.ends_with("\n"));

  Info("still logging");
  Flush();
  // Logging has to keep working on the console after the failed set-up.
  EXPECT_TRUE(out_->text().ends_with(R"("msg":"still logging"})"
                                     "\n"))
      << out_->text();
}

TEST_F(LogTest, UnopenableLogFileIsReportedAndSetUpGoesOn) {
  fs::create_directories(dir_ / "logs" / "keelbox.log");  // a directory where the link goes
  const SetUpResult r = log::SetUp((dir_ / "logs").string(), clock_, console_);
  EXPECT_TRUE(r.ok());
  // The obstacle is reported on the console right after the start text, yet the result above still
  // counts as success.
  EXPECT_TRUE(out_->text().starts_with(std::string(kStart) + "Failed to open log file :"))
      << out_->text();
  Info("kept");
  Flush();
  // Read by its dated name, because the usual link name is occupied by the directory.
  EXPECT_TRUE(ReadFile(dir_ / "logs" / "keelbox.log.2024030500").ends_with("\tkept\n"));
}

TEST_F(LogTest, MissingDirectoryIsCreatedWithParents) {
  const fs::path logs = dir_ / "a" / "b" / "logs";
  ASSERT_TRUE(log::SetUp(logs.string(), clock_, console_).ok());
  EXPECT_TRUE(fs::is_directory(logs));
  // exists follows links, so both the link and the dated file behind it must be there once SetUp
  // returns.
  EXPECT_TRUE(fs::exists(logs / "keelbox.log"));
}

TEST_F(LogTest, FailedWriteIsReportedOnTheErrorStreamOnly) {
  std::vector<Output> outputs;
  // The failing output is placed first, so the test also shows that its error does not keep the
  // record from the output after it.
  outputs.push_back(
      {Level::kDebug, Level::kError, Encoding::kText, std::make_shared<FailingWriter>()});
  outputs.push_back({Level::kDebug, Level::kError, Encoding::kJson, out_});
  Install(std::make_shared<Logger>(std::move(outputs), clock_, err_));
  Warnf("n=%d", 1);
  // The report carries the clock's time and the writer's message, and it goes to the error stream
  // given to the Logger, not to out_.
  EXPECT_EQ(err_->text(), "2024-03-05 07:08:09 write error: disk full\n");
  EXPECT_TRUE(out_->text().ends_with(R"("msg":"n=1"})"
                                     "\n"));
}

TEST_F(LogTest, ConcurrentRecordsStayWholeLines) {
  // The console is a real descriptor here, so both file writers and the console writer are
  // exercised with their own locking.
  const fs::path console_file = dir_ / "console.out";
  const int fd = ::open(console_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  console_.out = std::make_shared<core::FdWriter>(fd);
  const std::string path = (dir_ / "keelbox.log").string();
  // Both paths are the same, so INFO and WARN records from all the threads end up in one file.
  auto logger = InitLogger(path, path, Level::kDebug, clock_, console_);
  ASSERT_TRUE(logger.has_value()) << logger.error().message;
  Install(*logger);

  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  const std::string padding(3000, 'x');  // lines longer than a pipe buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. padding may be shared by
    // reference, since it is never modified and outlives the joins below.
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kRecords; ++i) {
        // Alternates level and call style, so formatted INFO lines and WARN lines with fields
        // compete for the same file.
        if (i % 2 == 0) {
          Infof("worker %d record %d %s", t, i, padding);
        } else {
          Warnw("worker record", {{"worker", t}, {"record", i}, {"pad", padding}});
        }
      }
    });
  }
  // Joined before Flush, so no record can still be on its way when the files are read.
  for (auto& th : threads) th.join();
  Flush();
  ::close(fd);

  // Groups 2 and 3 hold worker and record of an INFO line, groups 4 and 5 those of a WARN line. A
  // torn or mixed line matches neither branch.
  const std::regex text_line(
      "2024-03-05 07:08:09\t(INFO\tcore/log_test\\.cc:\\d+\tworker (\\d) record (\\d+) x{3000}|"
      "WARN\tcore/log_test\\.cc:\\d+\tworker record\t"
      "\\{\"worker\":(\\d),\"record\":(\\d+),\"pad\":\"x{3000}\"\\})");
  std::set<std::string> seen;
  std::vector<int> last(kThreads, -1);  // each worker's records come in the order logged
  for (const std::string& line : Lines(ReadFile(path))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, text_line)) << line.substr(0, 120);
    const int worker = std::stoi(m[2].matched ? m[2].str() : m[4].str());
    const int record = std::stoi(m[2].matched ? m[3].str() : m[5].str());
    // Each worker's records must count up by one from 0, starting from the -1 in last. A lost,
    // repeated or swapped record breaks the chain.
    EXPECT_EQ(record, last[worker] + 1) << "worker " << worker;
    last[worker] = record;
    seen.insert(std::to_string(worker) + "/" + std::to_string(record));
  }
  // 4 workers times 200 records make 800 distinct pairs. This catches records missing at a
  // worker's end, which the check of consecutive numbers cannot see.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));

  // The raw strings use the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::regex json_line(
      R"re(\{"level":"(INFO|WARN)","ts":"2024-03-05 07:08:09","file":"core/log_test\.cc:\d+",)re"
      R"re("msg":"(worker \d record \d+ x{3000}|worker record)"(,"worker":\d,"record":\d+,)re"
      R"re("pad":"x{3000}")?\})re");
  const auto console_lines = Lines(ReadFile(console_file));
  EXPECT_EQ(console_lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string& line : console_lines) {
    ASSERT_TRUE(std::regex_match(line, json_line)) << line.substr(0, 120);
  }
}

TEST_F(LogTest, RecordsOfOneBatchLandInTheFilesOfTheirTimes) {
  ASSERT_TRUE(log::SetUp((dir_ / "logs").string(), clock_, console_).ok());
  // One second before midnight UTC, so the Advance below lands exactly on the first instant of
  // March 6th.
  clock_.Set(core::Clock::SystemTime(
      std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2024), std::chrono::March,
                                                        std::chrono::day(5)))
          .time_since_epoch() +
      23h + 59min + 59s));
  Info("last of the day");
  clock_.Advance(1s);
  Info("first of the next");
  // Nothing is flushed between the two records, so each must be filed by the time it was logged
  // and not by the clock's time at this point.
  Flush();
  EXPECT_TRUE(ReadFile(dir_ / "logs" / "keelbox.log.2024030500").ends_with("\tlast of the day\n"));
  EXPECT_TRUE(
      ReadFile(dir_ / "logs" / "keelbox.log.2024030600").ends_with("\tfirst of the next\n"));
}

TEST_F(LogTest, NoValueCanForgeALineOfTheTextLog) {
  ASSERT_TRUE(log::SetUp((dir_ / "logs").string(), clock_, console_).ok());
  // The value contains a newline followed by a complete, well-formed record, which would read as a
  // second entry if it were written raw.
  const std::string forged = "dev-1\n2024-03-05 07:08:09\tERROR\tcore/x.cc:1\tdisk failed";
  Infof("claims is %s", forged);
  Flush();
  const auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 1u) << LogFile();
  EXPECT_TRUE(lines[0].ends_with(
      "\tclaims is dev-1\\n2024-03-05 07:08:09\\tERROR\\tcore/x.cc:1\\tdisk failed"))
      << lines[0];
}

TEST(TextEscapeTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text, \"quoted\" and \\", "plain text, \"quoted\" and \\"},
      {"two\nlines\r\ttab", "two\\nlines\\r\\ttab"},
      {std::string_view("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9 \xe4\xb8\x96", "caf\xc3\xa9 \xe4\xb8\x96"},
      {"c1 \xc2\x85 \xc2\x9b end", "c1 \\u0085 \\u009b end"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
      {"bad \xff byte", "bad \\xff byte"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTextEscaped(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// What a child process that logged and then ended with `how` left in its log file.
std::string LogLeftBy(const fs::path& dir, const std::function<void()>& how) {
  // The child must never return into the test runner, so each of its paths ends the process:
  // through `how`, or through _exit, which skips exit handlers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the children that die on purpose from leaving core files.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    core::SystemClock clock;
    Console quiet{std::make_shared<CaptureWriter>(), std::make_shared<CaptureWriter>()};
    if (!log::SetUp(dir.string(), clock, quiet).ok()) ::_exit(3);
    // No Flush follows, so what reaches the file depends on how the process ends.
    for (int i = 0; i < 2000; ++i) Infof("record %d", i);
    how();
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after the child has been reaped. A child that failed to set up logging shows up as
  // missing lines in the caller's count.
  return ReadFile(dir / "keelbox.log");
}

TEST_F(LogTest, AFatalSignalOrExitWritesEveryLineLoggedBefore) {
  struct Case {
    std::string name;
    std::function<void()> how;
  };
  const Case cases[] = {
      {"abort", [] { std::abort(); }},
      {"segfault", [] { ::raise(SIGSEGV); }},
      {"exit", [] { std::exit(0); }},
  };
  for (const Case& c : cases) {
    // Each case logs into its own directory, so the lines of one child cannot make up for those
    // lost by another.
    const std::string text = LogLeftBy(dir_ / c.name, c.how);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2000u) << c.name;
    EXPECT_TRUE(lines.back().ends_with("\trecord 1999")) << c.name;
  }
}

TEST(JsonStringTest, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines\r\ttab", R"("two\nlines\r\ttab")"},
      {std::string_view("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"caf\xc3\xa9 \xe4\xb8\x96", "\"caf\xc3\xa9 \xe4\xb8\x96\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
      {"</script>", R"("</script>")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CallerTest, LastDirectoryFileAndLine) {
  struct Case {
    const char* file;
    std::string_view want;
  };
  // Everything before the second slash from the end is dropped. "/main.cc" has a single slash and
  // so stays whole.
  const Case cases[] = {
      {"/work/main/src/core/config.cc", "core/config.cc:42"},
      {"src/db/db.cc", "db/db.cc:42"},
      {"main.cc", "main.cc:42"},
      {"/main.cc", "/main.cc:42"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallerOf(c.file, 42), c.want);
}

// Outside payloads are shown in the log up to a KiB, with their whole length, and never cut
// inside a character.
TEST(ExcerptTest, CutsLongPayloads) {
  EXPECT_EQ(Excerpt("short"), "short");
  // Exactly 1024 bytes is still within the limit, so no length note is added.
  EXPECT_EQ(Excerpt(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(Excerpt(std::string(20 << 20, 'a')), std::string(1024, 'a') + "... (20971520 bytes)");
  // "é" is two bytes: one that would straddle the cut is left out whole.
  const std::string text = std::string(1023, 'a') + "\xc3\xa9" + "tail";
  // The whole text is 1023 + 2 + 4 = 1029 bytes. A cut at 1024 would split the two-byte character,
  // so 1023 bytes are kept.
  EXPECT_EQ(Excerpt(text), std::string(1023, 'a') + "... (1029 bytes)");
}

}  // namespace
}  // namespace keelbox::log
