/*
 * Checks the rotating writer on real files: how a time selects a dated file, how the fixed name
 * links to the current one, and which old files are removed. The fixture supplies a temporary
 * directory, the base path and a manual clock; tests move the clock or pass a time, write, then
 * read the files back by their stamped names. Stamps depend on the local time zone, so tests that
 * rely on them set the zone before they write. Making a second writer on the same base path stands
 * for a restart of the process.
 */
#include "core/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "fakes/temp_dir.h"
#include "unit/core/scoped_time_zone.h"

namespace keelbox::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedTimeZone;

// The offset counts from midnight UTC and may be negative: At(kMar5, -1s) is 23:59:59 on March
// 4th.
Clock::SystemTime At(std::chrono::year_month_day day, std::chrono::seconds time_of_day) {
  return Clock::SystemTime(std::chrono::sys_days(day).time_since_epoch() + time_of_day);
}

constexpr std::chrono::year_month_day kMar5{std::chrono::year(2024), std::chrono::March,
                                            std::chrono::day(5)};
constexpr std::chrono::year_month_day kMar6{std::chrono::year(2024), std::chrono::March,
                                            std::chrono::day(6)};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SetMtime(const fs::path& p, Clock::SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  // NOFOLLOW stamps a link itself instead of its target, which the deletion test needs. The
  // assertion ends only this function on failure, not the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingWriter> MakeWriter() {
    auto w = GetWriter(base_, clock_);
    EXPECT_TRUE(w.has_value()) << w.error().message;
    return std::move(*w);
  }

  // Must stay declared before base_, whose initializer uses it; members are initialized in order
  // of declaration.
  fakes::TempDir dir_{"keelbox-log-writer"};
  const std::string base_ = (dir_ / "keelbox.log").string();
  ManualClock clock_{At(kMar5, 12h)};
};

