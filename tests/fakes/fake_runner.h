#pragma once

// A scripted command runner: answers each argument list from a table, the rest from a script
// (or a fixed answer), and records every call. Safe to call from several threads.
//
//   fakes::FakeRunner runner;
//   runner.On({"uptime", "-s"}, "2024-05-01 07:31:15\n");
//   runner.OnStartError({"docker", "ps"});                 // not installed
//   runner.Answer([](const core::Command& c) { return fakes::Exited(0); });

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/command_runner.h"

namespace keelbox::fakes {

// A run that exited with `code` and printed `out`.
inline core::CommandResult Exited(int code, std::string out = "") {
  core::CommandResult r;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

// What a command that is neither in the table nor answered by a script gives.
enum class Unscripted {
  kNotFound,  // exit status 127, "command not found"
  kSucceeds,  // exit status 0, no output
};

class FakeRunner final : public core::CommandRunner {
 public:
  using Script = std::function<Result<core::CommandResult>(const core::Command&)>;

  explicit FakeRunner(Unscripted unscripted = Unscripted::kNotFound) : unscripted_(unscripted) {}

  // Answers `argv` with this output and exit status.
  void On(std::vector<std::string> argv, std::string out, int exit_code = 0) {
    std::lock_guard lock(mu_);
    answers_[std::move(argv)] = Exited(exit_code, std::move(out));
  }
  // The "bash" "-c" form of a command text.
  void OnBash(const std::string& text, std::string out, int exit_code = 0) {
    On({"bash", "-c", text}, std::move(out), exit_code);
  }
  // `argv` cannot be started at all (the program is not installed).
  void OnStartError(std::vector<std::string> argv,
                    std::string message = "exec: not found in $PATH") {
    std::lock_guard lock(mu_);
    answers_[std::move(argv)] = Error(ErrorKind::kNotFound, std::move(message));
  }
  void Forget(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    answers_.erase(argv);
  }
  // Answers every command that is not in the table.
  void Answer(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Runs before every answer, outside the runner's lock (to hold a command as if it were slow).
  void BeforeAnswer(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    before_answer_ = std::move(hook);
  }

  Result<core::CommandResult> Run(const core::Command& command) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_answer_;
    }
    if (hook) hook();
    Script script;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(command);
      auto it = answers_.find(command.argv);
      if (it != answers_.end()) {
        if (auto* error = std::get_if<Error>(&it->second)) return std::unexpected(*error);
        return std::get<core::CommandResult>(it->second);
      }
      script = script_;
    }
    if (script) return script(command);
    return unscripted_ == Unscripted::kSucceeds ? Exited(0) : Exited(127, "command not found");
  }

  std::vector<core::Command> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) out.push_back(c.argv);
    return out;
  }
  // The argument lists run since the last call.
  std::vector<std::vector<std::string>> TakeCalls() {
    std::vector<std::vector<std::string>> out;
    std::lock_guard lock(mu_);
    for (auto& c : calls_) out.push_back(std::move(c.argv));
    calls_.clear();
    return out;
  }
  size_t CountOf(const std::vector<std::string>& argv) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.argv == argv ? 1 : 0;
    return n;
  }

 private:
  const Unscripted unscripted_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::variant<core::CommandResult, Error>> answers_;
  Script script_;
  std::function<void()> before_answer_;
  std::vector<core::Command> calls_;
};

}  // namespace keelbox::fakes
