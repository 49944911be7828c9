#pragma once

// The process-wide logger.
//
//   log::Infof("disk %s has %d partitions", name, n);    // printf-style (core::Sprintf)
//   log::Info("Version:", version);                      // values joined (core::Sprint)
//   log::Warnw("quota refused", {{"bucket", b}, {"bytes", n}});  // structured fields
//
// Every record carries the caller's position ("core/config.cc:42"), taken from the first
// argument through std::source_location. Each record goes as a text line to the rotating file
// set and as a JSON line to standard output. Until SetUp has run, records go to standard output
// only, written by the logging thread.
//
// Once SetUp has run, a record is encoded on the logging thread and written by the logger's
// writer thread in batches (core/log_batch_writer.h): lines keep their order, none is dropped
// (a full queue makes the logging thread wait), and Flush returns once every line logged before
// it is written. The daemon flushes in its shutdown routine; a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) flushes before the process ends, and so does exit().
//
// In the text line the message and the caller have their control characters escaped ("\n",
// "\t", "\x1b", "\u0085"), so that no value can begin a line of its own or shift the columns.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace keelbox::core {
class BatchWriter;
class Clock;
class Writer;
}  // namespace keelbox::core

namespace keelbox::log {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// A structured field of a record: text, whole number, fraction or flag. Text is referred to,
// not copied; it lives as long as the logging call.
struct Field {
  enum class Kind : unsigned char { kText, kInt, kDouble, kBool };

  std::string_view key;
  Kind kind = Kind::kText;
  std::string_view text;
  int64_t i = 0;
  double d = 0;
  bool b = false;

  Field(std::string_view k, std::string_view v) : key(k), text(v) {}
  Field(std::string_view k, const char* v) : key(k), text(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), text(v) {}
  Field(std::string_view k, const ::keelbox::Error& e) : key(k), text(e.message) {}
  Field(std::string_view k, bool v) : key(k), kind(Kind::kBool), b(v) {}
  template <std::integral T>  // bool takes the overload above
  Field(std::string_view k, T v) : key(k), kind(Kind::kInt), i(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  Field(std::string_view k, T v) : key(k), kind(Kind::kDouble), d(static_cast<double>(v)) {}
};

// One record as the encoders see it.
struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view caller;  // "core/config.cc:42"
  std::string_view msg;
  std::span<const Field> fields;
};

// The last directory, "/", the file name, ":" and the line: "core/config.cc:42".
std::string CallerOf(std::string_view file, uint_least32_t line);
inline std::string CallerOf(const std::source_location& loc) {
  return CallerOf(loc.file_name(), loc.line());
}
// Appends `s` as a JSON string; invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// Appends `s` with control characters escaped: "\n", "\r", "\t", other C0 characters and DEL
// as "\xHH", C1 characters as "\uHHHH", bytes that are not UTF-8 as "\xHH".
void AppendTextEscaped(std::string& out, std::string_view s);

// What a log line shows of a payload that comes from outside (a broker message, a queue argument,
// a request body): anyone who can send one must not be able to fill the disk, and through the
// size cap push older logs out. Up to `limit` bytes it is the payload itself; a longer one is cut
// at a character boundary at most `limit` bytes in, followed by "... (<n> bytes)".
inline constexpr size_t kPayloadLogLimit = 1024;
std::string Excerpt(std::string_view payload, size_t limit = kPayloadLogLimit);

enum class Encoding { kText, kJson };

// One output of a logger: the records from min_level to max_level, encoded, to one writer.
// The console output also takes the lines given to WriteRaw (raw_lines).
struct Output {
  Level min_level = Level::kDebug;
  Level max_level = Level::kError;
  Encoding encoding = Encoding::kText;
  std::shared_ptr<core::Writer> writer;
  bool raw_lines = false;
};

// Who writes a logger's lines: the logging thread itself, or the logger's writer thread.
enum class Delivery { kCallerThread, kWriterThread };

// Where console lines and start-up messages go. Empty members mean standard output and
// standard error; tests put capturing writers here.
struct Console {
  std::shared_ptr<core::Writer> out;
  std::shared_ptr<core::Writer> err;
};

class Logger {
 public:
  // `clock` gives the time of each record and must outlive the logger. Failed writes are reported
  // on `errors`: with the writer thread once until that output works again (then said too).
  Logger(std::vector<Output> outputs, const core::Clock& clock,
         std::shared_ptr<core::Writer> errors, Delivery delivery = Delivery::kCallerThread);
  ~Logger();  // writes what is waiting
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, const std::source_location& loc, std::string_view msg,
           std::span<const Field> fields = {}) const;
  bool Enabled(Level level) const { return level >= min_level_; }

  // A line written as it is to the raw-line outputs, in order with the records: the HTTP
  // access line on standard output.
  void WriteRaw(std::string_view line) const;
  // Returns once every line given before is written.
  void Flush() const;
  // The writer thread's queue; null with Delivery::kCallerThread.
  core::BatchWriter* batch() const { return batch_.get(); }

 private:
  void ReportWriteError(const ::keelbox::Error& e) const;

  std::vector<Output> outputs_;
  const core::Clock& clock_;
  std::shared_ptr<core::Writer> errors_;
  Level min_level_;
  std::unique_ptr<core::BatchWriter> batch_;
};

