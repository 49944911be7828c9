#pragma once

// The writer thread of the logger. Logging threads append lines that are already encoded; one
// thread writes them in batches: one write per output per batch, lines in the order they were
// appended. Nothing is dropped: when the lines waiting reach max_pending_bytes, Append waits
// until the thread has taken them.
//
//   BatchWriter batch({file_writer, console_writer}, on_error);
//   const BatchWriter::Piece pieces[] = {{0, text_line}, {1, json_line}};
//   batch.Append(now, pieces);
//   batch.Flush();  // everything appended before is written
//
// The thread sleeps until a line arrives, then waits up to `linger` for more before it writes,
// and under a steady stream of lines begins a batch at most once per `linger`, so that a busy
// server costs a few hundred writes a second rather than one per line; Flush, a half-full
// queue, the destructor and a fatal signal cut the wait short.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log_writer.h"

namespace keelbox::core {

class BatchWriter {
 public:
  struct Options {
    size_t max_pending_bytes = size_t{4} << 20;
    std::chrono::milliseconds linger{2};
    // After failures, writes to an output count as working again once they have worked this
    // long without a failure: a nearly full disk still takes a short batch and refuses the next.
    std::chrono::milliseconds recovery_hold{1000};
  };
  // One line for one output (an index into the outputs given to the constructor).
  struct Piece {
    size_t output;
    std::string_view bytes;
  };
  // Called on the writer thread when writes to `output` begin to fail (with the first error)
  // and when they work again (error null, see Options::recovery_hold): once per change, not for
  // every failed write, as a full disk would otherwise bring a report for every batch it loses.
  using ErrorFn = std::function<void(size_t output, const Error* error)>;

  BatchWriter(std::vector<std::shared_ptr<Writer>> outputs, ErrorFn on_error);
  BatchWriter(std::vector<std::shared_ptr<Writer>> outputs, ErrorFn on_error, Options options);
  // Writes what is waiting, then ends the thread.
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the pieces of one record, whose time is `t`, as one step: no other record's lines
  // come between them on any output.
  void Append(Clock::SystemTime t, std::span<const Piece> pieces);
  // Returns once every line appended before the call is written.
  void Flush();
  // For a fatal signal handler (async-signal-safe): wakes the thread to write what is waiting
  // and waits up to `limit` for it. Does nothing on the writer thread itself.
  void FlushFromSignal(std::chrono::milliseconds limit) noexcept;

 private:
  // The lines waiting for one output, cut where the output's period changes.
  struct Chunk {
    int64_t period = 0;
    Clock::SystemTime time;
    std::string bytes;
  };
  struct Lines {
    std::vector<Chunk> chunks;
    size_t used = 0;
  };
  enum class State { kBusy, kIdle, kLingering };

  void Run();
  void WriteBatch();
  // With mu_ held: wakes the thread unless it is writing or already woken.
  bool NeedsWake();
  void Wake() noexcept;
  void Wait(int timeout_ms);

  const std::vector<std::shared_ptr<Writer>> outputs_;
  const ErrorFn on_error_;
  const Options options_;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::condition_variable space_cv_;    // Append waits for room
  std::condition_variable written_cv_;  // Flush waits for its lines
  std::vector<Lines> pending_;          // appended, not yet taken
  std::vector<Lines> writing_;          // taken by the thread
  // By output, the thread's own: its writes fail (that was reported), and since when they have
  // worked again.
  struct Health {
    bool failing = false;
    std::optional<std::chrono::steady_clock::time_point> working_since;
  };
  std::vector<Health> health_;
  size_t pending_bytes_ = 0;
  uint64_t appended_ = 0;  // records appended so far
  uint64_t taken_ = 0;     // records in batches taken so far
  uint64_t written_ = 0;   // records in batches written so far
  State state_ = State::kBusy;
  bool wake_sent_ = false;
  bool urgent_ = false;  // a Flush or a full queue waits: write without lingering
  bool stop_ = false;

  std::atomic<bool> fatal_requested_{false};
  std::atomic<bool> fatal_done_{false};
  std::atomic<pthread_t> thread_id_{};
  std::thread thread_;
};

}  // namespace keelbox::core
