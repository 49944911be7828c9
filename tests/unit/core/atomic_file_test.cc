/*
 * Checks that replacing a file either puts the whole new content in place or leaves the old file
 * as it was. Each test writes through WriteFileAtomic or WriteSecretFileAtomic in its own temp
 * directory, then looks at the content, the mode bits and often the list of names. The new text
 * goes to a hidden temp file beside the target and is renamed over it, so the failure tests break
 * the open, the write or the rename in turn. Some tests change the umask or a resource limit,
 * which apply to the whole process and must be put back.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"

namespace keelbox::core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that can't be opened reads as empty text, the same as an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
    // sticky.
    return st.st_mode & 07777;
  }
  // Every name in the directory: a failed or finished write leaves no temp file behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // dir_ is initialised from tmp_, so tmp_ must be declared first.
  fakes::TempDir tmp_{"keelbox-atomic"};
  const std::string dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, ANewFileGetsTheModeBeforeTheProcessMask) {
  struct Case {
    mode_t mode;
    mode_t mask;
    // The mask takes bits away from the requested mode: 0666 with mask 022 gives 0644, and with
    // mask 0 it stays 0666.
    mode_t want;
  } cases[] = {{0644, 0, 0644}, {0666, 022, 0644}, {0666, 0, 0666}};
  for (const auto& c : cases) {
    // The numbers print in decimal, so the names are f420-0, f438-18 and f438-0. Each case needs
    // its own name, because an existing file would keep its old mode.
    const std::string path = Path("f" + std::to_string(c.mode) + "-" + std::to_string(c.mask));
    const mode_t previous = ::umask(c.mask);
    auto st = WriteFileAtomic(path, "text", c.mode);
    ::umask(previous);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(Read(path), "text");
    EXPECT_EQ(ModeOf(path), c.want) << std::oct << c.mode << " mask " << c.mask;
  }
}

TEST_F(AtomicFileTest, ReplacingKeepsTheExistingModeAndLeavesNoTempFile) {
  const std::string path = Path("config.json");
  // The old text is longer than the new, so any leftover tail would show up in the content.
  Write(path, "a much longer old content than the new one");
  ::chmod(path.c_str(), 0600);
  // The 0644 passed here is for new files only; the 0600 already on the file wins.
  auto st = WriteFileAtomic(path, "new", 0644);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, ASecretFileIsTheOwnersAloneWhateverItWasBefore) {
  const std::string fresh = Path("new.toml");
  const std::string wide = Path("config.json");
  Write(wide, "old");
  ::chmod(wide.c_str(), 0666);
  // With no mask, the 0600 below can only come from the function. The second path starts at 0666,
  // a mode that an ordinary replace would have kept.
  const mode_t previous = ::umask(0);
  for (const std::string& path : {fresh, wide}) {
    auto st = WriteSecretFileAtomic(path, "secret");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(Read(path), "secret");
    EXPECT_EQ(ModeOf(path), 0600u) << path;
  }
  ::umask(previous);
}

TEST_F(AtomicFileTest, ALinkIsFollowedAndStaysALink) {
  const std::string target = Path("real.toml");
  const std::string link = Path("config.toml");
  Write(target, "old");
  // The link's target is relative and resolves from the link's own directory. A rename onto the
  // link itself would turn it into a regular file and leave real.toml old.
  fs::create_symlink("real.toml", link);
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0666).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(AtomicFileTest, AWriteThatFailsPartWayLeavesTheOldFile) {
  const std::string path = Path("config.json");
  Write(path, "old content");
  // A file size limit makes the write fail after the first bytes, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous;
  // Going over the size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, write returns an error instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
  // again. The 8192 bytes written below don't fit in 1024, so the write stops part way.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(path, std::string(8192, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kIo));
  // rfind with position 0 tests for a prefix. The rest of the temp file's name varies and isn't
  // compared.
  EXPECT_EQ(st.error().message.rfind("write " + dir_ + "/.config.json.tmp-", 0), 0u)
      << st.error().message;
  EXPECT_EQ(Read(path), "old content");
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, ARenameOntoADirectoryFailsAndChangesNothing) {
  const std::string path = Path("config.json");
  fs::create_directory(path);
  // The open and the write succeed here, and only the last step fails, because a file can't be
  // renamed over a directory. The temp file must still be removed.
  Write(path + "/inside", "kept");
  auto st = WriteFileAtomic(path, "new", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("rename ", 0), 0u) << st.error().message;
  EXPECT_EQ(Read(path + "/inside"), "kept");
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, AMissingDirectoryIsAnError) {
  auto st = WriteFileAtomic(Path("no/such/dir/config.json"), "new", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("open " + dir_ + "/no/such/dir/.config.json.tmp-", 0), 0u)
      << st.error().message;
}

TEST_F(AtomicFileTest, AReadOnlyDirectoryLeavesTheOldFile) {
  // Root isn't held back by the directory's mode, so the write would succeed and the test would
  // mean nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const std::string path = Path("config.json");
  Write(path, "old");
  ::chmod(dir_.c_str(), 0555);
  // config.json itself is still writable, so writing in place would have worked. The failure comes
  // from having to create a file beside it.
  auto st = WriteFileAtomic(path, "new", 0644);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace keelbox::core
