#include "core/log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "core/files.h"

namespace keelbox::core {
namespace {

constexpr size_t kStampDigits = 10;  // YYYYMMDDHH

// Writes all of `data`: one write(2) for the whole line, more only after a short write.
Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kIo, SysErrorText("write", what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ReportProblem(const std::string& text) {
  const std::string line = "log rotation: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Status FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, data, "fd " + std::to_string(fd_));
}

RotatingWriter::RotatingWriter(std::string base, const Clock& clock)
    : base_(std::move(base)), clock_(clock) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::FileNameAt(Clock::SystemTime t) const {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const int64_t period = kPeriod.count();
  const std::time_t start = static_cast<std::time_t>(FloorDiv(secs, period) * period);
  std::tm tm{};
  localtime_r(&start, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H", &tm);
  return base_ + "." + stamp;
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const std::string name = FileNameAt(clock_.Now());
  if (name != current_ || fd_ < 0) {
    if (auto st = Rotate(name); !st) return st;
  }
  return WriteAll(fd_, data, current_);
}

Status RotatingWriter::Rotate(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrorKind::kIo, SysErrorText("open", name, errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_ = name;
  Link(name);
  Prune(name);
  return {};
}

// Points the link at `name`: a fresh link under a temporary name renamed over the old one, so
// readers always find a link.
void RotatingWriter::Link(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      base_ + "_symlink." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  ::unlink(tmp.c_str());
  // Both live in the same directory, so the link holds the bare file name.
  if (::symlink(BaseName(name).c_str(), tmp.c_str()) != 0) {
    ReportProblem(SysErrorText("symlink", tmp, errno));
    return;
  }
  if (::rename(tmp.c_str(), base_.c_str()) != 0) {
    ReportProblem(SysErrorText("rename", tmp, errno));
    ::unlink(tmp.c_str());
  }
}

void RotatingWriter::Prune(const std::string& keep) {
  const std::string dir = DirName(base_);
  const std::string prefix = BaseName(base_) + ".";
  const int64_t cutoff =
      std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch() - kMaxAge).count();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ReportProblem(SysErrorText("opendir", dir, errno));
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() != prefix.size() + kStampDigits || !entry.starts_with(prefix)) continue;
    const std::string_view stamp = entry.substr(prefix.size());
    if (stamp.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (entry == BaseName(keep)) continue;
    const std::string path = dir + "/" + std::string(entry);
    struct stat st {};
    // Links and anything else that is not a plain file are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec > cutoff) continue;
    if (::unlink(path.c_str()) != 0) ReportProblem(SysErrorText("remove", path, errno));
  }
  ::closedir(d);
}

Result<std::unique_ptr<RotatingWriter>> GetWriter(const std::string& base, const Clock& clock) {
  if (base.empty() || base.back() == '/') {
    return Fail(ErrorKind::kInvalidArgument, "log file name \"" + base + "\" names no file");
  }
  const std::string dir = DirName(base);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrorKind::kIo, SysErrorText("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(ErrorKind::kIo, SysErrorText("stat", dir, ENOTDIR));
  }
  return std::make_unique<RotatingWriter>(base, clock);
}

}  // namespace keelbox::core
