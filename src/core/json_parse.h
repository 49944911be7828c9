#pragma once

// Parsing JSON that comes from outside the process: HTTP bodies and tokens, broker payloads,
// queue messages, answers of the cloud, the pools and the package server. nlohmann copies,
// compares and writes values recursively, so a document nested 100000 levels deep parses fine
// and then overflows the stack wherever it is copied or logged. Every such document is refused
// when it nests deeper than kMaxJsonDepth levels, before it is parsed; 64 is far more than any
// document this daemon reads.
// Only .cc files that parse JSON include this header: it brings in nlohmann/json.
//
//   auto doc = core::ParseJson(payload);          // discarded when invalid or too deep
//   auto doc = core::ParseJsonOrThrow(body);      // Json::parse_error for either fault

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace keelbox::core {

inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::string_view kJsonTooDeep = "JSON nested deeper than 64 levels";

// Whether no array or object in `text` opens more than `max_depth` levels deep. Texts are
// skipped with their escapes; `text` need not be valid JSON. One pass, no allocation.
bool JsonDepthWithin(std::string_view text, int max_depth = kMaxJsonDepth);

// Json::parse(text, nullptr, false), also discarded for a text nested too deep.
template <class Json = nlohmann::json>
Json ParseJson(std::string_view text) {
  if (!JsonDepthWithin(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Json::parse(text); a text nested too deep throws Json::parse_error like any other fault.
template <class Json = nlohmann::json>
Json ParseJsonOrThrow(std::string_view text) {
  if (!JsonDepthWithin(text)) {
    throw Json::parse_error::create(101, 0, std::string(kJsonTooDeep), nullptr);
  }
  return Json::parse(text);
}

}  // namespace keelbox::core
