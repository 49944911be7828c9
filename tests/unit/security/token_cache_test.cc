/*
 * Tests the cache of tokens that have already been accepted, looked up by kind and token text.
 * Insert takes the generation read before the account was checked, and an entry from an older
 * generation is not stored. Find takes the current time and drops an entry it finds expired.
 */
#include "security/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace keelbox::security {
namespace {

using Kind = TokenCache::Kind;

TokenCache::Entry EntryOf(int64_t user_id, std::optional<int64_t> exp = std::nullopt) {
  TokenCache::Entry e;
  e.user_id = user_id;
  e.username = "alice";
  e.exp = exp;
  return e;
}

TEST(TokenCacheTest, AnAcceptedTokenIsFoundForItsKindUntilItExpires) {
  TokenCache cache;
  cache.Insert(Kind::kUser, "tok-1", EntryOf(7, 100), cache.Generation());
  // The time equals the expiry and the entry still counts; at 101 it is gone. Tokens draws the
  // line at the same second.
  auto hit = cache.Find(Kind::kUser, "tok-1", 100);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->user_id, 7);
  EXPECT_EQ(hit->username, "alice");
  EXPECT_FALSE(cache.Find(Kind::kAccess, "tok-1", 100).has_value());
  EXPECT_FALSE(cache.Find(Kind::kUser, "tok-2", 100).has_value());
  EXPECT_FALSE(cache.Find(Kind::kUser, "tok-1", 101).has_value());
  EXPECT_EQ(cache.SizeForTest(), 0u) << "an expired entry is dropped";
}

TEST(TokenCacheTest, AnAccountChangeDropsEverythingAndKeepsOutChecksBegunBeforeIt) {
  TokenCache cache;
  cache.Insert(Kind::kUser, "tok-1", EntryOf(7), cache.Generation());
  cache.Insert(Kind::kAccess, "tok-2", EntryOf(8), cache.Generation());
  const uint64_t before = cache.Generation();              // a check reads the account here ...
  cache.Invalidate();                                      // ... the account changes ...
  cache.Insert(Kind::kUser, "tok-3", EntryOf(9), before);  // ... and its result is stale
  EXPECT_EQ(cache.SizeForTest(), 0u);
  // The same token goes in once its check carries the current generation.
  cache.Insert(Kind::kUser, "tok-3", EntryOf(9), cache.Generation());
  EXPECT_TRUE(cache.Find(Kind::kUser, "tok-3", 0).has_value());
}

TEST(TokenCacheTest, ItStaysWithinItsCapacity) {
  TokenCache cache(4);
  for (int i = 0; i < 9; ++i) {
    cache.Insert(Kind::kUser, "tok-" + std::to_string(i), EntryOf(i), cache.Generation());
    EXPECT_LE(cache.SizeForTest(), 4u);
  }
  // Which older entries make room is left open, but the newest must stay.
  EXPECT_TRUE(cache.Find(Kind::kUser, "tok-8", 0).has_value());
}

}  // namespace
}  // namespace keelbox::security
