#include "core/log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"

namespace keelbox::core {
namespace {

constexpr size_t kStampDigits = 10;  // YYYYMMDDHH

// Writes all of `data`: one write(2) for the whole line, more only after a short write.
// `written` counts the bytes that went out, also when the write then fails.
Status WriteAll(int fd, std::string_view data, const std::string& what, size_t* written = nullptr) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kIo, SysErrorText("write", what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += static_cast<size_t>(n);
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

// Whether a directory entry is "<prefix>YYYYMMDDHH", a file of the set.
bool IsSetFile(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kStampDigits || !entry.starts_with(prefix)) return false;
  return entry.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Calls `visit(path, status)` for every plain file of the set of `base` (links and anything
// else are left alone). False, with the problem reported, when the directory cannot be read.
template <class Visit>
bool ForEachSetFile(const std::string& base, Visit visit) {
  const std::string dir = DirName(base);
  const std::string prefix = BaseName(base) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ReportProblem(SysErrorText("opendir", dir, errno));
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (!IsSetFile(entry, prefix)) continue;
    const std::string path = dir + "/" + std::string(entry);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    visit(path, st);
  }
  ::closedir(d);
  return true;
}

}  // namespace

Status FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, data, "fd " + std::to_string(fd_));
}

RotatingWriter::RotatingWriter(std::string base, const Clock& clock, uint64_t max_total_bytes)
    : base_(std::move(base)), clock_(clock), max_total_bytes_(max_total_bytes) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t RotatingWriter::Period(Clock::SystemTime t) const {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return FloorDiv(secs, kPeriod.count());
}

std::string RotatingWriter::FileNameAt(Clock::SystemTime t) const {
  const std::time_t start = static_cast<std::time_t>(Period(t) * kPeriod.count());
  std::tm tm{};
  localtime_r(&start, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H", &tm);
  return base_ + "." + stamp;
}

Status RotatingWriter::Write(std::string_view data) { return WriteAt(clock_.Now(), data); }

Status RotatingWriter::WriteAt(Clock::SystemTime t, std::string_view data) {
  std::lock_guard lock(mu_);
  const std::string name = FileNameAt(t);
  if (name != current_ || fd_ < 0) {
    if (auto st = Rotate(name); !st) return st;
  }
  size_t written = 0;
  Status st = WriteAll(fd_, data, current_, &written);
  if (!st && written > 0) {
    // A full disk took the lines in part: the part goes, so that the file holds whole lines
    // only and the next write does not continue a cut one.
    struct stat now {};
    if (::fstat(fd_, &now) == 0 && static_cast<uint64_t>(now.st_size) >= written &&
        ::ftruncate(fd_, now.st_size - static_cast<off_t>(written)) == 0) {
      written = 0;
    }
  }
  total_ += written;
  if (max_total_bytes_ > 0 && total_ > max_total_bytes_) EnforceCap();
  return st;
}

Status RotatingWriter::Rotate(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrorKind::kIo, SysErrorText("open", name, errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_ = name;
  Link(name);
  Prune(name);
  if (max_total_bytes_ > 0 && total_ > max_total_bytes_) EnforceCap();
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
  total_ = 0;
  const int64_t cutoff =
      std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch() - kMaxAge).count();
  uint64_t total = 0;
  if (!ForEachSetFile(base_, [&](const std::string& path, const struct stat& st) {
        if (BaseName(path) != BaseName(keep) && st.st_mtim.tv_sec <= cutoff) {
          if (::unlink(path.c_str()) == 0) return;
          ReportProblem(SysErrorText("remove", path, errno));
        }
        total += static_cast<uint64_t>(st.st_size);
      })) {
    return;
  }
  total_ = total;
}

void RotatingWriter::EnforceCap() {
  std::vector<std::pair<std::string, uint64_t>> files;  // the set but the file in use
  uint64_t total = 0;
  if (!ForEachSetFile(base_, [&](const std::string& path, const struct stat& st) {
        total += static_cast<uint64_t>(st.st_size);
        if (path != current_) files.emplace_back(path, static_cast<uint64_t>(st.st_size));
      })) {
    return;
  }
  // The stamps are year, month, day and hour: name order is age order.
  std::sort(files.begin(), files.end());
  for (const auto& [path, size] : files) {
    if (total <= max_total_bytes_) break;
    if (::unlink(path.c_str()) != 0) {
      ReportProblem(SysErrorText("remove", path, errno));
      continue;
    }
    total -= size;
  }
  if (total > max_total_bytes_ && fd_ >= 0) {
    // Only the file in use is left: its oldest lines go.
    if (::ftruncate(fd_, 0) == 0) {
      ReportProblem(current_ + " emptied: the log files reached their cap of " +
                    std::to_string(max_total_bytes_) + " bytes");
      struct stat st {};
      total = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    } else {
      ReportProblem(SysErrorText("truncate", current_, errno));
    }
  }
  total_ = total;
}

Result<std::unique_ptr<RotatingWriter>> GetWriter(const std::string& base, const Clock& clock,
                                                  uint64_t max_total_bytes) {
  if (base.empty() || base.back() == '/') {
    return Fail(ErrorKind::kInvalidArgument, "log file name \"" + base + "\" names no file");
  }
  const std::string dir = DirName(base);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrorKind::kIo, SysErrorText("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(ErrorKind::kIo, SysErrorText("stat", dir, ENOTDIR));
  }
  return std::make_unique<RotatingWriter>(base, clock, max_total_bytes);
}

}  // namespace keelbox::core
