#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "db/entities.h"
#include "db/time_text.h"
#include "db/value.h"

// Moves values between record members and the column buffers of a statement. Used by the
// record templates; nothing here touches the database.
namespace keelbox::db::detail {

// One fetched column. Integers and flags arrive in `i`, texts and times in `s`.
struct Cell {
  long long i = 0;
  double d = 0;
  std::string s;
  bool null = true;
};

inline void Assign(int64_t& m, const Cell& c) { m = c.null ? 0 : c.i; }
inline void Assign(std::optional<int64_t>& m, const Cell& c) {
  if (c.null) {
    m.reset();
  } else {
    m = c.i;
  }
}
inline void Assign(std::string& m, const Cell& c) {
  if (c.null) {
    m.clear();
  } else {
    m.assign(c.s);
  }
}
inline void Assign(bool& m, const Cell& c) { m = !c.null && c.i != 0; }
inline void Assign(TimePoint& m, const Cell& c) {
  m = c.null ? TimePoint{} : ParseTime(c.s).value_or(TimePoint{});
}
inline void Assign(std::optional<TimePoint>& m, const Cell& c) {
  m = c.null ? std::nullopt : ParseTime(c.s);
}

// Fills the members of the listed columns from one fetched row (cells in the same order).
template <class E>
void ReadRow(const Cell* cells, std::span<const uint16_t> columns, E& out) {
  static constexpr auto kFields = E::Columns();
  for (size_t j = 0; j < columns.size(); ++j) {
    std::visit([&](auto member) { Assign(out.*member, cells[j]); }, kFields[columns[j]].member);
  }
}

inline Value ToValue(int64_t v) { return Value(v); }
inline Value ToValue(const std::optional<int64_t>& v) { return Value(v); }
inline Value ToValue(const std::string& v) { return Value(v); }
inline Value ToValue(bool v) { return Value(v); }
inline Value ToValue(TimePoint v) { return Value(v); }
inline Value ToValue(const std::optional<TimePoint>& v) { return Value(v); }

// "Empty" in the sense of an update given as a record: such a field is not written.
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(const std::optional<int64_t>& v) { return !v.has_value(); }
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(TimePoint v) { return v == TimePoint{}; }
inline bool IsEmpty(const std::optional<TimePoint>& v) { return !v.has_value(); }

template <class E>
Value FieldValue(const E& rec, size_t column) {
  static constexpr auto kFields = E::Columns();
  return std::visit([&](auto member) { return ToValue(rec.*member); }, kFields[column].member);
}

template <class E>
bool FieldEmpty(const E& rec, size_t column) {
  static constexpr auto kFields = E::Columns();
  return std::visit([&](auto member) { return IsEmpty(rec.*member); }, kFields[column].member);
}

}  // namespace keelbox::db::detail
