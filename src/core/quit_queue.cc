#include "core/quit_queue.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

namespace keelbox::core {

bool QuitQueue::Post(int sig) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = sig;
  }
  cv_.notify_all();
  return true;
}

int QuitQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value(); });
  int sig = *slot_;
  slot_.reset();
  return sig;
}

std::optional<int> QuitQueue::TryTake() {
  std::lock_guard lock(mu_);
  auto sig = slot_;
  slot_.reset();
  return sig;
}

namespace {
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockQuitSignals() {
  sigset_t set = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalRouter::SignalRouter(QuitQueue& queue) {
  // The watcher lives as long as the process; it is detached so that ending the process never
  // waits for a signal that will not come.
  watcher_ = std::thread([&queue] {
    sigset_t set = QuitSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) queue.Post(sig);
    }
  });
  watcher_.detach();
}

SignalRouter::~SignalRouter() = default;

const char* SignalDescription(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  const char* d = strsignal(sig);
  return d == nullptr ? "unknown signal" : d;
}

}  // namespace keelbox::core
