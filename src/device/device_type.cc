/*
 * Derives the product type and the order id from one optional file named in the configuration.
 * GetDeviceType only asks whether that file exists and holds something, falling back to configured
 * values, while GetOrderId returns what it holds.
 */
#include "device/device_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "zconfig.pb.h"

namespace keelbox::device {
namespace {

// Longest line the emptiness test reads; a longer one is a read failure.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

bool IsFileEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  size_t line_len = 0;
  bool empty = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      empty = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && empty; ++i) {
      // A line may span two reads, so line_len carries over between buffers and only a newline
      // resets it.
      if (buf[i] == '\n') {
        line_len = 0;
        continue;
      }
      // Only white space is counted, since anything else settles the answer at once. The 65536th
      // such character in one line settles it too.
      if (!core::text::IsSpace(buf[i]) || ++line_len >= kMaxLine) empty = false;
    }
    if (!empty) break;
  }
  ::close(fd);
  return empty;
}

std::string GetDeviceType(const proto::ZConfig& zconfig, const core::Paths& paths) {
  const std::string& file = zconfig.pathconfig().devicetype();
  if (file.empty()) return std::string(kTypeTessel);
  const std::string resolved = paths.Resolve(file);
  const bool empty = IsFileEmpty(resolved);
  log::Infof("device type file check result is %s", empty ? "true" : "false");
  // IsFileEmpty also answers false for a missing file, so existence needs its own test; without it
  // a missing file would yield "tessel".
  if (!core::Exists(resolved) || empty) {
    const std::string& configured = zconfig.deploy().device_type();
    return configured.empty() ? std::string(kTypeCrest) : configured;
  }
  return std::string(kTypeTessel);
}

std::string GetOrderId(const proto::ZConfig& zconfig, const core::Paths& paths) {
  const std::string& file = zconfig.pathconfig().devicetype();
  auto content = core::ReadFile(paths.Resolve(file), file);
  if (!content) {
    log::Error("get order id failed :", content.error());
    return "";
  }
  std::string id = std::move(*content);
  // Only '\n' is removed here, so a multi-line file is joined into one id.
  std::erase(id, '\n');
  log::Infof("get order id is : %+v", id);
  return id;
}

}  // namespace keelbox::device
