/*
 * Tests the purge of a bucket against a store held in memory, and the worker pool on its own.
 * FakeStore records listings and deletions under a mutex, because the purge calls it from several
 * threads, and its two answer functions inject errors by key or by listing number. A Gate holds
 * deletions in place, so a test can act at a moment when it knows how many workers are busy. Time
 * comes from a manual clock, and thread counts taken before and after a purge show that it leaves
 * none behind.
 */
#include "outbound/object_purge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.h"
#include "outbound/parallel_manager.h"

namespace keelbox::outbound {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // a test that would otherwise hang fails instead

// Threads of this process.
size_t ThreadCount() {
  // Linux keeps one directory entry here for each thread of the process, so counting entries
  // counts threads.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A gate that deletions wait at while it is shut, counting the ones that wait.
class Gate {
 public:
  // No waiter needs waking here, as shutting the gate cannot make a waiting condition true.
  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Waits at the gate when it is shut.
  void Pass() {
    std::unique_lock lock(mu_);
    // The new count can satisfy AwaitWaiting, hence the notification. With the gate open the count
    // goes up and down again under one hold of the lock, so nobody sees it.
    ++waiting_;
    cv_.notify_all();
    // The wait gives up the lock while it blocks; otherwise no second deletion could arrive and
    // Open could not set open_.
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Deletions and AwaitWaiting share one condition variable, so everyone is woken and each
    // checks its own condition.
    cv_.notify_all();
  }
  // Waits until `n` deletions wait at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    // True for more than `n` as well; a test that needs an exact number has to check it
    // separately.
    return cv_.wait_for(lock, kLimit, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = true;
};

// A bucket of `size` objects "obj-<n>", listed in pages whose continuation token is "t<offset>".
class FakeStore final : public ObjectStore {
 public:
  struct Listing {
    std::string token;
    int64_t max_keys;
  };

  explicit FakeStore(int size) : size_(size) {}

  // The answer to the deletion of one key; none deletes it.
  std::function<std::optional<Error>(const std::string& key)> delete_answer;
  // The answer to the n-th listing (from 1); none lists.
  std::function<std::optional<Error>(int n)> list_answer;
  // Open unless a test shuts it, so deletions normally run straight through.
  Gate gate;

  Result<ListObjectsInfo> ListObjects(std::string_view /*prefix*/, std::string_view token,
                                      int64_t max_keys) override {
    int n;
    {
      std::lock_guard lock(mu_);
      listings_.push_back({std::string(token), max_keys});
      // The size after the insertion is the number of this listing, counted from 1. It is read
      // under the lock so that two calls cannot get the same number.
      n = static_cast<int>(listings_.size());
    }
    if (list_answer) {
      if (auto e = list_answer(n)) return std::unexpected(*e);
    }
    // The offset follows the letter: "t1000" starts at 1000, and with 2500 objects and pages of
    // 1000 the page ends at 2000. An empty token starts at 0.
    const int from = token.empty() ? 0 : std::stoi(std::string(token.substr(1)));
    const int to = std::min<int>(size_, from + static_cast<int>(max_keys));
    ListObjectsInfo page;
    for (int i = from; i < to; ++i) page.keys.push_back("obj-" + std::to_string(i));
    page.is_truncated = to < size_;
    // Filled in on the last page too, "t2500" for 2500 objects, so only is_truncated tells the
    // caller that the listing is over.
    page.next_marker = "t" + std::to_string(to);
    return page;
  }

  Result<std::vector<std::string>> DeleteObject(std::span<const std::string> cids,
                                                std::span<const std::string> keys) override {
    EXPECT_TRUE(cids.empty());
    EXPECT_EQ(keys.size(), 1u);
    {
      std::lock_guard lock(mu_);
      // Counts attempts, not successes. The entry is made before the gate and before delete_answer
      // can refuse, so held and refused keys appear in deleted() as well.
      ++deleted_[keys[0]];
    }
    gate.Pass();
    if (delete_answer) {
      if (auto e = delete_answer(keys[0])) return std::unexpected(*e);
    }
    return std::vector<std::string>{keys[0]};
  }

  std::vector<Listing> listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }
  std::map<std::string, int> deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  const int size_;
  std::mutex mu_;
  std::vector<Listing> listings_;
  std::map<std::string, int> deleted_;
};

class ObjectPurgeTest : public ::testing::Test {
 protected:
  // Blocks until the purge is over. The clock is the fixture's, which the tests of this fixture
  // never advance.
  Result<int64_t> Purge(FakeStore& store, unsigned processors = 4, std::stop_token stop = {}) {
    return DeleteBucketObjects(store, "",
                               {.processors = processors, .clock = &clock_, .stop = stop});
  }

  core::ManualClock clock_;
  // Has to stay below clock_: members are initialized in the order of their declaration, and this
  // one is built from the clock.
  fakes::LogCapture log_{clock_};
};

TEST_F(ObjectPurgeTest, EmptyBucketIsOneListingAndNothingDeleted) {
  FakeStore store(0);
  auto count = Purge(store);
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 0);
  ASSERT_EQ(store.listings().size(), 1u);
  EXPECT_EQ(store.listings()[0].token, "");
  EXPECT_TRUE(store.deleted().empty());
  EXPECT_TRUE(log_.Has("INFO", "delete objectPrefix is "));
  EXPECT_TRUE(log_.Has("INFO", "res.Objects is []"));
  EXPECT_TRUE(log_.Has("INFO", "delete bucket totalObjects is 0"));
}

TEST_F(ObjectPurgeTest, PagesOfAThousandWithTokensPassedOnAndEveryKeyDeletedOnce) {
  FakeStore store(2500);
  auto count = Purge(store);
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2500);

