#pragma once
// The process-wide module registry: any code of a process reaches a module by
// the type name of the interface (or class) it was registered under, instead
// of holding a reference to it. The process controller fills it while it
// creates the modules and empties it before it destroys them.
//
// A key is the type's run-time name as the compiler spells it: for a class at
// global scope its length in decimal followed by the name ("11IJsonConfig").
// Entries share ownership of their modules, so a module fetched here stays
// alive while the caller uses it, even across the controller's delete step.
//
//   ioc::Container::add<IJsonConfig>(config);
//   std::shared_ptr<IJsonConfig> c = ioc::Container::get<IJsonConfig>();

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace ioc {

class Container {
 public:
  Container() = delete;

  template <typename T>
  static std::string keyOf() {
    return typeid(T).name();
  }

  // Registers `object` under the key of T, replacing what was registered
  // there before.
  template <typename T>
  static void add(std::shared_ptr<T> object) {
    insert(keyOf<T>(), std::shared_ptr<void>(std::move(object)));
  }

  // The module registered under the key of T. Throws std::out_of_range
  // "map::at:  key not found" when there is none.
  template <typename T>
  static std::shared_ptr<T> get() {
    // The key names T exactly, so the entry was stored as a T.
    return std::static_pointer_cast<T>(resolve(keyOf<T>()));
  }

  // The module registered under the key of T, or null when there is none.
  template <typename T>
  static std::shared_ptr<T> find() {
    try {
      return get<T>();
    } catch (const std::out_of_range&) {
      return nullptr;
    }
  }

  // Removes every entry.
  static void clear();
  // Every key now registered, in byte order.
  static std::vector<std::string> keys();

 private:
  static void insert(const std::string& key, std::shared_ptr<void> object);
  static std::shared_ptr<void> resolve(const std::string& key);
};

}  // namespace ioc
