#pragma once
// What a child program writes to a pipe, read on a thread of its own, with a
// bounded wait for something in it: the fixtures that start outside programs
// (openssl s_server, python as another user) watch their output with it.
//
//   ChildOutput output;
//   output.read(pipe_read_end);
//   output.wait([](const std::string& text) { return text.find("ready") != std::string::npos; });

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace brevanto::test {

class ChildOutput {
 public:
  ChildOutput() = default;
  ~ChildOutput() { join(); }
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Reads `fd` until its end, then closes it.
  void read(int fd) {
    reader_ = std::thread([this, fd] { readAll(fd); });
  }
  // Waits until `done` holds for the output so far or the pipe has ended;
  // whether `done` held.
  bool wait(const std::function<bool(const std::string&)>& done,
            std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return ended_ || done(text_); });
    return done(text_);
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Waits for the end of the pipe (the child's end, or its writers').
  void join() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  void readAll(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        break;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace brevanto::test