TEST_F(RotatingWriterTest, NameIsMidnightUtcInLocalTime) {
  struct Case {
    const char* tz;
    Clock::SystemTime now;
    const char* suffix;
  };
  // The period begins at midnight UTC, but the stamp shows that instant in local time. Shanghai is
  // 8 hours ahead, giving 08 on the same date. New York is 5 hours behind in early March, giving
  // 19 on the day before. One second before midnight UTC belongs to the previous period, so its
  // stamp falls on March 3rd.
  const Case cases[] = {
      {"UTC", At(kMar5, 12h + 34min + 56s), ".2024030500"},
      {"Asia/Shanghai", At(kMar5, 12h), ".2024030508"},
      // Already March 6th on the local calendar, still the file begun at midnight UTC.
      {"Asia/Shanghai", At(kMar5, 20h), ".2024030508"},
      {"America/New_York", At(kMar5, 12h), ".2024030419"},
      {"America/New_York", At(kMar5, 0s), ".2024030419"},
      {"America/New_York", At(kMar5, -1s), ".2024030319"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    auto writer = MakeWriter();
    EXPECT_EQ(writer->FileNameAt(c.now), base_ + c.suffix) << c.tz;
  }
}

TEST_F(RotatingWriterTest, MidnightUtcStartsANewFileAndMovesTheLink) {
  ScopedTimeZone tz("Asia/Shanghai");
  auto writer = MakeWriter();
  // The same writer is used on both sides of midnight, so the switch of files has to happen within
  // Write.
  clock_.Set(At(kMar5, 23h + 59min + 59s));
  ASSERT_TRUE(writer->Write("before midnight\n"));
  clock_.Set(At(kMar6, 0s));
  ASSERT_TRUE(writer->Write("after midnight\n"));

  EXPECT_EQ(ReadFile(base_ + ".2024030508"), "before midnight\n");
  EXPECT_EQ(ReadFile(base_ + ".2024030608"), "after midnight\n");
  ASSERT_TRUE(fs::is_symlink(base_));
  // The target is a bare file name, so the link is resolved within its own directory.
  EXPECT_EQ(fs::read_symlink(base_), "keelbox.log.2024030608");
  EXPECT_EQ(ReadFile(base_), "after midnight\n");
}

TEST_F(RotatingWriterTest, RestartOnTheSameDayAppends) {
  ScopedTimeZone tz("UTC");
  // The temporary writer is destroyed at the end of the statement, so the next MakeWriter starts
  // afresh on what is on disk.
  ASSERT_TRUE(MakeWriter()->Write("first run\n"));
  clock_.Advance(3h);
  ASSERT_TRUE(MakeWriter()->Write("second run\n"));
  EXPECT_EQ(ReadFile(base_ + ".2024030500"), "first run\nsecond run\n");
  EXPECT_EQ(fs::read_symlink(base_), "keelbox.log.2024030500");
}

TEST_F(RotatingWriterTest, ReplacesAPlainFileAtTheLinkName) {
  ScopedTimeZone tz("UTC");
  // Creates an empty regular file under the name the link needs; the writer has to put its link in
  // that place.
  std::ofstream(base_) << "";
  ASSERT_TRUE(MakeWriter()->Write("line\n"));
  ASSERT_TRUE(fs::is_symlink(base_));
  EXPECT_EQ(ReadFile(base_), "line\n");
}

TEST_F(RotatingWriterTest, NewFileDeletesFilesOfTheSetOlderThan30Days) {
  ScopedTimeZone tz("UTC");
  const auto now = clock_.Now();
  const auto make = [&](const std::string& name, Clock::SystemTime mtime) {
    std::ofstream(dir_ / name) << "old\n";
    SetMtime(dir_ / name, mtime);
  };
  // With the clock at noon on March 5th, the 30-day limit falls at noon on February 4th. The file
  // one second past it must go, and the one 29 days old must stay.
  make("keelbox.log.2024010100", now - 31 * 24h);
  make("keelbox.log.2024020300", now - 30 * 24h - 1s);
  make("keelbox.log.2024020500", now - 29 * 24h);
  // Not of the set: another name, another stamp length, a link.
  make("keelbox.log.old", now - 90 * 24h);
  make("keelbox.log.20240101", now - 90 * 24h);
  make("other.log.2024010100", now - 90 * 24h);
  fs::create_symlink("keelbox.log.old", dir_ / "keelbox.log.2023010100");
  // Gives the link an old time of its own, so its age alone would qualify it for deletion.
  SetMtime(dir_ / "keelbox.log.2023010100", now - 90 * 24h);

  auto writer = MakeWriter();
  // The first write begins the day's file, and that is what triggers the deletion.
  ASSERT_TRUE(writer->Write("x\n"));
  EXPECT_FALSE(fs::exists(dir_ / "keelbox.log.2024010100"));
  EXPECT_FALSE(fs::exists(dir_ / "keelbox.log.2024020300"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.2024020500"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.old"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.20240101"));
  EXPECT_TRUE(fs::exists(dir_ / "other.log.2024010100"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "keelbox.log.2023010100"));

  // Deletion happens only when a file is begun, not on every write.
  make("keelbox.log.2023120100", now - 60 * 24h);
  // 13:00 on the same UTC day: the write goes to the open period, so the expired file survives.
  clock_.Advance(1h);
  ASSERT_TRUE(writer->Write("y\n"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.2023120100"));
  // 13:00 on March 6th: this write begins a new file, and the expired one is now removed.
  clock_.Advance(24h);
  ASSERT_TRUE(writer->Write("z\n"));
  EXPECT_FALSE(fs::exists(dir_ / "keelbox.log.2023120100"));
  EXPECT_EQ(ReadFile(base_ + ".2024030500"), "x\ny\n");
  EXPECT_EQ(ReadFile(base_ + ".2024030600"), "z\n");
}

TEST_F(RotatingWriterTest, SizeCapRemovesTheOldestFilesFirst) {
  ScopedTimeZone tz("UTC");
  // Newer by name and by time, each 400 bytes; the cap holds two and a half of them.
  for (const char* stamp : {"2024030200", "2024030300", "2024030400"}) {
    // 399 characters and a newline make the 400 bytes.
    std::ofstream(dir_ / ("keelbox.log." + std::string(stamp))) << std::string(399, 'o') << '\n';
  }
  std::ofstream(dir_ / "other.log.2024010100") << std::string(5000, 'n');  // not of the set
  // The third argument is the size cap in bytes for the whole set, the file in use included.
  auto writer = GetWriter(base_, clock_, 1000);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->Write(std::string(99, 'a') + "\n"));
  // 1300 bytes: the oldest goes, 900 are left.
  EXPECT_FALSE(fs::exists(dir_ / "keelbox.log.2024030200"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.2024030300"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.2024030400"));
  EXPECT_TRUE(fs::exists(dir_ / "other.log.2024010100"));

  // 800 bytes of old files, 100 already written and 200 new make 1100, over the cap again.
  // Removing the next oldest leaves 700. The day's file was already begun, so the cap also applies
  // to ordinary writes.
  ASSERT_TRUE((*writer)->Write(std::string(199, 'b') + "\n"));
  EXPECT_FALSE(fs::exists(dir_ / "keelbox.log.2024030300"));
  EXPECT_TRUE(fs::exists(dir_ / "keelbox.log.2024030400"));

  // The file in use alone over the cap: emptied, and written on.
  ASSERT_TRUE((*writer)->Write(std::string(1100, 'c') + "\n"));
  // The 1101 new bytes bring the file in use to 1401. Removing the last old file is therefore not
  // enough, and the current one is emptied too.
  EXPECT_FALSE(fs::exists(dir_ / "keelbox.log.2024030400"));
  ASSERT_TRUE((*writer)->Write("after\n"));
  EXPECT_EQ(ReadFile(base_ + ".2024030500"), "after\n");
  EXPECT_TRUE(fs::exists(dir_ / "other.log.2024010100"));
}

TEST_F(RotatingWriterTest, WriteAtGoesToTheFileOfTheLinesTime) {
  ScopedTimeZone tz("UTC");
  auto writer = MakeWriter();
  // Period gives equal values for times within one UTC day and different values across midnight.
  EXPECT_EQ(writer->Period(At(kMar5, 23h + 59min + 59s)), writer->Period(At(kMar5, 0s)));
  EXPECT_NE(writer->Period(At(kMar5, 23h + 59min + 59s)), writer->Period(At(kMar6, 0s)));
  // The clock stays at noon on March 5th throughout, so the second line can reach the March 6th
  // file only through the time passed in.
  ASSERT_TRUE(writer->WriteAt(At(kMar5, 23h + 59min + 59s), "late\n"));
  ASSERT_TRUE(writer->WriteAt(At(kMar6, 0s), "early\n"));
  EXPECT_EQ(ReadFile(base_ + ".2024030500"), "late\n");
  EXPECT_EQ(ReadFile(base_ + ".2024030600"), "early\n");
}

TEST_F(RotatingWriterTest, FilesAreCreated0644) {
  ScopedTimeZone tz("UTC");
  // With the mask cleared, the permissions seen below are exactly those the writer asked for. The
  // mask belongs to the whole process, so it is put back afterwards.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(MakeWriter()->Write("x\n"));
  ::umask(old);
  EXPECT_EQ(fs::status(base_ + ".2024030500").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(RotatingWriterTest, GetWriterNeedsAFileNameInAnExistingDirectory) {
  EXPECT_FALSE(GetWriter("", clock_).has_value());
  // A trailing slash leaves no file name to put a stamp on.
  EXPECT_FALSE(GetWriter(base_ + "/", clock_).has_value());
  // GetWriter does not create directories; log::SetUp makes them when it is given a missing path.
  EXPECT_FALSE(GetWriter((dir_ / "missing" / "keelbox.log").string(), clock_).has_value());
  std::ofstream(dir_ / "plain") << "";
  EXPECT_FALSE(GetWriter((dir_ / "plain" / "keelbox.log").string(), clock_).has_value());
}

TEST_F(RotatingWriterTest, FailedOpenIsReturnedToTheCaller) {
  ScopedTimeZone tz("UTC");
  auto writer = MakeWriter();
  // A directory under the dated name makes the open fail. It is made after the writer, so the
  // error has to come from Write and not from GetWriter.
  fs::create_directory(base_ + ".2024030500");
  const Status st = writer->Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("keelbox.log.2024030500"), std::string::npos);
}

}  // namespace
}  // namespace keelbox::core
