#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/value.h"

namespace keelbox::db {

// Times are stored as UTC text. On SQLite the text carries the offset
// ("2024-05-01 08:30:00.250000+00:00"); MySQL DATETIME takes it without one.
std::string FormatTime(TimePoint t, bool with_offset);

// Reads "YYYY-MM-DD[ T]HH:MM:SS[.fraction][Z|+HH:MM|-HH:MM|+HHMM]" or a bare date, which is how
// both engines (and older versions of this database) hand back a stored time. The zero dates of
// MySQL ("0000-00-00 ...") and anything else unreadable give nullopt.
std::optional<TimePoint> ParseTime(std::string_view text);

}  // namespace keelbox::db
