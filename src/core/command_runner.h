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
  std::string stdin_data;  // written to the command's standard input, then closed
  // "NAME=value" entries added to the child's environment (replacing a daemon variable of the
  // same name); the way to hand a secret to one command without its command line.
  std::vector<std::string> extra_env;
  std::string dir;  // working directory; empty keeps the daemon's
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

// Whether an environment variable of the daemon holds a secret and so stays out of every child
// process: the KEELBOX_* variables whose name holds "KEY", "TOKEN", "SECRET" or "PASSWORD"
// (the local-token and user-token keys, the platform and pool signing tokens, the Wi-Fi key,
// the storage admin token prefix; new secret settings must be named so). Other variables, PATH
// and the stub tools' KEELBOX_STUB_LOG and KEELBOX_STUB_DIR among them, pass.
bool IsSecretEnvName(std::string_view name);

// The environment of a child: `daemon_env` (the daemon's) without its secrets
// (IsSecretEnvName), then `extra` ("NAME=value"), whose names replace the daemon's. The texts
// are those of `daemon_env` and `extra`; both must outlive the result.
std::vector<const char*> ChildEnvironment(const char* const* daemon_env,
                                          const std::vector<std::string>& extra);

// Runs commands as child processes in their own process group, with ChildEnvironment.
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
