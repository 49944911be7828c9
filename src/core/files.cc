/*
 * Wraps a few POSIX file calls and turns their errno values into uniform messages. ReadFile builds
 * its errors from the two text helpers, while the remaining functions answer with a plain bool.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keelbox::core {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "No such file or directory" -> "no such file or directory"; "EOF"-like words stay.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SysErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

Result<std::string> ReadFile(const std::string& path, std::string_view shown) {
  if (shown.empty()) shown = path;
  auto fail = [shown](std::string_view op, int err) {
    return Fail(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                SysErrorText(op, shown, err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string text;
  char buf[65536];
  for (;;) {
    // Reads until end of file and does not ask for a size first, so files that report size 0, as
    // many under /proc do, are read whole.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("read", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  // Other descriptor flags are kept, and the second call is skipped when the flag is already set.
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Missing(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as missing. After an error
  // such as EACCES, both this and Exists return false.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace keelbox::core
