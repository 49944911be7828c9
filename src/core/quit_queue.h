#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace keelbox::core {

// A queue of signal values with room for one entry. Posting never blocks; a signal that arrives
// while one is already queued is dropped.
class QuitQueue {
 public:
  // Returns false when the queue was full and `sig` was dropped.
  bool Post(int sig);
  // Waits for the queued signal and takes it.
  int Wait();
  // The queued signal, if any, without waiting.
  std::optional<int> TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

// Routes SIGINT and SIGTERM into a quit queue: the signals are blocked in every thread (call
// BlockQuitSignals before any thread starts) and one watcher thread takes them with sigwait.
void BlockQuitSignals();
class SignalRouter {
 public:
  explicit SignalRouter(QuitQueue& queue);
  ~SignalRouter();
  SignalRouter(const SignalRouter&) = delete;
  SignalRouter& operator=(const SignalRouter&) = delete;

 private:
  std::thread watcher_;
};

// The conventional description of a signal: "interrupt" for SIGINT, "terminated" for SIGTERM.
const char* SignalDescription(int sig);

}  // namespace keelbox::core
