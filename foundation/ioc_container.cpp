#include "foundation/module/ioc_container.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace ioc {

namespace {

// Lookups run from any thread; the lock keeps one made while the controller
// fills or empties the registry from racing with it.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<void>> entries;
};

Registry& registry() {
  static Registry* const instance = new Registry;  // never destroyed: lookups may run during exit
  return *instance;
}

}  // namespace

void Container::insert(const std::string& key, std::shared_ptr<void> object) {
  Registry& r = registry();
  std::shared_ptr<void> replaced;  // released outside the lock
  std::unique_lock<std::shared_mutex> lock(r.mutex);
  std::shared_ptr<void>& entry = r.entries[key];
  replaced = std::exchange(entry, std::move(object));
  lock.unlock();
}

std::shared_ptr<void> Container::resolve(const std::string& key) {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  auto found = r.entries.find(key);
  if (found == r.entries.end()) throw std::out_of_range("map::at:  key not found");
  return found->second;
}

void Container::clear() {
  Registry& r = registry();
  std::map<std::string, std::shared_ptr<void>> removed;
  {
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    removed.swap(r.entries);
  }
  // Modules whose last owner was the registry are destroyed here, without the
  // lock; a lookup from their destructors finds nothing.
}

std::vector<std::string> Container::keys() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  std::vector<std::string> found;
  for (const auto& entry : r.entries) found.push_back(entry.first);
  return found;
}

}  // namespace ioc
