/*
 * Tests BatchWriter, which takes lines from callers through Append, queues them and writes them
 * from its own thread, joined into one write per output. The writers used here record what they
 * receive or refuse it, and one can be held inside a write so that lines pile up behind it in a
 * controlled way. Flush, or the end of the BatchWriter, comes before the results are read, because
 * writes happen on the other thread. The last tests follow the error callback as an output fails
 * and recovers.
 */
#include "core/log_batch_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keelbox::core {
namespace {

// Records every write; the first write waits until Open() when the writer is gated, so that a
// test can pile up lines while the writer thread is busy.
class GatedWriter final : public Writer {
 public:
  explicit GatedWriter(bool gated) : gated_(gated) {}
  Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    // The write is recorded and announced before the wait, so WaitForWrites can return while the
    // writer thread is still held here. Waiting releases the mutex, which lets Open and
    // WaitForWrites take it.
    writes_.emplace_back(data);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gated_; });
    return {};
  }
  void WaitForWrites(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    gated_ = false;
    // One condition variable serves both the gate and the write count, so everyone is woken and
    // checks their own condition.
    cv_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gated_;
  std::vector<std::string> writes_;
};

std::string Line(int i) { return "line " + std::to_string(i) + "\n"; }

TEST(BatchWriterTest, LinesWaitingForTheThreadAreWrittenInOneWritePerOutput) {
  auto text = std::make_shared<GatedWriter>(true);
  auto json = std::make_shared<GatedWriter>(false);
  BatchWriter batch({text, json}, nullptr);
  const Clock::SystemTime t{};
  const std::string first = Line(0);
  // The number in a piece is the index of its output in the list given to the constructor: 0 is
  // text, 1 is json.
  const BatchWriter::Piece head[] = {{0, first}, {1, first}};
  batch.Append(t, head);
  text->WaitForWrites(1);  // the thread is inside the first write now
  std::string expected;
  for (int i = 1; i <= 100; ++i) {
    const std::string line = Line(i);
    const std::string json_line = "{" + line;
    const BatchWriter::Piece pieces[] = {{0, line}, {1, json_line}};
    batch.Append(t, pieces);
    expected += line;
  }
  text->Open();
  batch.Flush();
  // The hundred lines were queued while the thread was held, so the text output sees exactly two
  // writes: the first line, then all the rest joined in order.
  EXPECT_EQ(text->writes(), (std::vector<std::string>{first, expected}));
  std::string all_json;
  for (const std::string& w : json->writes()) all_json += w;
  EXPECT_EQ(all_json.substr(0, first.size()), first);
  EXPECT_EQ(json->writes().size(), 2u);
}

TEST(BatchWriterTest, AFullQueueMakesCallersWaitAndLosesNothing) {
  auto out = std::make_shared<GatedWriter>(true);
  // Room for three lines of ten bytes.
  BatchWriter batch({out}, nullptr, {.max_pending_bytes = 30});
  std::string expected;
  // Starting at 1000 keeps every line at ten bytes, "line " plus four digits and the line end, so
  // exactly three fit in the queue of 30.
  for (int i = 0; i < 200; ++i) expected += "line " + std::to_string(1000 + i) + "\n";
  // Append blocks once the queue is full, and the gate is still closed at that point. The producer
  // needs its own thread so that this one can open the gate.
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      const std::string line = "line " + std::to_string(1000 + i) + "\n";
      const BatchWriter::Piece p[] = {{0, line}};
      batch.Append(Clock::SystemTime{}, p);
    }
  });
  out->WaitForWrites(1);
  out->Open();
  // All lines must have been appended before Flush, or the comparison could miss the last ones.
  producer.get();
  batch.Flush();
  std::string written;
  for (const std::string& w : out->writes()) {
    // No batch holds more than the queue did.
    EXPECT_LE(w.size(), 30u);
    written += w;
  }
  EXPECT_EQ(written, expected);
}

TEST(BatchWriterTest, DestructionWritesWhatWaits) {
  auto out = std::make_shared<GatedWriter>(false);
  {
    // The linger time is far longer than the loop takes, so the lines are still waiting when the
    // scope ends and the destructor has to write them.
    BatchWriter batch({out}, nullptr, {.linger = std::chrono::seconds(10)});
    for (int i = 0; i < 10; ++i) {
      const std::string line = Line(i);
      const BatchWriter::Piece p[] = {{0, line}};
      batch.Append(Clock::SystemTime{}, p);
    }
  }
  std::string written;
  for (const std::string& w : out->writes()) written += w;
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += Line(i);
  EXPECT_EQ(written, expected);
}

// A writer that fails while its disk is full.
class FullDisk final : public Writer {
 public:
  // Atomic because the test changes it while the writer thread may read it.
  std::atomic<bool> full{true};
  Status Write(std::string_view) override {
    if (full) return Fail(ErrorKind::kIo, "disk full");
    return {};
  }
};

// The reports of a batch writer on `out`, as "<output>: <error>" or "<output>: works".
class Reports {
 public:
  BatchWriter::ErrorFn Fn() {
    // The callback keeps a pointer to this object, so a Reports must be declared before the
    // BatchWriter that uses it and so be destroyed after it. A null error means that the output
    // works again.
    return [this](size_t output, const Error* e) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::to_string(output) + ": " + (e != nullptr ? e->message : "works"));
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

void WriteOneBatch(BatchWriter& batch) {
  const BatchWriter::Piece p[] = {{0, "x\n"}};
  batch.Append(Clock::SystemTime{}, p);
  // Flushing after each line makes it a batch of its own and finishes its write before the caller
  // changes the state of the disk.
  batch.Flush();
}

TEST(BatchWriterTest, FailingWritesAreReportedOnceAndSoIsTheirEnd) {
  auto out = std::make_shared<FullDisk>();
  Reports reports;
  // With no hold time the first write that succeeds already counts as recovery, so five batches
  // give two reports.
  BatchWriter batch({out}, reports.Fn(), {.recovery_hold = std::chrono::milliseconds(0)});
  for (int i = 0; i < 3; ++i) WriteOneBatch(batch);  // three batches lost: one report
  out->full = false;
  for (int i = 0; i < 2; ++i) WriteOneBatch(batch);
  EXPECT_EQ(reports.seen(), (std::vector<std::string>{"0: disk full", "0: works"}));
}

TEST(BatchWriterTest, WritesThatWorkOnlyNowAndThenAreStillFailing) {
  auto out = std::make_shared<FullDisk>();
  Reports reports;
  // Recovery is reported only after writes have worked for the hold time. Here each success is
  // followed by a failure well within the hour, so three failures among six batches count as one
  // fault with one report.
  BatchWriter batch({out}, reports.Fn(), {.recovery_hold = std::chrono::hours(1)});
  for (int i = 0; i < 3; ++i) {  // a nearly full disk takes one batch and refuses the next
    out->full = true;
    WriteOneBatch(batch);
    out->full = false;
    WriteOneBatch(batch);
  }
  EXPECT_EQ(reports.seen(), (std::vector<std::string>{"0: disk full"}));
}

}  // namespace
}  // namespace keelbox::core
