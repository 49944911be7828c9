#pragma once

#include <cstdint>

#include "core/error.h"
#include "db/value.h"

namespace keelbox::db {

// A time of an API record (the account list). In JSON it is whole Unix seconds; in the database
// it is the time itself, or NULL when it is the zero time.
class LocalTime {
 public:
  LocalTime() = default;
  explicit LocalTime(TimePoint t) : t_(t) {}

  TimePoint time() const { return t_; }
  bool IsZero() const { return t_ == TimePoint{}; }
  // Whole seconds since the Unix epoch (rounded down), the JSON form.
  int64_t Unix() const;

  // The database form: the time, or NULL for the zero time.
  Value ToDb() const;
  // Accepts only a time value; anything else fails with "can not convert %v to timestamp".
  static Result<LocalTime> FromDb(const Value& value);

  friend bool operator==(const LocalTime&, const LocalTime&) = default;

 private:
  TimePoint t_{};
};

}  // namespace keelbox::db
