// The log archive as a file: owner-only, never over an existing file, nothing left on failure.
// (Its entries are checked through the download route in the API tests.)
#include "device/log_archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace keelbox::device {
namespace {

namespace fs = std::filesystem;

class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string p = "/tmp/keelbox-logzip-XXXXXX";
    ASSERT_NE(::mkdtemp(p.data()), nullptr);
    dir_ = p;
    fs::create_directories(dir_ + "/logs/sub");
    Write(dir_ + "/logs/a.log", "a\n");
    Write(dir_ + "/logs/sub/b.log", "b\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(LogArchiveTest, TheArchiveFileIsTheOwnersAlone) {
  const ::mode_t old_mask = ::umask(0);  // a mode taken from the mask would show as 0666
  struct Case {
    std::vector<std::string> dirs;
    size_t min_size;
  };
  const std::vector<Case> cases = {
      {{dir_ + "/logs"}, 100},
      {{dir_ + "/missing"}, 22},  // the empty archive
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/out.zip";
    ASSERT_TRUE(ZipLogDirectories(c.dirs, path).has_value()) << c.dirs[0];
    EXPECT_EQ(Mode(path), 0600u) << c.dirs[0];
    const std::string bytes = Read(path);
    EXPECT_GE(bytes.size(), c.min_size) << c.dirs[0];
    EXPECT_TRUE(bytes.starts_with("PK")) << c.dirs[0];
    fs::remove(path);
  }
  ::umask(old_mask);
  // Nothing but the archive was written next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogArchiveTest, AnExistingFileIsNeitherOverwrittenNorRemoved) {
  const std::string path = dir_ + "/out.zip";
  Write(path, "someone else's\n");
  auto st = ZipLogDirectories({dir_ + "/logs"}, path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "create " + path + ": file exists");
  EXPECT_EQ(Read(path), "someone else's\n");
}

TEST_F(LogArchiveTest, AFailedWalkLeavesNoFile) {
  const std::string path = dir_ + "/out.zip";
  auto st = ZipLogDirectories({dir_ + "/logs", dir_ + "/logs/a.log/x"}, path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "lstat " + dir_ + "/logs/a.log/x: not a directory");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // logs
}

}  // namespace
}  // namespace keelbox::device
