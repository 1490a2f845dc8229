#pragma once
// Bounded waits for tests: a test never sleeps to synchronise; it waits for a
// condition with an upper bound and fails when the bound runs out.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brevanto::test {

// Generous bound for anything that should happen "soon"; only reached on failure.
inline constexpr std::chrono::seconds kWaitBound{20};
// For a program making an RSA key at its start: a sanitizer build makes it
// several times slower (each allocation of the arithmetic is watched), tens
// of seconds on two crowded processors (once 90 s beside four busy loops).
inline constexpr std::chrono::seconds kKeyMakingBound{180};
// For a program of the machine's a test starts beside its own (an X server):
// on two crowded processors, with its files read cold, its start waits its
// turn behind the test's programs; 20 s was once not enough.
inline constexpr std::chrono::seconds kProgramStartBound{90};

// Polls `condition` until it holds or `bound` passes; returns whether it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = kWaitBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// As wait_until, for a condition that costs processor time (it reads a log
// or a file, or runs a program) while programs start: after its first
// 100 ms the wait polls at most every 10 ms, so that it leaves the time to
// the programs it waits for. A poll of a program's files costs about a
// millisecond: polled every millisecond, a waiting test took half a core.
inline bool wait_sparingly(const std::function<bool()>& condition,
                           std::chrono::milliseconds bound = kWaitBound) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  milliseconds pause{1};
  while (!condition()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= bound) return false;
    if (now - start > milliseconds(100))
      pause = std::min(pause + milliseconds(1), milliseconds(10));
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// A one-shot flag that one thread raises and another waits for.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens `latch` once the calling thread has ended: a test sees a worker go
// that it cannot join (one its pool let go instead of joining itself).
inline void open_at_thread_end(std::shared_ptr<Latch> latch) {
  struct AtEnd {
    std::shared_ptr<Latch> latch;
    ~AtEnd() {
      if (latch) latch->open();
    }
  };
  thread_local AtEnd atEnd;
  atEnd.latch = std::move(latch);
}

}  // namespace brevanto::test
