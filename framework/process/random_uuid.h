#pragma once
// A fresh random version-4 UUID in its 36-character lower-case form.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string>

inline std::string randomUuid() {
  // A generator per call: one generator must not be shared between threads.
  return boost::uuids::to_string(boost::uuids::random_generator()());
}
