#include "http/json.h"

#include <charconv>
#include <cstdint>

namespace keelbox::http {
namespace {

template <class T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Writes `v` compactly with every text (keys too) through AppendJsonString, so that a result
// built with nlohmann escapes exactly as one written by hand.
template <class Json>
void AppendValue(std::string& out, const Json& v) {
  using Type = typename Json::value_t;
  switch (v.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      AppendNumber(out, v.template get<int64_t>());
      return;
    case Type::number_unsigned:
      AppendNumber(out, v.template get<uint64_t>());
      return;
    case Type::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        AppendValue(out, it.value());
      }
      out += '}';
      return;
    }
    default:  // fractions (nlohmann's shortest form, "1.0", null for NaN), binary values
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

void AppendJson(std::string& out, const nlohmann::json& value) { AppendValue(out, value); }

void AppendJson(std::string& out, const nlohmann::ordered_json& value) { AppendValue(out, value); }

}  // namespace keelbox::http
