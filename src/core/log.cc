/*
 * Turns logging calls into text or JSON lines and delivers them to a logger's outputs, written
 * directly or queued for a writer thread. A call enters through the detail functions, takes the
 * current logger from one atomic slot and is encoded by Logger::Log on the calling thread, at most
 * once per encoding. SetUp builds the file and console logger through InitLogger, puts it in the
 * slot with Install, and after that hooks fatal signals and exit so that queued lines still get
 * out. Install also keeps the signal handler's bare queue pointer in step with the slot.
 */
#include "core/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/log_batch_writer.h"
#include "core/log_writer.h"
#include "core/time_text.h"

namespace keelbox::log {
namespace {

constexpr std::string_view kStartMessage = "Start initializing the logging module";
constexpr std::string_view kInitFailed = "init log failed :";
constexpr std::string_view kOpenFailed = "Failed to open log file :";
constexpr std::string_view kAbnormalStart = "The log service is abnormally started";
constexpr std::string_view kLogFileName = "keelbox.log";

// Callers without a writer of their own share one FdWriter per descriptor. An fd other than 1
// gives standard error.
std::shared_ptr<core::Writer> OrFd(const std::shared_ptr<core::Writer>& w, int fd) {
  if (w) return w;
  static const auto kStdout = std::make_shared<core::FdWriter>(1);
  static const auto kStderr = std::make_shared<core::FdWriter>(2);
  return fd == 1 ? kStdout : kStderr;
}

// Allocated and not freed, because loggers keep a reference to their clock and the one in the slot
// outlives static destruction.
const core::Clock& DefaultClock() {
  static const auto* clock = new core::SystemClock();
  return *clock;
}

// The process-wide logger. Never destroyed, so logging from other static destructors is safe.
std::atomic<std::shared_ptr<Logger>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(MakeConsoleLogger(DefaultClock()));
  return *slot;
}

// The writer thread of the process-wide logger, for the fatal signal handler (which cannot
// touch the shared pointer).
std::atomic<core::BatchWriter*> g_signal_batch{nullptr};

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Parallel to kFatalSignals: entry i holds the action that was in place for signal i.
struct sigaction g_previous[kFatalSignals.size()];

void OnFatalSignal(int sig) {
  if (core::BatchWriter* batch = g_signal_batch.load()) {
    batch->FlushFromSignal(std::chrono::seconds(2));
  }
  // Then whatever was there before (the default: end with a core dump) takes the signal.
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    // The old action must be back before the raise below. Otherwise the raise would enter this
    // handler again, without end.
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

// Installed once, by the first SetUp.
void FlushOnFatalSignalsAndExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // Leaves the signal unblocked while its handler runs, so the raise at the end of OnFatalSignal
    // takes effect at once instead of staying pending until the handler returns.
    sa.sa_flags = SA_NODEFER;
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    }
    // Flushes whichever logger is current at exit, not the one current now. The slot is not
    // destroyed, so it is still usable then.
    std::atexit([] { Flush(); });
  });
}

void AppendDouble(std::string& out, double d) {
  // JSON has no literal for NaN or the infinities, so they are written as quoted strings.
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Fixed notation has no exponent, so extreme values get long: the largest double has 309
    // digits before the point, and the smallest ones need about 325 characters. 400 bytes hold
    // them all, which is why ec is not looked at.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, end - buf);
  }
}

// Fields as JSON members: "k":v,"k2":v2 (without braces).
void AppendFields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, f.key);
    out += ':';
    switch (f.kind) {
      case Field::Kind::kText:
        AppendJsonString(out, f.text);
        break;
      case Field::Kind::kInt:
        out += std::to_string(f.i);
        break;
      case Field::Kind::kDouble:
        AppendDouble(out, f.d);
        break;
      case Field::Kind::kBool:
        out += f.b ? "true" : "false";
        break;
    }
  }
}

// Keeps the last two path components: in "/src/core/config.cc" the last slash is at 9 and the one
// before it at 4, so five characters are dropped and "core/config.cc" remains. A path with fewer
// slashes is kept whole. The last > 0 test stops last - 1 from wrapping round for "/config.cc".
void AppendCaller(std::string& out, std::string_view file, uint_least32_t line) {
  std::string_view path = file;
  const size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  out += path;
  out += ':';
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, line);
  out.append(buf, end);
}

