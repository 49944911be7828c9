/*
 * Runs commands for the appliance operations and turns their outcome into errors. Callers build a
 * command with Argv, or a bash text from words quoted by Word, and pass it to Run or RunChecked.
 */
#include "appliance/shell.h"

#include <unistd.h>

#include <cerrno>

#include "core/log.h"

namespace keelbox::appliance::shell {
namespace {

bool PlainChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal that interrupts the write is no failure; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently: a closed output must not change the outcome of the command being echoed.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Word(std::string_view value) {
  // An empty value left bare would vanish from the bash text and shift the words after it.
  if (value.empty()) return core::ShellQuote(value);
  for (char c : value) {
    if (!PlainChar(c)) return core::ShellQuote(value);
  }
  return std::string(value);
}

core::Command Argv(std::vector<std::string> argv, core::Clock::Duration timeout) {
  core::Command c;
  c.argv = std::move(argv);
  c.timeout = timeout;
  return c;
}

Error Failure(const core::CommandResult& result) {
  return Error(result.timed_out ? ErrorKind::kTimeout : ErrorKind::kUnknown, result.Describe());
}

Result<core::CommandResult> Run(core::CommandRunner& runner, core::Command command, bool echo) {
  // Replaces the caller's output mode, since the echo below needs the two streams apart.
  if (echo) command.output = core::Command::Output::kSeparate;
  auto result = runner.Run(command);
  if (!result) return result;
  if (echo) {
    WriteAll(STDOUT_FILENO, result->out);
    WriteAll(STDERR_FILENO, result->err);
  }
  // Tested after the echo, so the output of a failed command is still shown.
  if (!result->Ok()) return std::unexpected(Failure(*result));
  return result;
}

Status RunChecked(core::CommandRunner& runner, core::Command command) {
  auto r = Run(runner, std::move(command), /*echo=*/true);
  if (!r) {
    log::Error("check error is :", r.error());
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace keelbox::appliance::shell
