#pragma once
// Listeners that record what the hot-folder objects publish on their pool:
// the monitor's events (FILE_EVENTS), the scheduler's batches
// (PENDING_EVENTS) and the generator's releases (READY_FILES).
//
// Deliveries run on the signal's workers, later and in any order across
// broadcasts. drain() takes the signal out of the pool, which first runs
// every delivery already queued, then listens again: what it returns is all
// that was published before the call.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/qsk/qsk_broadcast_signal_pool.h"
#include "tests/support/wait.h"
#include "user/autodelivery/file_events.h"

namespace brevanto::test {

// One recorded broadcast of a list of entries of type Entry.
template <typename Entry>
class SignalRecorder {
 public:
  using Broadcast = std::vector<Entry>;

  SignalRecorder(std::shared_ptr<bv::qsk::BroadcastSignalPool> pool, HotFolderSignal signal)
      : pool_(std::move(pool)), signal_(signal) {
    connect();
  }

  // Every broadcast published before the call, oldest first as delivered.
  std::vector<Broadcast> drain() {
    pool_->remove(signal_);
    connect();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(broadcasts_, {});
  }

  // Waits until the broadcasts recorded so far (not drained) hold an entry
  // that satisfies `match`.
  bool awaitEntry(const std::function<bool(const Entry&)>& match,
                  std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] {
      for (const auto& broadcast : broadcasts_) {
        if (std::any_of(broadcast.begin(), broadcast.end(), match)) return true;
      }
      return false;
    });
  }

  // Waits until the recorded entries number at least `count`.
  bool awaitEntries(size_t count, std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return entryCount() >= count; });
  }

  std::vector<Broadcast> broadcasts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return broadcasts_;
  }

 private:
  void connect() {
    pool_->connect(signal_, std::function<void(const Payload&)>([this](const Payload& payload) {
                     std::lock_guard<std::mutex> lock(mutex_);
                     broadcasts_.push_back(toEntries(payload));
                     arrived_.notify_all();
                   }));
  }

  size_t entryCount() const {
    size_t count = 0;
    for (const auto& broadcast : broadcasts_) count += broadcast.size();
    return count;
  }

  // FILE_EVENTS and PENDING_EVENTS carry FileEventList, READY_FILES paths.
  using Payload = std::conditional_t<std::is_same_v<Entry, std::string>,
                                     std::vector<fileops::FilePath>, FileEventList>;

  static Broadcast toEntries(const Payload& payload) {
    Broadcast entries;
    for (const auto& item : payload) {
      if constexpr (std::is_same_v<Entry, std::string>) {
        entries.push_back(item.toString());
      } else {
        entries.emplace_back(item.first.toString(), item.second);
      }
    }
    return entries;
  }

  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_;
  const HotFolderSignal signal_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Broadcast> broadcasts_;
};

// A path and its flag word.
using RecordedEvent = std::pair<std::string, unsigned>;
using EventRecorder = SignalRecorder<RecordedEvent>;  // FILE_EVENTS, PENDING_EVENTS
using ReleaseRecorder = SignalRecorder<std::string>;  // READY_FILES

// The entries of all broadcasts, in order.
template <typename Entry>
std::vector<Entry> flatten(const std::vector<std::vector<Entry>>& broadcasts) {
  std::vector<Entry> all;
  for (const auto& broadcast : broadcasts)
    all.insert(all.end(), broadcast.begin(), broadcast.end());
  return all;
}

// How often each entry occurs.
inline std::map<std::string, int> tally(const std::vector<std::string>& paths) {
  std::map<std::string, int> counts;
  for (const auto& path : paths) ++counts[path];
  return counts;
}

}  // namespace brevanto::test
