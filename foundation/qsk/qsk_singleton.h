#pragma once
// bv::singleton<T>: one process-wide T, created with its default constructor
// on first use and kept until the program ends (process-wide start-up such as
// the OpenSSL instance and the trust store). Threads that ask at the same time
// all get the same object, constructed once; callers arriving during the
// construction wait for it. A constructor that throws leaves no instance and
// the next call tries again.

#include <memory>

namespace bv {

template <typename T>
class singleton {
 public:
  static std::shared_ptr<T> instance() {
    // A function-local static gives exactly the guarantees above.
    static const std::shared_ptr<T> theInstance = std::make_shared<T>();
    return theInstance;
  }
};

}  // namespace bv
