/*
 * Converts a time to whole Unix seconds and to or from a database value.
 */
#include "db/local_time.h"

#include <chrono>

namespace keelbox::db {

int64_t LocalTime::Unix() const {
  // Flooring matters before 1970: 1.5 s before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::seconds>(t_.time_since_epoch()).count();
}

Value LocalTime::ToDb() const { return IsZero() ? Value() : Value(t_); }

Result<LocalTime> LocalTime::FromDb(const Value& value) {
  if (value.kind() != Value::Kind::kTime) {
    return Fail(ErrorKind::kInvalidArgument,
                "can not convert " + value.ToString() + " to timestamp");
  }
  return LocalTime(value.time());
}

}  // namespace keelbox::db
