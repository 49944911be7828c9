#pragma once

// A scripted command runner: answers each argument list from a table and records every call.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_runner.h"

namespace keelbox::device::testing {

class FakeRunner final : public core::CommandRunner {
 public:
  // Answers `argv` with this output and exit status.
  void On(std::vector<std::string> argv, std::string out, int exit_code = 0) {
    core::CommandResult r;
    r.exit_code = exit_code;
    r.out = std::move(out);
    answers_[std::move(argv)] = Answer{r, std::nullopt};
  }
  // The "bash" "-c" form of a command text.
  void OnBash(const std::string& text, std::string out, int exit_code = 0) {
    On({"bash", "-c", text}, std::move(out), exit_code);
  }
  // `argv` cannot be started at all.
  void OnStartError(std::vector<std::string> argv, std::string message) {
    answers_[std::move(argv)] = Answer{{}, Error(ErrorKind::kNotFound, std::move(message))};
  }

  // Unscripted commands exit with status 127.
  Result<core::CommandResult> Run(const core::Command& command) override {
    calls_.push_back(command);
    auto it = answers_.find(command.argv);
    if (it == answers_.end()) {
      core::CommandResult r;
      r.exit_code = 127;
      r.out = "command not found";
      return r;
    }
    if (it->second.start_error) return std::unexpected(*it->second.start_error);
    return it->second.result;
  }

  const std::vector<core::Command>& calls() const { return calls_; }
  size_t CountOf(const std::vector<std::string>& argv) const {
    size_t n = 0;
    for (const auto& c : calls_) n += c.argv == argv ? 1 : 0;
    return n;
  }

 private:
  struct Answer {
    core::CommandResult result;
    std::optional<Error> start_error;
  };
  std::map<std::vector<std::string>, Answer> answers_;
  std::vector<core::Command> calls_;
};

}  // namespace keelbox::device::testing
