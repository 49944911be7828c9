#include "core/log_batch_writer.h"

#include <gtest/gtest.h>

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
  for (int i = 0; i < 200; ++i) expected += "line " + std::to_string(1000 + i) + "\n";
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      const std::string line = "line " + std::to_string(1000 + i) + "\n";
      const BatchWriter::Piece p[] = {{0, line}};
      batch.Append(Clock::SystemTime{}, p);
    }
  });
  out->WaitForWrites(1);
  out->Open();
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

TEST(BatchWriterTest, FailedWritesAreReported) {
  class Failing final : public Writer {
   public:
    Status Write(std::string_view) override { return Fail(ErrorKind::kIo, "disk full"); }
  };
  std::promise<std::string> reported;
  BatchWriter batch({std::make_shared<Failing>()},
                    [&](const Error& e) { reported.set_value(e.message); });
  const BatchWriter::Piece p[] = {{0, "x\n"}};
  batch.Append(Clock::SystemTime{}, p);
  batch.Flush();
  EXPECT_EQ(reported.get_future().get(), "disk full");
}

}  // namespace
}  // namespace keelbox::core
