#pragma once

// Line writers of the logger: a plain file-descriptor writer (standard output and error) and
// the daily rotating log file set.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace keelbox::core {

// A destination for whole log lines. Write is safe to call from several threads; a line given
// in one call is never mixed with another call's bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;

  // For writers whose target changes with time (the rotating file set): the period a line of
  // time `t` belongs to, and a write of lines of the period of `t`. Lines of one period can be
  // written together; the logger's writer thread never mixes periods in one call.
  virtual int64_t Period(Clock::SystemTime /*t*/) const { return 0; }
  virtual Status WriteAt(Clock::SystemTime /*t*/, std::string_view data) { return Write(data); }
};

// Writes to a file descriptor it does not own (1 and 2 in production), one write(2) per line.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  std::mutex mu_;
  int fd_;
};

// The daily rotating file set "<base>.YYYYMMDDHH" with the link "<base>" to the file in use.
//
// A new file begins at every midnight UTC (each multiple of 24 hours since the epoch); its name
// carries that instant in local time, so east of UTC the hour digits are not "00". When a
// write finds that the name has changed (or is the first write of this writer) the file is
// opened for appending (created 0644), the link is replaced atomically, and files of the set
// whose modification time is 30 days or more before the clock's time are deleted. Problems with
// the link or the deletion are reported on standard error and do not stop the write.
//
// With a size cap (max_total_bytes > 0) the files of the set together stay under it: once a
// write takes them over, the oldest files of the set are removed first; when the file in use is
// the only one left and still over the cap, it is emptied and written on from its start.
class RotatingWriter final : public Writer {
 public:
  static constexpr std::chrono::seconds kPeriod{24 * 60 * 60};
  static constexpr std::chrono::seconds kMaxAge{30 * 24 * 60 * 60};

  RotatingWriter(std::string base, const Clock& clock, uint64_t max_total_bytes = 0);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Lines of the clock's current time.
  Status Write(std::string_view data) override;
  // Lines of time `t`: they go to the file of `t`'s period.
  Status WriteAt(Clock::SystemTime t, std::string_view data) override;
  int64_t Period(Clock::SystemTime t) const override;

  // The file of the set that a write at `t` goes to.
  std::string FileNameAt(Clock::SystemTime t) const;
  const std::string& base() const { return base_; }

 private:
  Status Rotate(const std::string& name);  // with mu_ held
  void Link(const std::string& name);
  // Deletes files of the set older than kMaxAge and sums the sizes of the others into total_.
  void Prune(const std::string& keep);
  // Removes the oldest files of the set until they fit under the cap.
  void EnforceCap();

  const std::string base_;
  const Clock& clock_;
  const uint64_t max_total_bytes_;
  std::mutex mu_;
  std::string current_;  // name of the open file, empty before the first write
  int fd_ = -1;
  uint64_t total_ = 0;  // bytes of the files of the set, as far as this writer knows
};

// Builds the rotating writer for `base` (the link name). Fails when `base` is empty or names
// no file inside an existing directory. `max_total_bytes` caps the set (0: no cap).
Result<std::unique_ptr<RotatingWriter>> GetWriter(const std::string& base, const Clock& clock,
                                                  uint64_t max_total_bytes = 0);

}  // namespace keelbox::core
