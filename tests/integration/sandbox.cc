/*
 * Gives the integration tests a private root directory, a daemon process running in it, and the
 * means to talk to that process and inspect it. The constructor lays out the files and collects
 * the environment; Start launches the binary with them and sends its output to files under the
 * root, which the waiting functions poll. A positive pid_ marks a child not yet collected, and
 * Wait and Stop rely on it. The output files outlive the process, so they can be read after a
 * stop, until the destructor removes the root.
 */
#include "integration/sandbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace keelbox::testing {
namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose, and getsockname then tells which port it was. The
// socket is closed again so that the caller's server can bind the number; nothing reserves it in
// between.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// HttpExchange; with a `reply_limit` an answer that has not ended within it counts as none.
std::string Exchange(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::vector<std::string>& headers,
                     std::chrono::milliseconds reply_limit = std::chrono::milliseconds(0)) {
  const HttpAttempt a = TryHttp(port, method, target, body, headers, reply_limit);
  // After a receive error other than a timeout, the bytes that did arrive are still returned.
  if (!a.connected || (a.timed_out && reply_limit.count() > 0)) return "";
  return a.answer;
}

}  // namespace

// Makes one request on a new connection. The answer is read until the server closes, which
// "Connection: close" asks for, so no length header is interpreted. Trouble is reported in the
// result, not thrown.
HttpAttempt TryHttp(int port, const std::string& method, const std::string& target,
                    const std::string& body, const std::vector<std::string>& headers,
                    std::chrono::milliseconds reply_limit) {
  const auto start = std::chrono::steady_clock::now();
  HttpAttempt out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero leaves the socket without a timeout. Otherwise the limit holds for each recv, not for the
  // whole answer; 2500 ms becomes 2 s and 500000 µs.
  if (reply_limit.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(reply_limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((reply_limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    out.trouble = std::string("connect: ") + std::strerror(errno);
  } else {
    out.connected = true;
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Callers pass header lines without the line ending, which is added here.
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.answer.append(buf, n);
    // Zero is the orderly end of the answer; only a negative count is an error, and EAGAIN or
    // EWOULDBLOCK means the receive timeout ran out.
    if (n < 0) {
      out.timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      out.trouble = std::string("recv: ") + std::strerror(errno) + " after '" + out.answer + "'";
    }
  }
  ::close(fd);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

std::string HttpExchange(int port, const std::string& method, const std::string& target,
                         const std::string& body, const std::vector<std::string>& headers) {
  return Exchange(port, method, target, body, headers);
}

// Gives what follows the first blank line, exactly as received. An answer without one, such as the
// empty string of a failed exchange, gives "".
std::string HttpBody(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Any answer counts, whatever its status. The deadline is checked only between attempts, so the
// last one can run past it.
bool WaitForHttp(int port, const std::string& target, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A listener that nobody serves (one left to another process) takes the connection but
    // never answers.
    if (!Exchange(port, "GET", target, "", {}, std::chrono::seconds(2)).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A file that cannot be opened reads as "", which lets callers poll for files that do not exist
// yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/keelbox-sandbox.XXXXXX";
  // mkdtemp writes the final name into its argument, so the template has to be a modifiable array.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  port_ = FreePort();
  std::string cmd = std::string(KEELBOX_SOURCE_DIR) + "/scripts/layout-sandbox '" +
                    root_.string() + "' " + std::to_string(port_) + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("layout-sandbox failed");
  // keelbox.env is a shell file; let the shell expand it and print the result.
  std::string dump = "bash -c '. \"" + root_.string() + "/keelbox.env\" && env -0' > \"" +
                     root_.string() + "/env.dump\"";
  if (std::system(dump.c_str()) != 0) throw std::runtime_error("reading keelbox.env failed");
  // Entries end in a NUL byte, so values may contain newlines. Bash inherited the test's own
  // environment, so its variables are here too, as they were at construction; a later setenv does
  // not reach the daemon.
  std::string all = ReadFile(root_ / "env.dump");
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    std::string entry = all.substr(i, j - i);
    // Only the first '=' separates: "B=x=y" gives the name B and the value "x=y".
    if (auto eq = entry.find('='); eq != std::string::npos) {
      env_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    i = j + 1;
  }
  // Set after the parsing loop so that it replaces any value found there; a test can still change
  // it through Env.
  env_["KEELBOX_TIME_SCALE"] = "0.01";
  // A sanitizer build of the daemon runs with the test's own options (suppressions).
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_[name] = v;
  }
}

// The order matters: the child is ended first, then its standard error is checked, and only then
// is the directory holding it removed. The error_code overload keeps a failed removal from
// throwing out of the destructor.
Sandbox::~Sandbox() {
  if (pid_ > 0) Stop(SIGKILL);
  CheckSanitizerReports();
  std::error_code ec;
  if (std::getenv("KEELBOX_KEEP_SANDBOX") == nullptr) fs::remove_all(root_, ec);
}

// An earlier run must have been collected by Wait or Stop, since pid_ is overwritten here. Strings
// and pointer arrays are built before the fork, leaving the child little to do before execve.
void Sandbox::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KEELBOX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // These pointers refer into argv and envs, which must not change from here until execve.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string out = (root_ / "daemon.stdout").string();
  std::string err = (root_ / "daemon.stderr").string();
  // Must come before the files are emptied, or a sanitizer report from the previous run would be
  // lost.
  CheckSanitizerReports();
  // Output of an earlier run must not answer the waits of this one.
  std::ofstream(out, std::ios::trunc);
  std::ofstream(err, std::ios::trunc);
  pid_ = ::fork();
  // The reopened streams carry over into the daemon. If execve fails, the child leaves with 127,
  // which Wait returns like any exit code.
  if (pid_ == 0) {
    FILE* o = std::freopen(out.c_str(), "a", stdout);
    FILE* e = std::freopen(err.c_str(), "a", stderr);
    (void)o;
    (void)e;
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
}

// Searches all output of the current run, so text printed before the call counts. It does not
// notice the daemon ending; the wait then lasts until the limit.
bool Sandbox::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the exit code, or 128 plus the signal number, so a SIGKILL gives 137. With no child or
// at the time limit it returns -1, which no exit code can equal.
int Sandbox::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Leaves pid_ set, so that Stop or the destructor can still kill the process.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is collected and its number may be reused, so it must not be signalled again.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int Sandbox::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int code = Wait();
  // A daemon that ignores the signal is killed, and the caller then sees 137 instead of a clean 0.
  if (code == -1) {
    ::kill(pid_, SIGKILL);
    code = Wait();
  }
  return code;
}

void Sandbox::CheckSanitizerReports() const {
  // A daemon built with a sanitizer reports on its standard error; a report fails the test
  // even when the daemon was killed before the test looked at its answers.
  const std::string err = Stderr();
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error: "}) {
    const size_t at = err.find(mark);
    if (at == std::string::npos) continue;
    // Records the failure without returning, so it also works when called from the destructor.
    ADD_FAILURE() << "the daemon's sanitizer reported:\n" << err.substr(at, 6000);
    return;
  }
}

std::string Sandbox::Stdout() const { return ReadFile(root_ / "daemon.stdout"); }
std::string Sandbox::Stderr() const { return ReadFile(root_ / "daemon.stderr"); }

// Gives the first column of the first row. No row, a NULL and a failing statement all give "", so
// callers cannot tell them apart.
std::string SqlText(const Sandbox& sb, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sb.Path("/opt/keelbox/data/keelbox.db").c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  // The daemon may be writing to the same database; a lock is waited for up to 5 seconds instead
  // of failing the query at once.
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
    // Copied before sqlite3_finalize, which frees the text.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The text is inserted without escaping, and tests compare the whole string, so key order and
// spacing count.
std::string Ok(const std::string& text) {
  return R"({"code":200,"message":"Response success","result":")" + text + "\"}";
}

}  // namespace keelbox::testing
