#pragma once

// Request binding: a JSON body or a query string onto a request record, by key, followed by the
// record's field rules. Only handler files include this header (it brings in nlohmann/json).
//
//   struct AccountDto {
//     std::string username;
//     std::string password;
//   };
//   const auto kAccountDto =
//       http::Binding<AccountDto>("AccountDto")
//           .Field("username", &AccountDto::username, "required,min=3,max=10")
//           .Field("password", &AccountDto::password, "required,min=6,max=16");
//   AccountDto dto;
//   if (!http::BindJson(req, kAccountDto, dto)) return http::Fail("Parameter error ");
//
// Keys: an exact match first, otherwise one that differs only in letter case. Unknown keys are
// ignored; a missing key or a JSON null leaves the field as it was. A value of the wrong JSON
// type is an error (the other fields are still bound).
//
// Field types: std::string, bool, integer types, floating types, std::vector<std::string>,
// std::vector<int64_t>, nlohmann::json, nlohmann::ordered_json and std::optional of those.
//
// Rules, comma-separated:
//   required      the field is not empty (text non-empty, number non-zero, flag true, list
//                 non-empty, optional set, JSON not null)
//   omitempty     an empty field skips the rules after it
//   min=N max=N   text: N characters (Unicode code points) at least / at most; number: the
//   len=N         value; list: the element count
//   <name>        a named rule of the Validator (http/validator.h) on the field's text
// A failed rule gives an error like
//   "Key: 'AccountDto.username' Error:Field validation for 'username' failed on the 'min' tag".

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "http/json.h"
#include "http/request.h"
#include "http/validator.h"

namespace keelbox::http {

// One parsed rule of a field.
struct FieldRule {
  enum class Kind { kRequired, kOmitEmpty, kMin, kMax, kLen, kNamed };
  Kind kind = Kind::kRequired;
  int64_t n = 0;     // kMin, kMax, kLen
  std::string name;  // the tag as written: "required", "min", "myEmail"
};

// Parses "required,min=3,max=10"; a malformed rule is an error.
Result<std::vector<FieldRule>> ParseRules(std::string_view rules);

// What the rules look at in a field.
struct FieldView {
  enum class Kind { kText, kNumber, kFlag, kList, kOther };
  Kind kind = Kind::kOther;
  bool empty = true;  // the zero value
  std::string text;   // kText: the text; kNumber: the decimal form
  double number = 0;  // kNumber
  size_t count = 0;   // kText: characters; kList: elements
};

// Checks the rules against one field; the error names `record`.`key`.
Status CheckRules(std::string_view record, std::string_view key,
                  const std::vector<FieldRule>& rules, const FieldView& field,
                  const Validator* validator);

// The member of `obj` with that key: exact, otherwise without regard to letter case. Null when
// there is none, also when `obj` is not an object (a body may be any JSON value).
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

// Parses a body the way a JSON decoder reads one value from a stream: the first JSON value is
// taken, anything after it is not looked at. An empty body is an error.
Result<nlohmann::json> ParseJsonBody(std::string_view body);

namespace bind_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

inline Error TypeError(std::string_view record, std::string_view key, std::string_view got,
                       std::string_view want) {
  return Error(ErrorKind::kInvalidArgument, "json: cannot unmarshal " + std::string(got) +
                                                " into field " + std::string(record) + "." +
                                                std::string(key) + " of type " + std::string(want));
}

inline std::string_view JsonTypeName(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// Sets `out` from a JSON value (not null). Returns the wanted type's name on a mismatch.
template <class M>
std::optional<std::string_view> FromJson(const nlohmann::json& j, M& out) {
  if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    if (auto bad = FromJson(j, v)) return bad;
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return "string";
    out = j.get_ref<const std::string&>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return "bool";
    out = j.get<bool>();
    return std::nullopt;
  } else if constexpr (std::is_integral_v<M>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<M>::max())) return "integer";
      out = static_cast<M>(v);
      return std::nullopt;
    }
    if (j.is_number_integer()) {
      const auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<M>) {
        if (v < 0) return "integer";
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<M>::min())) return "integer";
      }
      if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<M>::max()))
        return "integer";
      out = static_cast<M>(v);
      return std::nullopt;
    }
    return "integer";
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!j.is_number()) return "number";
    out = j.get<M>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (!j.is_array()) return "[]string";
    M v;
    for (const auto& e : j) {
      if (!e.is_string()) return "[]string";
      v.push_back(e.get<std::string>());
    }
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::vector<int64_t>>) {
    if (!j.is_array()) return "[]integer";
    M v;
    for (const auto& e : j) {
      if (!e.is_number_integer()) return "[]integer";
      v.push_back(e.get<int64_t>());
    }
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out = j;
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, nlohmann::ordered_json>) {
    out = nlohmann::ordered_json::parse(j.dump());
    return std::nullopt;
  } else {
    static_assert(kAlwaysFalse<M>, "this field type cannot be bound");
  }
}

