#pragma once

#include <expected>
#include <string>
#include <utility>

namespace keelbox {

// Kinds of failure that callers test for; the message is what gets logged or answered.
enum class ErrorKind {
  kUnknown,
  kNotFound,         // a record, file or key that does not exist
  kInvalidArgument,  // outside input that does not fit
  kIo,               // file system or pipe failure
  kTimeout,          // a time limit ran out
  kDatabase,         // a statement or connection failure
  kUnavailable,      // a peer or service that could not be reached
};

struct Error {
  ErrorKind kind = ErrorKind::kUnknown;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  explicit Error(std::string msg) : message(std::move(msg)) {}

  bool Is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;

// A result without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace keelbox
