#pragma once

// Helpers of the storage operations for running commands; not for use outside this folder.

#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"
#include "core/error.h"

namespace keelbox::appliance::shell {

// A value as one word of a bash text: left bare when it consists only of characters that bash
// never reads specially (letters, digits and "_-./:@%+=,"), otherwise quoted with ShellQuote.
// Fixed paths keep their plain look on a real appliance and stay one word under any root.
std::string Word(std::string_view value);

// An argument-list command with an optional time limit.
core::Command Argv(std::vector<std::string> argv, core::Clock::Duration timeout = {});

// A command that ran and failed, as an error: "exit status 2", "signal: killed" (time limit,
// ErrorKind::kTimeout) and the like.
Error Failure(const core::CommandResult& result);

// Runs the command; a start error or a failed run is an error. With `echo` the captured
// standard output and error are written to the daemon's own standard output and error.
Result<core::CommandResult> Run(core::CommandRunner& runner, core::Command command, bool echo);

// Runs the command with its output echoed, logging a failure as Error "check error is :"
// followed by the error text. Most callers go on whatever happened; the failure is returned for
// those whose one action it is.
Status RunChecked(core::CommandRunner& runner, core::Command command);

}  // namespace keelbox::appliance::shell
