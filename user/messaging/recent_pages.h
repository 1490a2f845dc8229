#pragma once
// What is kept per page (a page session, a page's connection) for the pages
// of this run, at most `capacity` of them: past that the page used longest
// ago goes, never the one just used. A page's entry counts as used when it
// is made, changed or looked up. Not locked: its owner guards it.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace messaging {

template <typename Key, typename Value>
class RecentPages {
 public:
  explicit RecentPages(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // The index points into the order: neither is copied alone.
  RecentPages(const RecentPages&) = delete;
  RecentPages& operator=(const RecentPages&) = delete;

  // The entry of `key`, used now; null when there is none.
  Value* find(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, found->second);
    return &found->second->second;
  }

  // The entry of `key`, made empty when missing, used now.
  Value& use(const Key& key) {
    if (Value* value = find(key)) return *value;
    order_.emplace_back(key, Value());
    index_.emplace(key, std::prev(order_.end()));
    while (order_.size() > capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    return order_.back().second;
  }

  // Removes the entry of `key` and gives it.
  std::optional<Value> take(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    Value value = std::move(found->second->second);
    order_.erase(found->second);
    index_.erase(found);
    return value;
  }

  std::size_t size() const { return order_.size(); }

 private:
  using Order = std::list<std::pair<Key, Value>>;  // used longest ago first

  std::size_t capacity_;
  Order order_;
  std::map<Key, typename Order::iterator> index_;
};

}  // namespace messaging