// "ts\tLEVEL\tcaller\tmsg[\t{fields}]\n", the caller and the message escaped.
void AppendText(std::string& out, const Record& r) {
  core::AppendLocalTimeText(out, r.time);
  out += '\t';
  out += LevelName(r.level);
  out += '\t';
  AppendTextEscaped(out, r.caller);
  out += '\t';
  AppendTextEscaped(out, r.msg);
  if (!r.fields.empty()) {
    out += "\t{";
    AppendFields(out, r.fields);
    out += '}';
  }
  out += '\n';
}

// {"level":..,"ts":..,"file":..,"msg":..,<fields>}\n
void AppendJson(std::string& out, const Record& r) {
  out += "{\"level\":\"";
  out += LevelName(r.level);
  out += "\",\"ts\":\"";
  core::AppendLocalTimeText(out, r.time);
  out += "\",\"file\":";
  AppendJsonString(out, r.caller);
  out += ",\"msg\":";
  AppendJsonString(out, r.msg);
  if (!r.fields.empty()) {
    out += ',';
    AppendFields(out, r.fields);
  }
  out += "}\n";
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a number cast to Level that matches no enumerator.
  return "INFO";
}

std::string CallerOf(std::string_view file, uint_least32_t line) {
  std::string out;
  AppendCaller(out, file, line);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that starts no valid sequence. Just that byte is consumed, so
      // two bad bytes in a row give two replacement characters and the scan picks up again at the
      // next valid one.
      const size_t n = core::Utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    core::AppendJsonEscape(out, c);
  }
  out += '"';
}

std::string Excerpt(std::string_view payload, size_t limit) {
  if (payload.size() <= limit) return std::string(payload);
  // The payload is longer than limit here, so payload[cut] is in range. With limit 1024 and a
  // three-byte character at 1023 to 1025, payload[1024] is a continuation byte, so cut drops to
  // 1023 and the whole character is left out. Three steps are enough for the longest UTF-8
  // character, and they bound the loss when the payload is not UTF-8 at all.
  size_t cut = limit;
  // Back off over UTF-8 continuation bytes, so that the cut splits no character.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80;
       ++i) {
    --cut;
  }
  std::string out(payload.substr(0, cut));
  out += "... (";
  out += std::to_string(payload.size());
  out += " bytes)";
  return out;
}

void AppendTextEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](std::string_view prefix, unsigned char byte) {
    out += prefix;
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  size_t plain_from = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    // Printable ASCII just extends the current run. That includes the backslash, so a backslash
    // followed by n in the input looks the same as an escaped newline in the output.
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      n = core::Utf8Length(s, i);
      // U+0080 to U+009F are C2 80 to C2 9F.
      const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
      // A valid character outside the C1 range joins the run as it is.
      if (n != 0 && !c1) {
        i += n;
        continue;
      }
      out.append(s.data() + plain_from, i - plain_from);
      if (c1) {
        escape("\\u00", static_cast<unsigned char>(s[i + 1]));
      } else {
        // Not valid UTF-8: escape this one byte and resume at the next.
        n = 1;
        escape("\\x", c);
      }
    } else {
      out.append(s.data() + plain_from, i - plain_from);
      if (c == '\n' || c == '\r' || c == '\t') {
        core::AppendJsonEscape(out, c);  // "\n", "\r", "\t"
      } else {
        escape("\\x", c);
      }
    }
    i += n;
    // The next run starts after the escaped bytes, which must not be copied again.
    plain_from = i;
  }
  out.append(s.data() + plain_from, s.size() - plain_from);
}

Logger::Logger(std::vector<Output> outputs, const core::Clock& clock,
               std::shared_ptr<core::Writer> errors, Delivery delivery)
    : outputs_(std::move(outputs)),
      clock_(clock),
      errors_(OrFd(errors, 2)),
      min_level_(Level::kError) {
  // min_level_ ends as the lowest threshold of the outputs, so Enabled can turn a record away
  // before it is encoded. It starts at kError, the highest level.
  for (const Output& o : outputs_) {
    if (o.min_level < min_level_) min_level_ = o.min_level;
  }
  if (delivery == Delivery::kWriterThread) {
    std::vector<std::shared_ptr<core::Writer>> writers;
    writers.reserve(outputs_.size());
    // Null writers are passed on too, so that a writer's position here equals its index in
    // outputs_. Log and WriteRaw put that index into their pieces.
    for (const Output& o : outputs_) writers.push_back(o.writer);
    batch_ = std::make_unique<core::BatchWriter>(
        std::move(writers), [this](size_t, const ::keelbox::Error* e) {
          // A null error means that an output which had been failing works again. The callback
          // uses errors_ and clock_ through this, so the queue has to end before those members do,
          // as the destructor ensures.
          if (e != nullptr) {
            ReportWriteError(*e);
          } else {
            (void)errors_->Write(core::LocalTimeText(clock_.Now()) + " log writes work again\n");
          }
        });
  }
}

