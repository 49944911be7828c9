#pragma once

// A log output that keeps everything written to it, for tests that read the log or the access
// lines.
//
//   auto log = std::make_shared<fakes::CaptureWriter>();
//   log::Install(log::MakeConsoleLogger(clock, log::Console{log, log}));

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log_writer.h"

namespace keelbox::fakes {

class CaptureWriter final : public core::Writer {
 public:
  Status Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      text_ += data;
    }
    cv_.notify_all();
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }
  // Waits until `piece` has been written; false after `limit`.
  bool WaitFor(std::string_view piece,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(piece) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

}  // namespace keelbox::fakes
