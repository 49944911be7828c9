#pragma once

// Installs a logger that keeps every record's message (with its level) for the test and puts
// the previous logger back at the end.
//
//   fakes::LogCapture log(clock);
//   ...
//   EXPECT_TRUE(log.Has("ERROR", "install failed"));

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "fakes/capture_writer.h"

namespace keelbox::fakes {

class LogCapture {
 public:
  explicit LogCapture(const core::Clock& clock) : sink_(std::make_shared<CaptureWriter>()) {
    std::vector<log::Output> outputs;
    outputs.push_back(
        log::Output{log::Level::kDebug, log::Level::kError, log::Encoding::kText, sink_});
    previous_ = log::Install(std::make_shared<log::Logger>(std::move(outputs), clock, sink_));
  }
  ~LogCapture() { log::Install(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL msg" of each record, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = sink_->text();
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      lines.push_back(Parse(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
  }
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
  // A text record is "ts\tLEVEL\tcaller\tmsg" on one line, with line breaks and tabs of the
  // message escaped ("\\n", "\\t"); the message is given back as it was logged.
  static std::string Parse(std::string_view record) {
    std::string parts[3];
    for (auto& part : parts) {
      const size_t tab = record.find('\t');
      if (tab == std::string_view::npos) break;
      part = std::string(record.substr(0, tab));
      record.remove_prefix(tab + 1);
    }
    std::string msg;
    for (size_t i = 0; i < record.size(); ++i) {
      if (record[i] == '\\' && i + 1 < record.size() &&
          (record[i + 1] == 'n' || record[i + 1] == 't')) {
        msg += record[++i] == 'n' ? '\n' : '\t';
      } else {
        msg += record[i];
      }
    }
    return parts[1] + " " + msg;
  }

  std::shared_ptr<CaptureWriter> sink_;
  std::shared_ptr<log::Logger> previous_;
};

}  // namespace keelbox::fakes
