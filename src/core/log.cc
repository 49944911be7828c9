#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/log_writer.h"
#include "core/time_text.h"

namespace keelbox::log {
namespace {

constexpr std::string_view kStartMessage = "Start initializing the logging module";
constexpr std::string_view kInitFailed = "init log failed :";
constexpr std::string_view kOpenFailed = "Failed to open log file :";
constexpr std::string_view kAbnormalStart = "The log service is abnormally started";
constexpr std::string_view kLogFileName = "keelbox.log";

std::shared_ptr<core::Writer> OrFd(const std::shared_ptr<core::Writer>& w, int fd) {
  if (w) return w;
  static const auto kStdout = std::make_shared<core::FdWriter>(1);
  static const auto kStderr = std::make_shared<core::FdWriter>(2);
  return fd == 1 ? kStdout : kStderr;
}

const core::Clock& DefaultClock() {
  static const auto* clock = new core::SystemClock();
  return *clock;
}

// The process-wide logger. Never destroyed, so logging from other static destructors is safe.
std::atomic<std::shared_ptr<Logger>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(MakeConsoleLogger(DefaultClock()));
  return *slot;
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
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
  return "INFO";
}

std::string CallerOf(std::string_view file, uint_least32_t line) {
  std::string_view path = file;
  const size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  std::string out(path);
  out += ':';
  out += std::to_string(line);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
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

std::string EncodeText(const Record& r) {
  std::string out = core::LocalTimeText(r.time);
  out += '\t';
  out += LevelName(r.level);
  out += '\t';
  out += r.caller;
  out += '\t';
  out += r.msg;
  if (!r.fields.empty()) {
    out += "\t{";
    AppendFields(out, r.fields);
    out += '}';
  }
  out += '\n';
  return out;
}

std::string EncodeJson(const Record& r) {
  std::string out = "{\"level\":";
  AppendJsonString(out, LevelName(r.level));
  out += ",\"ts\":";
  AppendJsonString(out, core::LocalTimeText(r.time));
  out += ",\"file\":";
  AppendJsonString(out, r.caller);
  out += ",\"msg\":";
  AppendJsonString(out, r.msg);
  if (!r.fields.empty()) {
    out += ',';
    AppendFields(out, r.fields);
  }
  out += "}\n";
  return out;
}

Logger::Logger(std::vector<Output> outputs, const core::Clock& clock,
               std::shared_ptr<core::Writer> errors)
    : outputs_(std::move(outputs)),
      clock_(clock),
      errors_(OrFd(errors, 2)),
      min_level_(Level::kError) {
  for (const Output& o : outputs_) {
    if (o.min_level < min_level_) min_level_ = o.min_level;
  }
}

void Logger::Log(Level level, const std::source_location& loc, std::string_view msg,
                 std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  const std::string caller = CallerOf(loc);
  Record r{level, clock_.Now(), caller, msg, fields};
  std::string text;
  std::string json;
  for (const Output& o : outputs_) {
    if (level < o.min_level || level > o.max_level || !o.writer) continue;
    std::string& line = o.encoding == Encoding::kText ? text : json;
    if (line.empty()) line = o.encoding == Encoding::kText ? EncodeText(r) : EncodeJson(r);
    if (auto st = o.writer->Write(line); !st) {
      (void)errors_->Write(core::LocalTimeText(clock_.Now()) +
                           " write error: " + st.error().message + "\n");
    }
  }
}

std::shared_ptr<Logger> Install(std::shared_ptr<Logger> logger) {
  if (!logger) logger = MakeConsoleLogger(DefaultClock());
  return Slot().exchange(std::move(logger));
}

std::shared_ptr<Logger> Current() { return Slot().load(); }

std::shared_ptr<Logger> MakeConsoleLogger(const core::Clock& clock, const Console& console) {
  std::vector<Output> outputs;
  outputs.push_back({Level::kDebug, Level::kError, Encoding::kJson, OrFd(console.out, 1)});
  return std::make_shared<Logger>(std::move(outputs), clock, OrFd(console.err, 2));
}

Result<std::shared_ptr<Logger>> InitLogger(const std::string& low_path,
                                           const std::string& high_path, Level min_level,
                                           const core::Clock& clock, const Console& console) {
  auto low = core::GetWriter(low_path, clock);
  if (!low) return std::unexpected(low.error());
  auto high = core::GetWriter(high_path, clock);
  if (!high) return std::unexpected(high.error());
  std::vector<Output> outputs;
  outputs.push_back({min_level, Level::kInfo, Encoding::kText, std::move(*low)});
  outputs.push_back(
      {std::max(min_level, Level::kWarn), Level::kError, Encoding::kText, std::move(*high)});
  outputs.push_back({min_level, Level::kError, Encoding::kJson, OrFd(console.out, 1)});
  return std::make_shared<Logger>(std::move(outputs), clock, OrFd(console.err, 2));
}

SetUpResult SetUp(const std::string& dir, core::Clock& clock) { return SetUp(dir, clock, {}); }

SetUpResult SetUp(const std::string& dir, core::Clock& clock, const Console& console) {
  namespace fs = std::filesystem;
  const auto out = OrFd(console.out, 1);
  const auto err = OrFd(console.err, 2);
  (void)out->Write(kStartMessage);

  std::error_code ec;
  fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (!ec) {
    // Missing parents are made too, each 0777 before the umask.
    fs::create_directories(abs, ec);
    if (!ec && !fs::is_directory(abs, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (ec) {
    const std::string text = "mkdir " + abs.string() + ": " + ec.message();
    (void)out->Write(std::string(kInitFailed) + text + "\n");
    Install(MakeConsoleLogger(clock, console));
    return {SetUpOutcome::kConsoleOnly, ::keelbox::Error(ErrorKind::kIo, text)};
  }

  const std::string path = (abs / kLogFileName).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    (void)out->Write(std::string(kOpenFailed) + "open " + path + ": " + std::strerror(errno) +
                     "\n");
  } else {
    ::close(fd);
  }

  auto logger = InitLogger(path, path, Level::kDebug, clock, console);
  if (!logger) {
    (void)err->Write(std::string(kAbnormalStart) + "\n");
    return {SetUpOutcome::kFailed, logger.error()};
  }
  // Lines are written unbuffered, so there is nothing to flush once installed.
  Install(std::move(*logger));
  return {};
}

namespace detail {

bool Enabled(Level level) { return Current()->Enabled(level); }

void Emit(Level level, const std::source_location& loc, std::string_view msg,
          std::span<const Field> fields) {
  Current()->Log(level, loc, msg, fields);
}

void EmitFormat(Level level, const FormatLoc& f, std::span<const core::FmtArg> args) {
  const auto logger = Current();
  if (!logger->Enabled(level)) return;
  logger->Log(level, f.loc, core::SprintfArgs(f.fmt, args));
}

void EmitValues(Level level, const std::source_location& loc, std::span<const core::FmtArg> args) {
  const auto logger = Current();
  if (!logger->Enabled(level)) return;
  logger->Log(level, loc, core::SprintArgs(args));
}

}  // namespace detail
}  // namespace keelbox::log