Logger::~Logger() {
  // The writer thread ends (writing what waits) before the outputs go.
  batch_.reset();
}

void Logger::ReportWriteError(const ::keelbox::Error& e) const {
  (void)errors_->Write(core::LocalTimeText(clock_.Now()) + " write error: " + e.message + "\n");
}

void Logger::Log(Level level, const std::source_location& loc, std::string_view msg,
                 std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  // Per-thread buffers: encoding a record allocates nothing once they have grown.
  thread_local std::string caller;
  thread_local std::string text;
  thread_local std::string json;
  caller.clear();
  text.clear();
  json.clear();
  AppendCaller(caller, loc.file_name(), loc.line());
  // The clock is read once per record, so its text and JSON lines carry the same time.
  const Record r{level, clock_.Now(), caller, msg, fields};
  // Room for eight queued lines per record. With a writer thread, outputs beyond the eighth match
  // are written directly by the calling thread.
  std::array<core::BatchWriter::Piece, 8> pieces;
  size_t n = 0;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Output& o = outputs_[i];
    if (level < o.min_level || level > o.max_level || !o.writer) continue;
    std::string& line = o.encoding == Encoding::kText ? text : json;
    // An empty buffer means this encoding has not been made yet. An encoded line ends in a newline
    // and so is never empty, and later outputs with the same encoding reuse it.
    if (line.empty()) {
      o.encoding == Encoding::kText ? AppendText(line, r) : AppendJson(line, r);
    }
    if (batch_ && n < pieces.size()) {
      pieces[n++] = {i, line};
    } else if (auto st = o.writer->Write(line); !st) {
      ReportWriteError(st.error());
    }
  }
  // The lines of one record are handed over in a single call. n is above zero only when batch_ is
  // set, so the pointer is valid here.
  if (n > 0) batch_->Append(r.time, std::span(pieces.data(), n));
}

// No level test and no encoding: raw_lines alone selects the outputs. No newline is added, so the
// caller includes it in the line.
void Logger::WriteRaw(std::string_view line) const {
  std::array<core::BatchWriter::Piece, 8> pieces;
  size_t n = 0;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Output& o = outputs_[i];
    if (!o.raw_lines || !o.writer) continue;
    if (batch_ && n < pieces.size()) {
      pieces[n++] = {i, line};
    } else if (auto st = o.writer->Write(line); !st) {
      ReportWriteError(st.error());
    }
  }
  if (n > 0) batch_->Append(clock_.Now(), std::span(pieces.data(), n));
}

void Logger::Flush() const {
  // Without a writer thread nothing waits, since Log and WriteRaw have already written on the
  // calling thread.
  if (batch_) batch_->Flush();
}

std::shared_ptr<Logger> Install(std::shared_ptr<Logger> logger) {
  if (!logger) logger = MakeConsoleLogger(DefaultClock());
  // Comes before the exchange for two reasons: the move empties logger, and the previous logger
  // may be destroyed as soon as the caller drops the returned pointer. A handler that starts after
  // that must find the new queue. The value is null for a logger without a writer thread, and the
  // handler then skips the flush.
  g_signal_batch.store(logger->batch());
  return Slot().exchange(std::move(logger));
}

// The returned pointer shares ownership, so a logger replaced by Install during a call lives until
// that call is done with it.
std::shared_ptr<Logger> Current() { return Slot().load(); }

void Flush() { Current()->Flush(); }

void WriteConsoleLine(std::string_view line) { Current()->WriteRaw(line); }

std::shared_ptr<Logger> MakeConsoleLogger(const core::Clock& clock, const Console& console,
                                          Delivery delivery) {
  std::vector<Output> outputs;
  outputs.push_back({Level::kDebug, Level::kError, Encoding::kJson, OrFd(console.out, 1), true});
  return std::make_shared<Logger>(std::move(outputs), clock, OrFd(console.err, 2), delivery);
}

