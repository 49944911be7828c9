#pragma once

// JSON results for the envelope. Only handler files include this header: it brings in
// nlohmann/json. Records keep their key order when built as nlohmann::ordered_json.
//
//   nlohmann::ordered_json result = {{"id", id}, {"username", name}};
//   return http::Success(result);

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/response.h"

namespace keelbox::http {

// Appends a JSON value compactly, its texts and keys written by AppendJsonString: the same bytes
// as an answer built by hand ("<" as \u003c, invalid UTF-8 as \ufffd, ...).
void AppendJson(std::string& out, const nlohmann::json& value);
void AppendJson(std::string& out, const nlohmann::ordered_json& value);

inline JsonText ToJsonText(const nlohmann::json& value) {
  JsonText out;
  AppendJson(out.text, value);
  return out;
}
inline JsonText ToJsonText(const nlohmann::ordered_json& value) {
  JsonText out;
  AppendJson(out.text, value);
  return out;
}

inline Response Success(const nlohmann::json& result) { return Success(ToJsonText(result)); }
inline Response Success(const nlohmann::ordered_json& result) {
  return Success(ToJsonText(result));
}
// Any other value nlohmann can convert: numbers, flags, lists, maps.
template <class T>
concept OtherJsonResult =
    !std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, nlohmann::json> &&
    !std::is_same_v<T, nlohmann::ordered_json> && !std::is_same_v<T, JsonText>;

template <OtherJsonResult T>
Response Success(const T& result) {
  return Success(ToJsonText(nlohmann::ordered_json(result)));
}

}  // namespace keelbox::http
