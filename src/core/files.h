#pragma once

// Whole-file reads, existence checks and the text of failed system calls, as every subsystem
// writes them into its messages: "open /opt/.version: no such file or directory".

#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::core {

// The text of an errno value in lower case: "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", the form of every failed call on a file.
std::string SysErrorText(std::string_view op, std::string_view path, int err);

// The whole content of the file at `path`. A file that does not exist fails with kNotFound,
// any other failure with kIo ("open <path>: ...", "read <path>: ..."). The messages name `shown`
// when it is given (the configured path of a file read under the sandbox root).
Result<std::string> ReadFile(const std::string& path, std::string_view shown = {});

// Marks a descriptor close-on-exec: for descriptors a library opens without the flag (sockets of
// asio, hiredis, libcurl, the MySQL client), so that no program the daemon starts inherits them.
// False (errno set) when the descriptor cannot be changed.
bool SetCloseOnExec(int fd);

// True when the status of `path` can be read.
bool Exists(const std::string& path);

// True only when a status read says `path` does not exist; false when it exists or cannot be
// checked for another reason.
bool Missing(const std::string& path);

}  // namespace keelbox::core