  const auto listings = store.listings();
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[0].token, "");
  EXPECT_EQ(listings[1].token, "t1000");
  EXPECT_EQ(listings[2].token, "t2000");
  for (const auto& l : listings) EXPECT_EQ(l.max_keys, 1000);

  const auto deleted = store.deleted();
  EXPECT_EQ(deleted.size(), 2500u);
  EXPECT_TRUE(std::all_of(deleted.begin(), deleted.end(), [](auto& d) { return d.second == 1; }));
  EXPECT_TRUE(log_.Has("INFO", "delete object key is obj-2499"));
  EXPECT_TRUE(log_.Has("INFO", "delete bucket totalObjects is 2500"));
  EXPECT_TRUE(log_.Mentions("res.Objects is [obj-2000 obj-2001 "));
}

TEST_F(ObjectPurgeTest, PermissionErrorsAreToleratedWithTheFullCount) {
  FakeStore store(2500);
  store.delete_answer = [](const std::string& key) -> std::optional<Error> {
    // One key in ten is refused, 250 of the 2500 and some on every page. The count expected below
    // still includes them.
    if (key.ends_with('7')) return Error(std::string(kPermissionError));
    return std::nullopt;
  };
  auto count = Purge(store);
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2500);
  EXPECT_EQ(store.deleted().size(), 2500u);
}

TEST_F(ObjectPurgeTest, AnyOtherDeletionErrorAbortsThePurge) {
  FakeStore store(2500);
  store.delete_answer = [](const std::string& key) -> std::optional<Error> {
    // Close to the tolerated text, but not it.
    if (key == "obj-10") return Error(ErrorKind::kUnavailable, "permission error: disk gone");
    return std::nullopt;
  };
  const size_t threads = ThreadCount();
  auto count = Purge(store);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message, "permission error: disk gone");
  EXPECT_TRUE(count.error().Is(ErrorKind::kUnavailable));
  // obj-10 is on the first page, and deleted() counts attempts, so fewer than 2500 entries show
  // that the workers gave up before trying every key.
  EXPECT_LT(store.deleted().size(), 2500u);
  EXPECT_FALSE(log_.Mentions("delete bucket totalObjects is"));
  // Compared right after the return, so a failed purge must have ended its threads before it
  // reports the error.
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(ObjectPurgeTest, AListingErrorFailsThePurge) {
  FakeStore store(2500);
  store.list_answer = [](int n) -> std::optional<Error> {
    // Fails after one good page, so the purge already has keys to delete when the error arrives.
    // No third listing may follow.
    if (n == 2) return Error(ErrorKind::kUnavailable, "connection reset");
    return std::nullopt;
  };
  const size_t threads = ThreadCount();
  auto count = Purge(store);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message, "connection reset");
  EXPECT_EQ(store.listings().size(), 2u);
  EXPECT_TRUE(log_.Has("ERROR", "res.Objects is err connection reset"));
  EXPECT_FALSE(log_.Mentions("delete bucket totalObjects is"));
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(ObjectPurgeTest, ATruncatedPageWithoutAContinuationTokenFailsThePurge) {
  // Claims that more objects follow but gives no token to reach them. Passing the empty token on
  // would list the first page again without end, so the purge has to fail after a single listing.
  class NoTokenStore final : public ObjectStore {
   public:
    Result<ListObjectsInfo> ListObjects(std::string_view, std::string_view, int64_t) override {
      ++listings;
      return ListObjectsInfo{
          .is_truncated = true, .next_marker = "", .keys = {"a"}, .prefixes = {}};
    }
    Result<std::vector<std::string>> DeleteObject(std::span<const std::string>,
                                                  std::span<const std::string> keys) override {
      return std::vector<std::string>(keys.begin(), keys.end());
    }
    std::atomic<int> listings{0};
  } store;
  auto count = DeleteBucketObjects(store, "", {.processors = 2, .clock = &clock_});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(store.listings.load(), 1);
}

