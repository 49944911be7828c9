/*
 * Collects lines from many threads into buffers per output and lets one thread hand them to the
 * outputs. Append fills pending_ under mu_; Run swaps it with writing_ and calls WriteBatch
 * without the lock, so a slow output does not hold mu_. The counters appended_, taken_ and
 * written_ tell Run whether work is left and Flush whether its records are out. Between batches
 * the thread sleeps on an eventfd, which, unlike a condition variable, a signal handler can use
 * too.
 */
#include "core/log_batch_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace keelbox::core {
namespace {

// A chunk that grew past this is given back after its batch, so that one burst does not keep
// its memory for the life of the process.
constexpr size_t kKeepCapacity = size_t{1} << 20;

}  // namespace

BatchWriter::BatchWriter(std::vector<std::shared_ptr<Writer>> outputs, ErrorFn on_error)
    : BatchWriter(std::move(outputs), std::move(on_error), Options{}) {}

BatchWriter::BatchWriter(std::vector<std::shared_ptr<Writer>> outputs, ErrorFn on_error,
                         Options options)
    : outputs_(std::move(outputs)),
      on_error_(std::move(on_error)),
      options_(options),
      pending_(outputs_.size()),
      writing_(outputs_.size()),
      health_(outputs_.size()) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    // Without the descriptor the thread falls back to polling with the linger time.
    std::perror("log writer: eventfd");
  }
  thread_ = std::thread([this] {
    // Stored before Run so that FlushFromSignal can tell when it runs on this very thread, where
    // waiting would only use up the limit.
    thread_id_.store(::pthread_self());
    Run();
  });
}

BatchWriter::~BatchWriter() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake = NeedsWake();
  }
  if (wake) Wake();
  space_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, because the thread polls this descriptor until it ends.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool BatchWriter::NeedsWake() {
  // A busy thread compares the counters again before it sleeps, so it needs no signal. A caller
  // that gets true has claimed the one wake of this sleep and must call Wake itself.
  if (state_ == State::kBusy || wake_sent_) return false;
  wake_sent_ = true;
  return true;
}