bool ParseFlagText(std::string_view s, bool& out);

// Sets `out` from the values of one query key (at least one). Returns the wanted type's name when
// the text does not parse.
template <class M>
std::optional<std::string_view> FromText(const std::vector<std::string_view>& values, M& out) {
  const std::string_view s = values.front();
  if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    if (auto bad = FromText(values, v)) return bad;
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = std::string(s);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (s.empty()) {
      out = false;
      return std::nullopt;
    }
    return ParseFlagText(s, out) ? std::nullopt : std::optional<std::string_view>("bool");
  } else if constexpr (std::is_integral_v<M>) {
    if (s.empty()) {
      out = 0;
      return std::nullopt;
    }
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    M v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return "integer";
    out = v;
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<M>) {
    if (s.empty()) {
      out = 0;
      return std::nullopt;
    }
    M v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return "number";
    out = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    out.assign(values.begin(), values.end());
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::vector<int64_t>>) {
    M v;
    for (std::string_view e : values) {
      std::vector<std::string_view> one{e};
      int64_t x = 0;
      if (auto bad = FromText(one, x)) return "[]integer";
      v.push_back(x);
    }
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, nlohmann::json> ||
                       std::is_same_v<M, nlohmann::ordered_json>) {
    out = std::string(s);
    return std::nullopt;
  } else {
    static_assert(kAlwaysFalse<M>, "this field type cannot be bound");
  }
}

