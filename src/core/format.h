#pragma once

// Go-style text formatting of the log messages: Sprintf with the verbs %s %d %f %.Nf %t %v %+v
// %w %q, and Sprint, which joins values. There are no widths or other flags. Arguments are
// reduced to a small type-erased FmtArg each, so the templates here only collect arguments; the
// formatting itself lives in format.cc.
//
//   %s %w  text, an error's message         %d  a decimal integer
//   %f     six digits after the point       %.2f  two (any count)
//   %t     true or false                    %q  text in double quotes, Go escapes
//   %v     the default form: numbers shortest, records "{v1 v2}", lists "[a b]", maps
//          "map[k1:v1 k2:v2]", absent values "<nil>"; %+v names the fields of records
//
// Supported argument types: text (std::string, std::string_view, const char*, char), every
// integer type, floating point, bool, enums (as their number), keelbox::Error (its message),
// std::optional<T> (absent prints "<nil>"), std::vector<T>, std::map<K, V> (in key order),
// std::nullptr_t, and any type with a member `void FormatV(std::string& out, bool with_names)
// const` (AppendRecord helps to write FormatV).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace keelbox::core {

// One parsed conversion: verb, the '+' flag and the precision.
struct FmtDirective {
  char verb = 'v';
  bool plus = false;  // '+': with 'v' the field names of records
  int precision = -1;
};

// A formatting argument without its type. Text, errors and custom values refer to the caller's
// object, which outlives the call that formats it.
struct FmtArg {
  enum class Kind : unsigned char { kNil, kBool, kInt, kUint, kFloat, kText, kError, kCustom };
  using CustomFn = void (*)(const void* obj, std::string& out, const FmtDirective& conv);

  Kind kind = Kind::kNil;
  bool narrow = false;  // a float: shortest forms use single precision
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    struct {
      const char* data;
      size_t size;
    } text;
    struct {
      const void* obj;
      CustomFn fn;
    } custom;
  };

  FmtArg() : i(0) {}
};

// Length of the valid UTF-8 sequence that starts at s[i]; 0 when the bytes there are not one.
size_t Utf8Length(std::string_view s, size_t i);

// Appends the JSON escape of one ASCII byte that cannot stand as it is in a JSON string: the
// short forms for quote, backslash, line feed, carriage return and tab, any other byte as
// \u00XX (control characters, or characters a caller chooses to hide, such as "<").
void AppendJsonEscape(std::string& out, unsigned char c);

// Formats one argument under `conv` and appends it to `out`.
void AppendArg(std::string& out, const FmtArg& arg, const FmtDirective& conv);

std::string SprintfArgs(std::string_view fmt, std::span<const FmtArg> args);
std::string SprintArgs(std::span<const FmtArg> args);

template <class T>
FmtArg MakeFmtArg(const T& v);

namespace fmt_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept HasFormatV = requires(const T& v, std::string& out) {
  v.FormatV(out, true);
};

template <class V>
void FormatVector(const void* obj, std::string& out, const FmtDirective& conv) {
  const auto& v = *static_cast<const V*>(obj);
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    AppendArg(out, MakeFmtArg(e), conv);
  }
  out += ']';
}

template <class M>
void FormatMap(const void* obj, std::string& out, const FmtDirective& conv) {
  const auto& m = *static_cast<const M*>(obj);
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    AppendArg(out, MakeFmtArg(key), conv);
    out += ':';
    AppendArg(out, MakeFmtArg(value), conv);
  }
  out += ']';
}

template <class T>
void FormatRecord(const void* obj, std::string& out, const FmtDirective& conv) {
  static_cast<const T*>(obj)->FormatV(out, conv.verb == 'v' && conv.plus);
}

inline FmtArg TextArg(std::string_view s) {
  FmtArg a;
  a.kind = FmtArg::Kind::kText;
  a.text = {s.data(), s.size()};
  return a;
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace fmt_detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using fmt_detail::TextArg;
  FmtArg a;
  if constexpr (std::is_same_v<T, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<T, char>) {
    return TextArg(std::string_view(&v, 1));
  } else if constexpr (std::is_enum_v<T>) {
    return MakeFmtArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FmtArg::Kind::kFloat;
    a.narrow = std::is_same_v<T, float>;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return a;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) return a;
    return TextArg(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return TextArg(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = FmtArg::Kind::kError;
    a.text = {v.message.data(), v.message.size()};
  } else if constexpr (fmt_detail::IsOptional<T>::value) {
    if (!v.has_value()) return a;
    return MakeFmtArg(*v);
  } else if constexpr (fmt_detail::IsVector<T>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = {&v, &fmt_detail::FormatVector<T>};
  } else if constexpr (fmt_detail::IsMap<T>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = {&v, &fmt_detail::FormatMap<T>};
  } else if constexpr (fmt_detail::HasFormatV<T>) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = {&v, &fmt_detail::FormatRecord<T>};
  } else {
    static_assert(fmt_detail::kAlwaysFalse<T>, "this type cannot be formatted");
  }
  return a;
}

// Go's fmt.Sprintf. A verb that does not fit its argument prints "%!d(string=abc)", a missing
// argument "%!d(MISSING)", arguments left over "%!(EXTRA int=1, string=x)".
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{MakeFmtArg(args)...};
  return SprintfArgs(fmt, a);
}

// Go's fmt.Sprint: values in their default form, with a blank between two neighbours only when
// neither of them is text.
template <class... Args>
std::string Sprint(const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{MakeFmtArg(args)...};
  return SprintArgs(a);
}

// A field of a record, for AppendRecord.
struct NamedArg {
  std::string_view name;
  FmtArg value;

  template <class T>
  NamedArg(std::string_view n, const T& v) : name(n), value(MakeFmtArg(v)) {}
};

// Appends "{v1 v2}" or, with names, "{Name1:v1 Name2:v2}"; a record's FormatV is usually just
//   AppendRecord(out, with_names, {{"Id", id}, {"Name", name}});
void AppendRecord(std::string& out, bool with_names, std::initializer_list<NamedArg> fields);

}  // namespace keelbox::core
