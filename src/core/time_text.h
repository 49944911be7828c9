#pragma once

// Local times as the daemon writes them into log lines and answers.

#include <chrono>
#include <string>

namespace keelbox::core {

// "2024-03-05 07:08:09": local date and time to the second (the fraction is dropped).
std::string LocalTimeText(std::chrono::system_clock::time_point t);
// Appends the same text to `out`; cheap when called again within the same second.
void AppendLocalTimeText(std::string& out, std::chrono::system_clock::time_point t);

// The same followed by the fraction of the second without trailing zeros (none when it is 0)
// and the zone, as a time value is printed in messages: "2024-03-05 07:08:09.1234 +0800 CST".
std::string LocalTimeTextWithZone(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros:
// "2023-11-14T22:13:20.25Z". The zero time is "0001-01-01T00:00:00Z".
std::string Rfc3339(std::chrono::system_clock::time_point t);

}  // namespace keelbox::core
