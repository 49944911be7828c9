#include "security/token_cache.h"

#include <utility>

namespace keelbox::security {
namespace {

bool TimesHold(const TokenCache::Entry& e, int64_t now) {
  return !(e.exp && now > *e.exp) && !(e.iat && now < *e.iat) && !(e.nbf && now < *e.nbf);
}

}  // namespace

std::optional<TokenCache::Entry> TokenCache::Find(Kind kind, std::string_view token, int64_t now) {
  std::lock_guard lock(mu_);
  Map& map = maps_[static_cast<size_t>(kind)];
  auto it = map.find(token);
  if (it == map.end()) return std::nullopt;
  if (!TimesHold(it->second, now)) {
    if (it->second.exp && now > *it->second.exp) map.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void TokenCache::Insert(Kind kind, std::string_view token, Entry entry, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  Map& map = maps_[static_cast<size_t>(kind)];
  if (map.size() >= capacity_ && !map.contains(token)) {
    // Tokens live for days and a device has two accounts: a full cache is rare enough that
    // starting over costs less than keeping an order of use.
    map.clear();
  }
  map.insert_or_assign(std::string(token), std::move(entry));
}

uint64_t TokenCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void TokenCache::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  for (Map& map : maps_) map.clear();
}

size_t TokenCache::SizeForTest() const {
  std::lock_guard lock(mu_);
  return maps_[0].size() + maps_[1].size();
}

}  // namespace keelbox::security
