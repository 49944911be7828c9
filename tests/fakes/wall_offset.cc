// A preload library that moves a process's wall clock without touching the machine's: every
// read of CLOCK_REALTIME (clock_gettime, gettimeofday, time) gets an offset added, in seconds,
// that a test can change while the process runs. The steady clock (CLOCK_MONOTONIC, BOOTTIME)
// is left alone, as a real clock step leaves it.
//
//   KEELBOX_WALL_OFFSET_FILE=/tmp/x/offset LD_PRELOAD=libkeelbox_wall_offset.so program
//
// The file holds the offset as one native int64_t (8 bytes); it is mapped, so a write of the
// test is seen by the next read of the clock. Without the variable, or with a file that cannot
// be mapped, the offset is 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime g_real_clock_gettime = nullptr;
const std::atomic<int64_t>* g_offset = nullptr;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void Init() {
  g_real_clock_gettime = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const char* path = std::getenv("KEELBOX_WALL_OFFSET_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) g_offset = static_cast<const std::atomic<int64_t>*>(p);
}

int64_t Offset() { return g_offset == nullptr ? 0 : g_offset->load(std::memory_order_relaxed); }

bool IsWall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id,
                                                         struct timespec* ts) noexcept {
  pthread_once(&g_once, Init);
  const int r = g_real_clock_gettime(id, ts);
  if (r == 0 && IsWall(id)) ts->tv_sec += static_cast<time_t>(Offset());
  return r;
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void*) noexcept {
  struct timespec ts {};
  const int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  }
  return r;
}

__attribute__((visibility("default"))) time_t time(time_t* out) noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
