#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace keelbox::core {

// One command to run: an argument list, looked up through PATH when argv[0] has no "/".
struct Command {
  enum class Output { kCombined, kSeparate };

  std::vector<std::string> argv;
  // Time limit before scaling by the clock; zero means none. On expiry the whole process group
  // of the command is killed.
  Clock::Duration timeout{0};
  Output output = Output::kCombined;
  std::string stdin_data;              // written to the command's standard input, then closed
  std::vector<std::string> extra_env;  // "NAME=value" entries added to the environment
  std::string dir;                     // working directory; empty keeps the daemon's
};

struct CommandResult {
  int exit_code = -1;      // exit status, -1 when ended by a signal
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed because the time limit ran out
  std::string out;         // standard output, or both streams with Output::kCombined
  std::string err;         // standard error with Output::kSeparate

  bool Ok() const { return exit_code == 0 && !timed_out; }
  // "exit status 2", "signal: killed" and the like, for callers that report a failed run.
  std::string Describe() const;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to its end. Errors are only those of starting it (no such program, no
  // permission, resources); a command that runs and fails is a result with its exit status.
  virtual Result<CommandResult> Run(const Command& command) = 0;
};

// The "/bin/bash" "-c" form for the commands that are specified as a shell text. Every value
// inserted into such a text must go through ShellQuote.
Command BashCommand(std::string text, Clock::Duration timeout = Clock::Duration{0});

// Quotes a value for a bash text: 'it'\''s' style, so the value is always one word.
std::string ShellQuote(std::string_view value);

// Runs commands as child processes in their own process group.
class ProcessRunner final : public CommandRunner {
 public:
  // Ignores SIGPIPE process-wide: a command that closes its input early must be a result, not
  // the end of the daemon.
  explicit ProcessRunner(Clock& clock);
  Result<CommandResult> Run(const Command& command) override;

 private:
  Clock& clock_;
};

}  // namespace keelbox::core
