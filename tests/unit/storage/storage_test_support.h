#pragma once

// Fakes shared by the storage tests: a scripted command runner, a scripted HTTP client and a
// capture of the log.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/log_writer.h"

namespace keelbox::storage::testing {

// A run that exited with `code` and printed `out`.
inline core::CommandResult Exited(int code, std::string out = "") {
  core::CommandResult r;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

// Records every command and answers from a script (by default: exit 0, no output).
class ScriptedRunner final : public core::CommandRunner {
 public:
  using Script = std::function<Result<core::CommandResult>(const core::Command&)>;

  void Answer(Script script) { script_ = std::move(script); }

  Result<core::CommandResult> Run(const core::Command& command) override {
    std::lock_guard lock(mu_);
    calls_.push_back(command);
    return script_ ? script_(command) : Exited(0);
  }

  std::vector<core::Command> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) out.push_back(c.argv);
    return out;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<core::Command> calls_;
};

// Records every request and answers from a script.
class ScriptedHttp final : public core::HttpClient {
 public:
  using Script = std::function<Result<core::HttpResponse>(const core::HttpRequest&)>;

  explicit ScriptedHttp(Script script) : script_(std::move(script)) {}

  Result<core::HttpResponse> Do(const core::HttpRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return script_(request);
  }
  std::vector<core::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<core::HttpRequest> requests_;
};

// Installs a logger that keeps every record's message (with its level) for the test and puts
// the previous logger back at the end.
class LogCapture {
 public:
  explicit LogCapture(const core::Clock& clock) : sink_(std::make_shared<Sink>()) {
    std::vector<log::Output> outputs;
    outputs.push_back(
        log::Output{log::Level::kDebug, log::Level::kError, log::Encoding::kText, sink_});
    previous_ = log::Install(std::make_shared<log::Logger>(std::move(outputs), clock, sink_));
  }
  ~LogCapture() { log::Install(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL msg" of each record, in order.
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // Whether a record is exactly "LEVEL msg".
  bool Has(std::string_view level, std::string_view msg) const {
    const std::string want = std::string(level) + " " + std::string(msg);
    for (const auto& l : Lines()) {
      if (l == want) return true;
    }
    return false;
  }
  // Whether any record contains `text` anywhere.
  bool Mentions(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Text records are "ts\tLEVEL\tcaller\tmsg\n", one per write, with line breaks and tabs of
  // the message escaped ("\\n", "\\t"); the message is kept as it was logged.
  class Sink final : public core::Writer {
   public:
    Status Write(std::string_view data) override {
      std::lock_guard lock(mu_);
      std::string_view rest = data;
      std::string parts[3];
      for (auto& part : parts) {
        const size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) break;
        part = std::string(rest.substr(0, tab));
        rest.remove_prefix(tab + 1);
      }
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      std::string msg;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == 'n' || rest[i + 1] == 't')) {
          msg += rest[++i] == 'n' ? '\n' : '\t';
        } else {
          msg += rest[i];
        }
      }
      lines_.push_back(parts[1] + " " + msg);
      return {};
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Logger> previous_;
};

}  // namespace keelbox::storage::testing
