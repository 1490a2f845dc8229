#pragma once
// What the code under test did, in order, written from any thread: each
// handler, slot or task adds a line (and the thread it ran on), the test
// reads them all.
//
//   Journal journal;
//   bus.subscribe(type, [&](const UserCommandMessage&) { journal.add("first"); });
//   ASSERT_TRUE(journal.waitForSize(1));

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait.h"

namespace brevanto::test {

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // The thread of each entry.
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::size_t size() const { return entries().size(); }
  bool waitForSize(std::size_t n) const {
    return wait_until([&] { return size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> threads_;
};

}  // namespace brevanto::test
