#pragma once

// JSON results for the envelope. Only handler files include this header: it brings in
// nlohmann/json. Records keep their key order when built as nlohmann::ordered_json.
//
//   nlohmann::ordered_json result = {{"id", id}, {"username", name}};
//   return http::Success(result);

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "http/response.h"

namespace keelbox::http {

// Serializes a JSON value compactly; invalid UTF-8 in texts becomes U+FFFD.
inline JsonText ToJsonText(const nlohmann::json& value) {
  return JsonText{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}
inline JsonText ToJsonText(const nlohmann::ordered_json& value) {
  return JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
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
