#pragma once

// The version gate of staking: the installed storage daemon must be 0.3.2 or later.

#include <string>
#include <string_view>

namespace keelbox::db {
class Db;
}

namespace keelbox::mining {

inline constexpr std::string_view kMinStakeVersion = "0.3.2";

// The storage daemon's version (the "zorvi_mpd" row of the version table) without what follows
// its first "-"; empty when there is no row.
std::string GetVersionPrefixIfZorviMpd(db::Db& db);

// Empty when staking is allowed, otherwise the refusal.
std::string CheckVersionEligibility(db::Db& db);

// Whether `version` is an optional "v", dot-separated decimal segments, and an optional
// pre-release ("-rc1") or build ("+b7") suffix.
bool IsVersionNumber(std::string_view version);

// <0, 0, >0 as a is below, equal to or above b; both must be version numbers. Segments compare
// as numbers, missing ones count as 0; a pre-release ranks below the same number without one.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace keelbox::mining
