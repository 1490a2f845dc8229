/*
 * Delivers notifications by name to observers, on the posting thread and in the order they were
 * added. mutex_ guards the list and is never held during a call; each entry's own lock covers its
 * calls and its removal.
 */
#include "user/ui/notification_center.h"

std::string Notification::text(const std::string& key) const {
  auto found = userInfo.find(key);
  if (found == userInfo.end()) return {};
  // Only an exact std::string matches: a stored const char* gives an empty text, like a missing
  // key.
  if (const auto* text = std::any_cast<std::string>(&found->second)) return *text;
  return {};
}

// An observer runs under its own lock, which removal takes too: removal waits
// for a call on another thread, and on the observer's own thread passes.
struct NotificationCenter::Entry {
  Token token = 0;
  std::string name;
  Observer observer;
  // Recursive, so an observer may remove itself or post its own name during its call.
  std::recursive_mutex callMutex;
  bool removed = false;  // guarded by callMutex
};

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          Observer observer) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->observer = std::move(observer);
  std::lock_guard<std::mutex> lock(mutex_);
  entry->token = next_++;
  entries_.push_back(entry);
  return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Entry> entry;
  {
    // Released before callMutex is taken: a running observer may need mutex_ to add or post, and
    // both sides would wait forever.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->token != token) continue;
      entry = *it;
      entries_.erase(it);
      break;
    }
  }
  if (!entry) return;
  // May wait for a running call, so the caller must hold no lock that the observer needs.
  std::lock_guard<std::recursive_mutex> call(entry->callMutex);
  entry->removed = true;
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void NotificationCenter::post(const Notification& notification) {
  // A snapshot: observers added during the post miss it, and those removed before their turn are
  // skipped by the flag.
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry->name == notification.name) matching.push_back(entry);
    }
  }
  for (const auto& entry : matching) {
    std::lock_guard<std::recursive_mutex> call(entry->callMutex);
    // An exception from an observer leaves post, and the later ones are not called.
    if (!entry->removed) entry->observer(notification);
  }
}

void NotificationCenter::post(const std::string& name, std::map<std::string, std::any> userInfo) {
  Notification notification;
  notification.name = name;
  notification.userInfo = std::move(userInfo);
  post(notification);
}