void BatchWriter::Wake() noexcept {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void BatchWriter::Wait(int timeout_ms) {
  if (wake_fd_ < 0) {
    ::usleep(static_cast<useconds_t>(options_.linger.count() * 1000 + 1000));
    return;
  }
  pollfd p{wake_fd_, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (ready > 0) {
    uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
}

void BatchWriter::Append(Clock::SystemTime t, std::span<const Piece> pieces) {
  size_t bytes = 0;
  for (const Piece& p : pieces) bytes += p.bytes.size();
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    // A record larger than the whole limit is let in once the queue is empty; without the first
    // test it could never enter.
    while (pending_bytes_ > 0 && pending_bytes_ + bytes > options_.max_pending_bytes && !stop_) {
      urgent_ = true;
      if (NeedsWake()) {
        lock.unlock();
        Wake();
        lock.lock();
      }
      space_cv_.wait(lock);
    }
    for (const Piece& p : pieces) {
      if (p.output >= pending_.size()) continue;
      Lines& lines = pending_[p.output];
      const int64_t period = outputs_[p.output]->Period(t);
      // Only the last chunk is compared, so periods 5, 6, 5 make three chunks and the append order
      // holds. Slots beyond `used` are left from earlier batches and are reused with their string
      // capacity.
      if (lines.used == 0 || lines.chunks[lines.used - 1].period != period) {
        if (lines.used == lines.chunks.size()) lines.chunks.emplace_back();
        Chunk& c = lines.chunks[lines.used++];
        c.period = period;
        c.time = t;
      }
      lines.chunks[lines.used - 1].bytes.append(p.bytes);
    }
    pending_bytes_ += bytes;
    ++appended_;
    if (state_ == State::kIdle ||
        (state_ == State::kLingering && pending_bytes_ >= options_.max_pending_bytes / 2)) {
      wake = NeedsWake();
    }
  }
  if (wake) Wake();
}

void BatchWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  if (written_ >= target || !thread_.joinable()) return;
  urgent_ = true;
  if (NeedsWake()) {
    lock.unlock();
    Wake();
    lock.lock();
  }
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

void BatchWriter::FlushFromSignal(std::chrono::milliseconds limit) noexcept {
  if (::pthread_equal(::pthread_self(), thread_id_.load())) return;
  // Cleared before the request is raised, or an answer from the thread could be wiped out. mu_ is
  // not taken, since the interrupted code may hold it.
  fatal_done_.store(false);
  fatal_requested_.store(true);
  Wake();
  const timespec step{0, 1'000'000};
  for (auto waited = std::chrono::milliseconds(0); waited < limit; ++waited) {
    if (fatal_done_.load()) return;
    ::nanosleep(&step, nullptr);
  }
}

void BatchWriter::Run() {
  std::unique_lock lock(mu_);
  // Waits up to `ms` for more lines, unless something waits for the thread.
  auto linger = [&](int ms) {
    if (urgent_ || stop_ || fatal_requested_.load() || ms <= 0) return;
    state_ = State::kLingering;
    wake_sent_ = false;
    lock.unlock();
    Wait(ms);
    lock.lock();
  };
  while (true) {
    // Tested before stop_, so that the destructor's last lines are written before the thread ends.
    if (appended_ == taken_) {
      // Nothing waiting.
      if (fatal_requested_.load()) fatal_done_.store(true);
      if (stop_) return;
      state_ = State::kIdle;
      wake_sent_ = false;
      lock.unlock();
      Wait(-1);
      lock.lock();
      linger(static_cast<int>(options_.linger.count()));
      state_ = State::kBusy;
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    // WriteBatch left writing_ with every `used` at 0, so appenders get empty buffers.
    std::swap(pending_, writing_);
    pending_bytes_ = 0;
    taken_ = appended_;
    urgent_ = false;
    const uint64_t batch_end = taken_;
    const bool fatal = fatal_requested_.load();
    lock.unlock();
    space_cv_.notify_all();
    WriteBatch();
    if (fatal) fatal_done_.store(true);
    lock.lock();
    written_ = batch_end;
    written_cv_.notify_all();
    // Under a steady stream of lines, batches begin at most once per linger time.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (appended_ != taken_ && pending_bytes_ < options_.max_pending_bytes / 2) {
      // With a linger of 2 ms, a batch that took 1.4 ms counts as 1 and leaves 1 ms to wait; one
      // that took 5 ms leaves none.
      linger(static_cast<int>((options_.linger - spent).count()));
    }
    state_ = State::kBusy;
  }
}

void BatchWriter::WriteBatch() {
  for (size_t i = 0; i < writing_.size(); ++i) {
    Lines& lines = writing_[i];
    for (size_t c = 0; c < lines.used; ++c) {
      Chunk& chunk = lines.chunks[c];
      const Status st = outputs_[i]->WriteAt(chunk.time, chunk.bytes);
      Health& health = health_[i];
      if (!st) {
        health.working_since.reset();
        // Runs without mu_ but on the thread that Flush waits for, so a Flush from this callback
        // would never return.
        if (!health.failing && on_error_) on_error_(i, &st.error());
        health.failing = true;
      } else if (health.failing) {
        const auto now = std::chrono::steady_clock::now();
        if (!health.working_since) health.working_since = now;
        // With a hold of 1000 ms, successes at 200 and 900 ms are not enough, one at 1250 ms is; a
        // failure in between starts the count afresh.
        if (now - *health.working_since >= options_.recovery_hold) {
          health = {};
          if (on_error_) on_error_(i, nullptr);
        }
      }
      if (chunk.bytes.capacity() > kKeepCapacity) {
        std::string().swap(chunk.bytes);
      } else {
        chunk.bytes.clear();
      }
    }
    lines.used = 0;
  }
}

}  // namespace keelbox::core
