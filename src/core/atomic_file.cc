#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "core/files.h"

namespace keelbox::core {
namespace {

std::atomic<unsigned> g_temp_counter{0};

std::unexpected<Error> SysFail(std::string_view op, const std::string& what, int err) {
  return Fail(ErrorKind::kIo, SysErrorText(op, what, err));
}

// The file a symbolic link names; the path itself for anything else (a dangling link too: the
// link is then replaced by the new file).
std::string FollowLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysFail("write", name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// `keep_mode`: an existing file's permission bits pass to the new one; otherwise the new one
// has exactly `mode`, whatever the process mask.
Status WriteAtomic(const std::string& path_in, std::string_view data, mode_t mode, bool keep_mode);

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAtomic(path, data, mode, /*keep_mode=*/true);
}

Status WriteSecretFileAtomic(const std::string& path, std::string_view data) {
  return WriteAtomic(path, data, kSecretFileMode, /*keep_mode=*/false);
}

namespace {

Status WriteAtomic(const std::string& path_in, std::string_view data, mode_t mode, bool keep_mode) {
  const std::string path = FollowLink(path_in);
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // A hidden name next to the target, unique within this process and against leftovers.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(g_temp_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return SysFail("open", temp, errno);

  auto abandon = [&](std::unexpected<Error> failure) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  };

  if (exists) {
    // Best effort: file systems without owners or modes refuse these, and the content matters
    // more than the bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    if (keep_mode) {
      [[maybe_unused]] int ignored = ::fchmod(fd, old.st_mode & 07777);
    }
  }
  if (!keep_mode) {
    [[maybe_unused]] int ignored = ::fchmod(fd, mode);
  }
  if (auto st = WriteAll(fd, data, temp); !st) return abandon(std::unexpected(st.error()));
  if (::fsync(fd) != 0) return abandon(SysFail("sync", temp, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(SysFail("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon(SysFail("rename", temp + " " + path, errno));
  }

  // Makes the rename itself durable; the new content is in place either way.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace
}  // namespace keelbox::core