template <class M>
FieldView ViewOf(const M& v) {
  FieldView f;
  if constexpr (IsOptional<M>::value) {
    if (v.has_value()) {
      f = ViewOf(*v);
      f.empty = false;
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    f.kind = FieldView::Kind::kText;
    f.empty = v.empty();
    f.text = v;
    f.count = CountChars(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    f.kind = FieldView::Kind::kFlag;
    f.empty = !v;
    f.text = v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<M>) {
    f.kind = FieldView::Kind::kNumber;
    f.empty = v == 0;
    f.number = static_cast<double>(v);
    if constexpr (std::is_integral_v<M>) {
      f.text = std::to_string(v);
    } else {
      f.text = nlohmann::json(v).dump();
    }
  } else if constexpr (std::is_same_v<M, std::vector<std::string>> ||
                       std::is_same_v<M, std::vector<int64_t>>) {
    f.kind = FieldView::Kind::kList;
    f.empty = v.empty();
    f.count = v.size();
  } else {
    f.kind = FieldView::Kind::kOther;
    f.empty = v.is_null();
    if (v.is_array() || v.is_object()) f.count = v.size();
  }
  return f;
}

}  // namespace bind_detail

template <class T>
class Binding {
 public:
  explicit Binding(std::string record_name) : record_(std::move(record_name)) {}

  // Binds `key` onto `member`, with the rules written as in the header comment. Malformed rules
  // make every bind with this Binding fail (a programming error that the first test shows).
  template <class M>
  Binding& Field(std::string key, M T::*member, std::string_view rules = {}) & {
    FieldDef def;
    def.key = std::move(key);
    if (auto parsed = ParseRules(rules)) {
      def.rules = std::move(*parsed);
    } else if (!error_) {
      error_ = parsed.error();
      error_->message = record_ + "." + def.key + ": " + error_->message;
    }
    def.from_json = [member](const nlohmann::json& j, T& out) {
      return bind_detail::FromJson(j, out.*member);
    };
    def.from_text = [member](const std::vector<std::string_view>& values, T& out) {
      return bind_detail::FromText(values, out.*member);
    };
    def.view = [member](const T& in) { return bind_detail::ViewOf(in.*member); };
    fields_.push_back(std::move(def));
    return *this;
  }
  template <class M>
  Binding&& Field(std::string key, M T::*member, std::string_view rules = {}) && {
    return std::move(this->Field(std::move(key), member, rules));
  }

  // A decoded JSON value onto `out`: an object binds by key, null binds nothing, anything else
  // is an error. Then the rules of every field.
  Status FromJson(const nlohmann::json& body, T& out, const Validator* validator) const {
    if (error_) return std::unexpected(*error_);
    if (!body.is_null() && !body.is_object()) {
      return std::unexpected(
          Error(ErrorKind::kInvalidArgument, "json: cannot unmarshal " +
                                                 std::string(bind_detail::JsonTypeName(body)) +
                                                 " into " + record_));
    }
    std::optional<Error> first;
    if (body.is_object()) {
      for (const FieldDef& f : fields_) {
        const nlohmann::json* v = FindKey(body, f.key);
        if (v == nullptr || v->is_null()) continue;
        if (auto want = f.from_json(*v, out); want && !first) {
          first = bind_detail::TypeError(record_, f.key, bind_detail::JsonTypeName(*v), *want);
        }
      }
    }
    if (first) return std::unexpected(std::move(*first));
    return Validate(out, validator);
  }

  // Query parameters onto `out` (the first value of a key; every value for lists), then the
  // rules. An empty value is the zero of numbers and flags.
  Status FromQuery(const StringPairs& query, T& out, const Validator* validator) const {
    if (error_) return std::unexpected(*error_);
    std::optional<Error> first;
    std::vector<std::string_view> values;
    for (const FieldDef& f : fields_) {
      values.clear();
      for (const auto& [k, v] : query) {
        if (k == f.key) values.push_back(v);
      }
      if (values.empty()) continue;
      if (auto want = f.from_text(values, out); want && !first) {
        first = Error(ErrorKind::kInvalidArgument, "cannot bind \"" + std::string(values.front()) +
                                                       "\" to " + record_ + "." + f.key +
                                                       " of type " + std::string(*want));
      }
    }
    if (first) return std::unexpected(std::move(*first));
    return Validate(out, validator);
  }

  // The rules of every field.
  Status Validate(const T& in, const Validator* validator) const {
    if (error_) return std::unexpected(*error_);
    for (const FieldDef& f : fields_) {
      if (f.rules.empty()) continue;
      if (auto st = CheckRules(record_, f.key, f.rules, f.view(in), validator); !st) return st;
    }
    return {};
  }

  const std::string& record_name() const { return record_; }

 private:
  struct FieldDef {
    std::string key;
    std::vector<FieldRule> rules;
    std::function<std::optional<std::string_view>(const nlohmann::json&, T&)> from_json;
    std::function<std::optional<std::string_view>(const std::vector<std::string_view>&, T&)>
        from_text;
    std::function<FieldView(const T&)> view;
  };

  std::string record_;
  std::vector<FieldDef> fields_;
  std::optional<Error> error_;
};

// The request's JSON body onto `out` (see Binding::FromJson).
template <class T>
Status BindJson(const Request& req, const Binding<T>& binding, T& out) {
  auto body = ParseJsonBody(req.body());
  if (!body) return std::unexpected(std::move(body.error()));
  return binding.FromJson(*body, out, req.validator());
}

// The request's query parameters onto `out` (see Binding::FromQuery).
template <class T>
Status BindQuery(const Request& req, const Binding<T>& binding, T& out) {
  return binding.FromQuery(req.query(), out, req.validator());
}

}  // namespace keelbox::http
