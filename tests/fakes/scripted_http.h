/*
 * Stands in for core::HttpClient: Do stores the request, then returns what the script answers to
 * it.
 */
#pragma once

// A scripted outbound HTTP client: records every request and answers from a script.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/http_client.h"

namespace keelbox::fakes {

class ScriptedHttp final : public core::HttpClient {
 public:
  using Script = std::function<Result<core::HttpResponse>(const core::HttpRequest&)>;

  explicit ScriptedHttp(Script script) : script_(std::move(script)) {}

  Result<core::HttpResponse> Do(const core::HttpRequest& request) override {
    // Held while the script runs, so concurrent callers reach it one at a time. The mutex is not
    // recursive, so a script must not call Do or requests() on this object.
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

}  // namespace keelbox::fakes
