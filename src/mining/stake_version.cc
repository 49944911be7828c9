/*
 * Decides whether the installed daemon is new enough for staking. CheckVersionEligibility reads
 * the stored version, cuts it at the first "-", checks its form and only then compares it, because
 * CompareVersions relies on text that IsVersionNumber has accepted. Numbers stay digit strings
 * throughout, so no segment can overflow an integer.
 */
#include "mining/stake_version.h"

#include <algorithm>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "db/db.h"

namespace keelbox::mining {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// The views point into the text given to Split, which must outlive them.
struct Parts {
  std::vector<std::string_view> numbers;
  std::string_view pre_release;  // without its "-"
};

// `version` must pass IsVersionNumber.
Parts Split(std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
    version.remove_prefix(1);
  }
  Parts out;
  // The build part goes first because it may contain a "-" of its own: "1.0+b-7" would otherwise
  // yield the pre-release "7". "v1.2.3-rc1+b7" splits into 1, 2, 3 and "rc1".
  const size_t plus = version.find('+');
  if (plus != std::string_view::npos) version = version.substr(0, plus);
  const size_t dash = version.find('-');
  if (dash != std::string_view::npos) {
    out.pre_release = version.substr(dash + 1);
    version = version.substr(0, dash);
  }
  while (true) {
    const size_t dot = version.find('.');
    out.numbers.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

// Decimal digit strings of any length, by value.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Keeps the last digit, so "000" becomes "0" and not an empty text.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger: "10" beats "9" here, where a text
  // comparison would rank it lower. At equal length, text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

bool IsVersionNumber(std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
    version.remove_prefix(1);
  }
  size_t i = 0;
  // True while the current segment has at least one digit; this refuses "", "1..2" and "1.", where
  // a dot or the end arrives too early.
  bool segment = false;
  for (; i < version.size(); ++i) {
    const char c = version[i];
    if (IsDigit(c)) {
      segment = true;
    } else if (c == '.' && segment) {
      segment = false;
    } else {
      break;
    }
  }
  if (!segment) return false;
  if (i == version.size()) return true;
  // Digits may be followed only by a suffix, so "1.2x" fails here, and "1.2-" fails below for its
  // empty suffix.
  if (version[i] != '-' && version[i] != '+') return false;
  const std::string_view suffix = version.substr(i + 1);
  return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(),
                                        [](char c) { return IsIdentChar(c) || c == '+'; });
}

int CompareVersions(std::string_view a, std::string_view b) {
  const Parts pa = Split(a);
  const Parts pb = Split(b);
  const size_t n = std::max(pa.numbers.size(), pb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string_view x = i < pa.numbers.size() ? pa.numbers[i] : "0";
    const std::string_view y = i < pb.numbers.size() ? pb.numbers[i] : "0";
    // The first differing segment decides. "0.3" against "0.3.2" compares 0, 3 and then the
    // filled-in 0 with 2, giving -1.
    if (int c = CompareNumbers(x, y); c != 0) return c;
  }
  if (pa.pre_release.empty() != pb.pre_release.empty()) return pa.pre_release.empty() ? 1 : -1;
  // Two pre-releases compare as plain text, so "rc10" ranks below "rc9".
  return pa.pre_release.compare(pb.pre_release) < 0 ? -1 : (pa.pre_release == pb.pre_release ? 0 : 1);
}

std::string GetVersionPrefixIfZorviMpd(db::Db& db) {
  auto row = db.First<db::VersionEntity>("components = ?", {std::string("zorvi_mpd")});
  if (!row) return {};
  const std::string& version = row->version;
  // Without a "-", `find` gives npos and the whole text is kept. "0.3.2-rc1" becomes "0.3.2", so a
  // pre-release of the minimum version passes the gate.
  return version.substr(0, version.find('-'));
}

std::string CheckVersionEligibility(db::Db& db) {
  const std::string version = GetVersionPrefixIfZorviMpd(db);
  if (version.empty()) return "Unable to retrieve version information";
  if (!IsVersionNumber(version)) return core::Sprintf("Invalid version format: %s", version);
  if (CompareVersions(version, kMinStakeVersion) < 0) {
    return core::Sprintf("Current version %s is not eligible for staking the mining pool", version);
  }
  log::Info("Version is eligible for staking the mining pool");
  return {};
}

}  // namespace keelbox::mining
