#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace keelbox::testing {

// An appliance root in a temp directory, laid out by scripts/layout-sandbox (the same layout as
// the demo), and the daemon binary running on it.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Path(const std::string& appliance_path) const {
    return root_ / appliance_path.substr(appliance_path.front() == '/' ? 1 : 0);
  }
  int Port() const { return port_; }

  // The environment the daemon starts with: keelbox.env of the layout; tests may change it.
  std::map<std::string, std::string>& Env() { return env_; }

  // Starts the daemon with `args`; its standard output and error go to files in the root.
  void Start(const std::vector<std::string>& args = {});
  // Waits until standard output holds `text`; false after `limit`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Sends `sig` and waits for the exit; returns the exit status (or 128 + signal).
  int Stop(int sig);
  // Waits for the daemon to end on its own; -1 when it is still running after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Running() const { return pid_ > 0; }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  // Fails the running test when the daemon's standard error holds a sanitizer's report (run
  // before each start, which empties it, and at the end).
  void CheckSanitizerReports() const;

  std::filesystem::path root_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// One HTTP/1.1 exchange with 127.0.0.1:port, as it went: the whole answer (status line, headers,
// body) as far as it came, how long it took, and why it ended early. With a `reply_limit` the
// wait for the answer ends after it (`timed_out`).
struct HttpAttempt {
  bool connected = false;
  bool timed_out = false;
  std::string answer;
  std::chrono::milliseconds took{0};
  std::string trouble;  // empty when the answer ended normally
};
HttpAttempt TryHttp(int port, const std::string& method, const std::string& target,
                    const std::string& body, const std::vector<std::string>& headers,
                    std::chrono::milliseconds reply_limit);

// A plain HTTP/1.1 exchange with 127.0.0.1:port; the whole answer (status line, headers, body)
// or an empty text when the connection failed.
std::string HttpExchange(int port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::vector<std::string>& headers = {});
// The body of an answer.
std::string HttpBody(const std::string& answer);
// Waits until GET target answers; false after `limit`.
bool WaitForHttp(int port, const std::string& target,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// A free TCP port on loopback.
int FreePort();
std::string ReadFile(const std::filesystem::path& p);

// The first column of the first row of a query on the sandbox's database; empty without one.
std::string SqlText(const Sandbox& sb, const std::string& sql);
// The success envelope with a text result.
std::string Ok(const std::string& text);

}  // namespace keelbox::testing
