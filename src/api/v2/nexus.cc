/*
 * Builds one flat list from three tables: the first account row supplies the user uuid for the
 * owner rows, the crest rows become "owner" entries, and the friend rows follow as "friend"
 * entries. All three queries run before any JSON is built, so one failure answers with an error
 * and not with a partial list. Row times go through Rfc3339Local, which depends on the time zone
 * of the process.
 */
#include "api/v2/nexus.h"

#include <cstdio>
#include <ctime>

#include "core/log.h"
#include "http/json.h"

namespace keelbox::api::v2 {

void Nexus::RegisterRoutes(http::Router& router) {
  router.Group("/v2/nexus")
      .Add(http::Method::kGet, "/friend", http::Auth::kNone, http::Runs::kDatabase,
           [this](http::Request& r) { return GetFriend(r); });
}

std::string Rfc3339Local(db::TimePoint t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, not duration_cast, keeps the fraction non-negative for times before 1970: -0.25 s gives
  // -1 whole second and a fraction of 750000000 ns, where truncation would give 0 and -250000000.
  const auto secs = floor<seconds>(ns);
  const std::time_t tt = secs.count();
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // A whole second gets no fraction at all. Otherwise at least one digit is not zero, which is
  // what stops the trimming loop before the dot: 250000000 prints as ".250000000" and ends as
  // ".25".
  if (const long long frac = (ns - secs).count(); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed apart from the digits, so that hours and minutes are both divided from a
  // positive number: -12600 s gives '-', 3 and 1800 / 60 = 30, hence "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                (abs % 3600) / 60);
  return out + buf;
}

http::Response Nexus::GetFriend(http::Request&) {
  // An empty account table is reported as an error by First, so it fails the request, whereas
  // empty crest or friend tables just add no rows.
  auto account = db_.First<db::AccountEntity>();
  if (!account) {
    log::Error("Failed to query AccountEntity", account.error());
    return http::Fail("Failed to query AccountEntity");
  }
  auto crests = db_.Find<db::CrestEntity>();
  if (!crests) {
    log::Error("Failed to query CrestEntity", crests.error());
    return http::Fail("Failed to query CrestEntity");
  }
  auto friends = db_.Find<db::FriendEntity>();
  if (!friends) {
    log::Error("Failed to query FriendEntity", friends.error());
    return http::Fail("Failed to query FriendEntity");
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const db::CrestEntity& c : *crests) {
    rows.push_back({{"timestamp", Rfc3339Local(c.created_at)},
                    {"peerid", c.peer_id},
                    {"ipaddress", c.ipaddress},
                    {"pubkey", c.rpc},
                    {"uuid", c.device_id},
                    {"userid", account->user_uuid},
                    {"type", "owner"}});
  }
  for (const db::FriendEntity& f : *friends) {
    rows.push_back({{"timestamp", Rfc3339Local(f.created_at)},
                    {"peerid", f.peer_id},
                    {"ipaddress", f.ip_address},
                    {"pubkey", f.pub_key},
                    {"uuid", f.user_uuid},
                    {"userid", f.device_id},
                    {"type", "friend"}});
  }
  return http::Success(nlohmann::ordered_json{{"data", std::move(rows)}});
}

}  // namespace keelbox::api::v2
