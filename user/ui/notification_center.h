#pragma once
// The user program's in-process notices between its user-interface objects
// ("SessionEndEvent", "NetworkActiveEvent", ...): a poster names the notice
// and may add values; every observer of that name runs at once, on the
// posting thread, in the order it was added. Unlike the command bus nothing
// is queued, so a notice posted from a link thread is handled there.
//
// An observer may add or remove observers (itself included) while it runs.
// Once removeObserver has returned, the observer is not running on another
// thread and is never called again.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct Notification {
  std::string name;
  // The sender; may be empty.
  const void* object = nullptr;
  std::map<std::string, std::any> userInfo;

  // The text under `key`; empty when absent or not a text.
  std::string text(const std::string& key) const;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  Token addObserver(const std::string& name, Observer observer);
  // An unknown token changes nothing.
  void removeObserver(Token token);
  void post(const Notification& notification);
  void post(const std::string& name, std::map<std::string, std::any> userInfo = {});
  // How many observers are there now, of any name.
  std::size_t observerCount() const;

 private:
  struct Entry;

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;                       // guarded by mutex_
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mutex_
};
