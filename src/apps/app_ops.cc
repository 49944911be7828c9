/*
 * Finds out the state of the device for the app code: values in Samba's environment file,
 * connected Samba clients, whether a container is up, whether a package location answers and which
 * port is free. The functions share no state. GetSambaStatus passes the command's output to
 * ParseSambaStatus, which works on text alone; IsPortInUse and GetPort both rest on CanListen,
 * which tries the port for real.
 */
#include "apps/app_ops.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "appliance/shell.h"
#include "core/log.h"
#include "core/text.h"

namespace keelbox::apps {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSambaQuotaFactor = 954;
constexpr int kPortTries = 5;

std::string Joined(const std::vector<std::string_view>& fields, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < fields.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += fields[i];
  }
  return out;
}

// Opens and closes a listener on `port`; false when it cannot be had.
bool CanListen(int64_t port) {
  // The range is tested before the cast to 16 bits, which would wrap: 65616 would try port 80.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    // Address reuse keeps a port with only closing connections from counting as taken. With
    // IPV6_V6ONLY off the socket covers IPv4 too, so an IPv4 listener on the port is noticed.
    int on = 1;
    int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    // Both calls count: on Linux two sockets with SO_REUSEADDR can bind the same port before
    // either listens, and then just one of them can listen.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  }
  // No IPv6 on this host: all IPv4 interfaces.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::string> GetSambaEnv(const std::string& file, std::string_view variable) {
  log::Infof("get samba env ,filepath is %s,envName is %s", file, variable);
  std::ifstream in(file);
  if (!in) {
    return Fail(ErrorKind::kNotFound,
                "failed to open file: open " + file + ": " + std::strerror(errno));
  }
  // With the "=" in the prefix, asking for "QUOTA" does not match a "QUOTA_SIZE=" line. The first
  // matching line decides; no match gives the empty text, not an error.
  const std::string prefix = std::string(variable) + "=";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (variable == "QUOTA_SIZE") {
      // A number, possibly with a fraction; the whole GB below it.
      double figure = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), figure);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Fail(ErrorKind::kInvalidArgument,
                    "strconv.ParseFloat: parsing \"" + value + "\": invalid syntax");
      }
      // The cast drops the fraction: 1908 gives 2 and 1907 gives 1.
      return std::to_string(static_cast<int64_t>(figure / kSambaQuotaFactor));
    }
    if (variable == "SAMBA_PATH") {
      // Keeps what follows the last slash: "/mnt/tm" gives "tm", and a path that ends in a slash
      // gives the empty text.
      const size_t slash = value.rfind('/');
      if (slash != std::string::npos) value.erase(0, slash + 1);
    }
    return value;
  }
  if (in.bad()) return Fail(ErrorKind::kUnknown, "error reading file: " + file);
  return std::string();
}

std::vector<SambaConnection> ParseSambaStatus(std::string_view output) {
  std::vector<SambaConnection> sessions;
  // The output holds two tables, and the "Service" header switches from sessions to shares. Share
  // rows are joined to sessions by PID, so the sessions must come first.
  bool shares = false;
  for (std::string_view raw : core::text::Split(output, '\n')) {
    const std::string_view line = core::text::TrimSpace(raw);
    if (line.empty() || line.find("----") != std::string_view::npos) continue;
    if (line.starts_with("Service")) {
      shares = true;
      continue;
    }
    const auto fields = core::text::Fields(line);
    if (!shares) {
      // Index 7 is read below, so a row needs eight fields; shorter lines, such as a version line,
      // are passed over.
      if (line.starts_with("PID") || fields.size() <= 7) continue;
      SambaConnection c;
      c.pid = fields[0];
      c.username = fields[1];
      c.group = fields[2];
      c.machine = fields[3];
      c.protocol = fields[5];
      c.encryption = fields[6];
      c.signing = fields[7];
      sessions.push_back(std::move(c));
      continue;
    }
    if (fields.size() < 9) continue;
    // Every session with this PID gets the share. When one PID has several shares, the last row
    // wins; a row without a session is dropped.
    for (SambaConnection& c : sessions) {
      if (c.pid != fields[1]) continue;
      c.service = fields[0];
      c.connected_at = Joined(fields, 3, 9);
    }
  }
  return sessions;
}

Result<std::vector<SambaConnection>> GetSambaStatus(core::CommandRunner& runner) {
  core::Command command = appliance::shell::Argv({"docker", "exec", "smbt", "smbstatus"});
  command.output = core::Command::Output::kSeparate;
  auto result = runner.Run(command);
  if (!result)
    return Fail(result.error().kind, "failed to execute smbstatus: " + result.error().message);
  if (!result->Ok()) {
    return Fail(ErrorKind::kUnknown, "failed to execute smbstatus: " + result->Describe());
  }
  return ParseSambaStatus(result->out);
}

Result<bool> CheckServiceStatus(core::CommandRunner& runner, std::string_view name) {
  core::Command command = appliance::shell::Argv({"docker", "ps", "-a"});
  command.output = core::Command::Output::kSeparate;
  auto result = runner.Run(command);
  const std::string failed = "failed to check service '" + std::string(name) + "': ";
  if (!result) return Fail(result.error().kind, failed + result.error().message);
  if (!result->Ok()) return Fail(ErrorKind::kUnknown, failed + result->Describe());
  bool matched = false;
  bool up = false;
  for (std::string_view line : core::text::Split(result->out, '\n')) {
    // An empty name would match every line; skipped here, it ends as kNotFound. Since "-a" lists
    // stopped containers too, false means that a match exists but none is up.
    if (name.empty() || line.find(name) == std::string_view::npos) continue;
    matched = true;
    up = up || line.find("Up") != std::string_view::npos;
  }
  if (!matched) return Fail(ErrorKind::kNotFound, failed + "exit status 1");
  return up;
}

bool ValidatePackagePath(core::HttpClient& http, std::string_view url) {
  core::HttpRequest request;
  request.method = "HEAD";
  request.url = std::string(url);
  request.timeout = 5s;
  auto response = http.Do(request);
  if (!response) {
    log::Infof("Error accessing URL: %v\n", response.error());
    return false;
  }
  if (response->status != 200) return false;
  if (auto type = response->Header("Content-Type")) log::Infof("Content-Type: %s\n", *type);
  return true;
}

bool IsPortInUse(int64_t port) { return !CanListen(port); }

int64_t GetPort(core::Clock& clock) {
  // The clock seeds the generator, so the same clock value gives the same ports. Zero is returned
  // when no try succeeds, so callers must test for it.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> pick(1024, 65535);
  for (int i = 0; i < kPortTries; ++i) {
    const int64_t port = pick(rng);
    if (CanListen(port)) return port;
  }
  log::Infof("Get port Error is %s:",
             "failed to find an available port after " + std::to_string(kPortTries) + " retries");
  return 0;
}

}  // namespace keelbox::apps