// Makes `logger` the process-wide logger and returns the previous one; nullptr puts back the
// console-only logger used before set-up.
std::shared_ptr<Logger> Install(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Current();

// Flushes the process-wide logger.
void Flush();
// WriteRaw on the process-wide logger.
void WriteConsoleLine(std::string_view line);

// A logger with only the JSON console output, from DEBUG.
std::shared_ptr<Logger> MakeConsoleLogger(const core::Clock& clock, const Console& console = {},
                                          Delivery delivery = Delivery::kCallerThread);

// The three outputs, written by a writer thread: text to the rotating set on `low_path`
// (min_level up to INFO), text to the rotating set on `high_path` (WARN and above), JSON on the
// console (min_level and above). When both paths are the same file set, one rotating writer
// takes both level ranges, so that the file holds the lines in the order they were logged.
// `max_total_bytes` caps each rotating set (0: no cap).
Result<std::shared_ptr<Logger>> InitLogger(const std::string& low_path,
                                           const std::string& high_path, Level min_level,
                                           const core::Clock& clock, const Console& console = {},
                                           uint64_t max_total_bytes = 0);

enum class SetUpOutcome {
  kReady,        // file and console logging in place
  kConsoleOnly,  // the log directory could not be made; logging goes to the console only
  kFailed,       // no rotating writer could be built; start-up should stop
};

struct SetUpResult {
  SetUpOutcome outcome = SetUpOutcome::kReady;
  ::keelbox::Error error;  // set unless kReady

  bool ok() const { return outcome == SetUpOutcome::kReady; }
};

// Sets up the process-wide logger on "<dir>/keelbox.log": prints "Start initializing the
// logging module", creates `dir` (0777 before the umask) or prints "init log failed :<error>"
// and leaves a console-only logger, touches "<dir>/keelbox.log" (0666) or prints "Failed to
// open log file :<error>" and goes on, then installs the file and console logger at DEBUG.
// When the rotating writers cannot be built it prints "The log service is abnormally started"
// on the error stream and returns kFailed; the caller ends the process. The files of the set
// are kept under `max_total_bytes` (0: no cap). From here on a fatal signal or exit() flushes
// the logger.
SetUpResult SetUp(const std::string& dir, core::Clock& clock, const Console& console = {},
                  uint64_t max_total_bytes = 0);

// The format or message of a logging call, with the caller's position.
struct FormatLoc {
  std::string_view fmt;
  std::source_location loc;

  FormatLoc(const char* f, std::source_location l = std::source_location::current())
      : fmt(f ? f : ""), loc(l) {}
  FormatLoc(std::string_view f, std::source_location l = std::source_location::current())
      : fmt(f), loc(l) {}
  FormatLoc(const std::string& f, std::source_location l = std::source_location::current())
      : fmt(f), loc(l) {}
};

// The first value of a Sprint-style call, with the caller's position.
struct ValueLoc {
  core::FmtArg arg;
  std::source_location loc;

  template <class T>
  ValueLoc(const T& v, std::source_location l = std::source_location::current())
      : arg(core::MakeFmtArg(v)), loc(l) {}
};

namespace detail {
bool Enabled(Level level);
void Emit(Level level, const std::source_location& loc, std::string_view msg,
          std::span<const Field> fields);
void EmitFormat(Level level, const FormatLoc& f, std::span<const core::FmtArg> args);
void EmitValues(Level level, const std::source_location& loc, std::span<const core::FmtArg> args);

template <class... Args>
void Format(Level level, const FormatLoc& f, const Args&... args) {
  const std::array<core::FmtArg, sizeof...(Args)> a{core::MakeFmtArg(args)...};
  EmitFormat(level, f, a);
}

template <class... Rest>
void Values(Level level, const ValueLoc& first, const Rest&... rest) {
  const std::array<core::FmtArg, 1 + sizeof...(Rest)> a{first.arg, core::MakeFmtArg(rest)...};
  EmitValues(level, first.loc, a);
}
}  // namespace detail

template <class... Args>
void Debugf(FormatLoc f, const Args&... args) {
  detail::Format(Level::kDebug, f, args...);
}
template <class... Args>
void Infof(FormatLoc f, const Args&... args) {
  detail::Format(Level::kInfo, f, args...);
}
template <class... Args>
void Warnf(FormatLoc f, const Args&... args) {
  detail::Format(Level::kWarn, f, args...);
}
template <class... Args>
void Errorf(FormatLoc f, const Args&... args) {
  detail::Format(Level::kError, f, args...);
}

template <class... Rest>
void Debug(ValueLoc first, const Rest&... rest) {
  detail::Values(Level::kDebug, first, rest...);
}
template <class... Rest>
void Info(ValueLoc first, const Rest&... rest) {
  detail::Values(Level::kInfo, first, rest...);
}
template <class... Rest>
void Warn(ValueLoc first, const Rest&... rest) {
  detail::Values(Level::kWarn, first, rest...);
}
template <class... Rest>
void Error(ValueLoc first, const Rest&... rest) {
  detail::Values(Level::kError, first, rest...);
}

inline void Debugw(FormatLoc msg, std::initializer_list<Field> fields = {}) {
  detail::Emit(Level::kDebug, msg.loc, msg.fmt, {fields.begin(), fields.size()});
}
inline void Infow(FormatLoc msg, std::initializer_list<Field> fields = {}) {
  detail::Emit(Level::kInfo, msg.loc, msg.fmt, {fields.begin(), fields.size()});
}
inline void Warnw(FormatLoc msg, std::initializer_list<Field> fields = {}) {
  detail::Emit(Level::kWarn, msg.loc, msg.fmt, {fields.begin(), fields.size()});
}
inline void Errorw(FormatLoc msg, std::initializer_list<Field> fields = {}) {
  detail::Emit(Level::kError, msg.loc, msg.fmt, {fields.begin(), fields.size()});
}

}  // namespace keelbox::log