Result<std::shared_ptr<Logger>> InitLogger(const std::string& low_path,
                                           const std::string& high_path, Level min_level,
                                           const core::Clock& clock, const Console& console,
                                           uint64_t max_total_bytes) {
  auto low = core::GetWriter(low_path, clock, max_total_bytes);
  if (!low) return std::unexpected(low.error());
  std::vector<Output> outputs;
  // The paths are compared as strings, so two spellings of one file take the branch with two
  // outputs.
  if (low_path == high_path) {
    outputs.push_back({min_level, Level::kError, Encoding::kText, std::move(*low)});
  } else {
    auto high = core::GetWriter(high_path, clock, max_total_bytes);
    if (!high) return std::unexpected(high.error());
    // The two files split the levels without overlap. With min_level kDebug this one takes DEBUG
    // and INFO and the other WARN and ERROR. With kError this range is empty, and std::max raises
    // the other's lower bound to ERROR.
    outputs.push_back({min_level, Level::kInfo, Encoding::kText, std::move(*low)});
    outputs.push_back(
        {std::max(min_level, Level::kWarn), Level::kError, Encoding::kText, std::move(*high)});
  }
  outputs.push_back({min_level, Level::kError, Encoding::kJson, OrFd(console.out, 1), true});
  return std::make_shared<Logger>(std::move(outputs), clock, OrFd(console.err, 2),
                                  Delivery::kWriterThread);
}

SetUpResult SetUp(const std::string& dir, core::Clock& clock, const Console& console,
                  uint64_t max_total_bytes) {
  namespace fs = std::filesystem;
  const auto out = OrFd(console.out, 1);
  const auto err = OrFd(console.err, 2);
  (void)out->Write(kStartMessage);

  std::error_code ec;
  // A relative directory is fixed against the current directory now, so a later change of
  // directory does not move the log. An empty one means the current directory. The error_code
  // overloads report failure through ec instead of throwing.
  fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (!ec) {
    // Missing parents are made too, each 0777 before the umask.
    fs::create_directories(abs, ec);
    // is_directory can fail and set ec itself. The last test keeps that error instead of replacing
    // it with not_a_directory.
    if (!ec && !fs::is_directory(abs, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (ec) {
    const std::string text = "mkdir " + abs.string() + ": " + ec.message();
    (void)out->Write(std::string(kInitFailed) + text + "\n");
    // The process goes on with a working logger, so this path needs the flush hooks as well.
    Install(MakeConsoleLogger(clock, console, Delivery::kWriterThread));
    FlushOnFatalSignalsAndExit();
    return {SetUpOutcome::kConsoleOnly, ::keelbox::Error(ErrorKind::kIo, text)};
  }

  const std::string path = (abs / kLogFileName).string();
  // Opened only to create the file and to report early if that fails; the descriptor is closed
  // again at once. Existing content stays, as there is no O_TRUNC. A failure is printed and
  // start-up continues.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    (void)out->Write(std::string(kOpenFailed) + "open " + path + ": " + std::strerror(errno) +
                     "\n");
  } else {
    ::close(fd);
  }

  // Giving the same path twice selects the single text output that covers the whole level range.
  auto logger = InitLogger(path, path, Level::kDebug, clock, console, max_total_bytes);
  if (!logger) {
    (void)err->Write(std::string(kAbnormalStart) + "\n");
    // Nothing has been installed at this point, so the previous logger stays current.
    return {SetUpOutcome::kFailed, logger.error()};
  }
  Install(std::move(*logger));
  // Follows Install, so the handler's queue pointer is already set when the signals are first
  // hooked.
  FlushOnFatalSignalsAndExit();
  return {};
}

namespace detail {

bool Enabled(Level level) { return Current()->Enabled(level); }

void Emit(Level level, const std::source_location& loc, std::string_view msg,
          std::span<const Field> fields) {
  // Needs no level test of its own, because Log begins with one.
  Current()->Log(level, loc, msg, fields);
}

void EmitFormat(Level level, const FormatLoc& f, std::span<const core::FmtArg> args) {
  // One pointer serves both the test and the write, so a concurrent Install cannot put them on
  // different loggers. Testing first saves the formatting for a disabled level.
  const auto logger = Current();
  if (!logger->Enabled(level)) return;
  logger->Log(level, f.loc, core::SprintfArgs(f.fmt, args));
}

void EmitValues(Level level, const std::source_location& loc, std::span<const core::FmtArg> args) {
  const auto logger = Current();
  if (!logger->Enabled(level)) return;
  // The values are joined only after the level test has passed, as in EmitFormat.
  logger->Log(level, loc, core::SprintArgs(args));
}

}  // namespace detail
}  // namespace keelbox::log
