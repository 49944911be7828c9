#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace keelbox::db {

using TimePoint = std::chrono::system_clock::time_point;

// A value bound to a "?" of a condition or written into a column. A list value (made with List)
// expands its "?" into one placeholder per element, for "task_obj IN (?)".
class Value {
 public:
  enum class Kind { kNull, kInt, kDouble, kText, kBool, kTime, kList };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}               // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}     // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const std::string& v) : v_(v) {}             // NOLINT
  Value(std::string&& v) : v_(std::move(v)) {}       // NOLINT
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)  // NOLINT
      : v_(std::chrono::time_point_cast<TimePoint::duration>(t)) {}
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v.has_value()) *this = Value(*v);
  }
  // Any other pointer would silently become a flag.
  template <class T>
  Value(T*) = delete;

  static Value List(std::vector<Value> items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors; each requires the matching kind.
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  TimePoint time() const { return std::get<TimePoint>(v_); }
  const std::vector<Value>& list() const { return std::get<std::vector<Value>>(v_); }

  // A simple rendering for messages: "<nil>" for null, decimal numbers, the text as it is,
  // true/false, a UTC time, a list in square brackets separated by blanks.
  std::string ToString() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, bool, TimePoint, std::vector<Value>>
      v_;
};

// A list value for "IN (?)" conditions; an empty list matches nothing.
inline Value List(std::vector<Value> items) { return Value::List(std::move(items)); }

// A borrowed, read-only sequence: taken from a braced list or a vector at the call and never kept
// beyond it.
template <class T>
class ListRef {
 public:
  constexpr ListRef() = default;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  // The braced list lives until the end of the full expression of the call, which is as long
  // as a ListRef is used.
  ListRef(std::initializer_list<T> items)  // NOLINT(google-explicit-constructor)
      : data_(items.begin()), size_(items.size()) {}
#pragma GCC diagnostic pop
  ListRef(const std::vector<T>& items)  // NOLINT(google-explicit-constructor)
      : data_(items.data()), size_(items.size()) {}
  ListRef(std::span<const T> items)  // NOLINT(google-explicit-constructor)
      : data_(items.data()), size_(items.size()) {}

  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// The values bound to the "?" of a condition, in order.
using Args = ListRef<Value>;

// One column of an update given as a column list.
struct ColumnValue {
  std::string_view column;
  Value value;
};
using ColumnValues = ListRef<ColumnValue>;

}  // namespace keelbox::db