TEST_F(ObjectPurgeTest, AStopEndsThePurgeWithNoFurtherDeletionsAndNoThreadLeft) {
  FakeStore store(2500);
  store.gate.Shut();
  std::stop_source stop;
  const size_t threads = ThreadCount();
  // Written by the purge thread and read only after join(), which orders the two accesses without
  // a lock. It stays empty until the purge has returned.
  std::optional<Result<int64_t>> result;
  std::thread purge([&] { result = Purge(store, 2, stop.get_token()); });

  ASSERT_TRUE(store.gate.AwaitWaiting(2));  // both workers hold a deletion
  // The stop has to come before the gate opens. The other way round, a released worker could take
  // another key before it saw the stop, and the count of 2 below would not hold.
  stop.request_stop();
  store.gate.Open();  // the two running deletions end; no other may start
  purge.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(store.deleted().size(), 2u);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(ObjectPurgeTest, AStopBeforeTheStartListsNothing) {
  FakeStore store(10);
  std::stop_source stop;
  stop.request_stop();
  auto count = Purge(store, 2, stop.get_token());
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(store.deleted().empty());
}

// The pool on its own: workers that hold their items at the gate show how many there are.
TEST(ParallelManagerTest, GrowsByNAtTheFirstTwoWakeUpsThenStopsAndNeverPasses128) {
  // With n = 50 the pool starts at 50, grows to 100 at the first wake-up and stops at 128 at the
  // second, where 150 would pass the limit. An n of 0 is treated as 1, which gives 1, 2, 3, and
  // 200 is cut to 128 from the start.
  struct Case {
    size_t n;
    size_t want[3];  // workers at the start, after 4 s, after 8 s (and for good)
  } cases[] = {{2, {2, 4, 6}}, {0, {1, 2, 3}}, {50, {50, 100, 128}}, {200, {128, 128, 128}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    core::ManualClock clock;
    Gate gate;
    gate.Shut();
    std::stop_source abort;
    ParallelManager pool(
        c.n, clock,
        [&](const std::string&) -> Status {
          gate.Pass();
          return {};
        },
        [](const Status&) {}, abort.get_token());
    std::thread feeder([&] {
      // Offers items without end, so that each added worker finds one to hold at the gate. The
      // loop ends only when Queue refuses an item, which the abort below has to bring about.
      for (int i = 0; pool.Queue(std::to_string(i)); ++i) {
      }
    });

    for (int wake = 0; wake < 3; ++wake) {
      // The first round leaves the clock alone and checks the starting size.
      if (wake > 0) clock.Advance(4s);
      ASSERT_TRUE(clock.AwaitWaitersForTest(1));  // the monitor waits for its next wake-up
      ASSERT_TRUE(gate.AwaitWaiting(static_cast<int>(c.want[wake])));
      // The gate proves that at least this many workers run; the pool's own count proves that
      // there are no more.
      EXPECT_EQ(pool.workers(), c.want[wake]);
    }
    clock.Advance(4s);  // the third wake-up ends the monitor
    pool.JoinMonitorForTest();
    // With the monitor gone, four more seconds must not add a worker.
    clock.Advance(4s);
    EXPECT_EQ(pool.workers(), c.want[2]);
    EXPECT_EQ(gate.waiting(), static_cast<int>(c.want[2]));

    // Abort first, then open: the released workers find the stop already set instead of working
    // through the feeder's endless items. The feeder is joined before Close, so no Queue call can
    // overlap with it.
    abort.request_stop();
    gate.Open();
    feeder.join();
    pool.Close();
  }
}

}  // namespace
}  // namespace keelbox::outbound
