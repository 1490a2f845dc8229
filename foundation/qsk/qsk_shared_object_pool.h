#pragma once
// bv::qsk::shared_object_pool<T>: bounds how many objects of type T are in use
// at once and reuses their storage. acquire() builds a fresh T and hands it
// out as a shared pointer; when the last copy of that pointer goes, the object
// is destroyed and its storage kept for a later acquire() (the block given
// back first is reused first). While the maximum is out, acquire() waits, with
// no time limit, until an object comes back.
//
// cancel() makes every acquire(), waiting or later, fail with
// cancelled_exception. The pool's storage lives until the pool and every
// object it handed out are gone, so objects may outlive the pool.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace logger {
class logger;
}

namespace bv::qsk {

namespace detail {
std::shared_ptr<logger::logger> objectPoolLogger();
// Writes the full-pool line at DEBUG when that level is enabled.
void logObjectPoolFull(logger::logger& log, std::uint32_t inUse, std::uint32_t maxInUse);
void checkObjectPoolMaximum(std::uint32_t maxInUse);
}  // namespace detail

template <typename T>
class shared_object_pool {
 public:
  class cancelled_exception : public std::exception {
   public:
    cancelled_exception() = default;
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    std::string message_ = "The shared object pool has been cancelled";
  };

  // Gives an object back to its pool; the deleter of every acquired pointer.
  class deleter;

  // `maxInUse` is at least 1 (0 is refused with std::invalid_argument).
  explicit shared_object_pool(std::uint32_t maxInUse)
      : core_(std::make_shared<core>(maxInUse)) {}

  shared_object_pool(const shared_object_pool&) = delete;
  shared_object_pool& operator=(const shared_object_pool&) = delete;

  ~shared_object_pool() { cancel(); }

  // A new T built from `args`, waiting while the pool is full. Throws
  // cancelled_exception once the pool is cancelled; a T constructor that
  // throws leaves the pool unchanged.
  template <typename... Args>
  std::shared_ptr<T> acquire(Args&&... args) {
    std::shared_ptr<core> pool = core_;
    std::unique_lock<std::mutex> lock(pool->mutex);
    while (pool->inUse >= pool->maxInUse && pool->open) {
      detail::logObjectPoolFull(*pool->log, pool->inUse, pool->maxInUse);
      pool->cv.wait(lock);
    }
    if (!pool->open) throw cancelled_exception();

    const bool reuse = !pool->idle.empty();
    T* storage = reuse ? pool->idle.front() : pool->allocator.allocate(1);
    try {
      std::construct_at(storage, std::forward<Args>(args)...);
    } catch (...) {
      if (!reuse) pool->allocator.deallocate(storage, 1);
      throw;
    }
    if (reuse) pool->idle.pop_front();
    ++pool->inUse;
    lock.unlock();
    // Should the control block fail to allocate, shared_ptr gives the object
    // back through the deleter, which takes the lock again.
    return std::shared_ptr<T>(storage, deleter(std::move(pool)));
  }

  // Fails every waiting and later acquire() with cancelled_exception.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->open = false;
    }
    core_->cv.notify_all();
  }

 private:
  struct core {
    explicit core(std::uint32_t max)
        : maxInUse((detail::checkObjectPoolMaximum(max), max)), log(detail::objectPoolLogger()) {}

    ~core() {
      for (T* storage : idle) allocator.deallocate(storage, 1);
    }

    void release(T* object) {
      // Destroyed before taking the lock, so a destructor that drops another
      // object of this pool cannot deadlock.
      std::destroy_at(object);
      {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(object);
        --inUse;
      }
      cv.notify_all();
    }

    std::deque<T*> idle;  // storage holding no live object, oldest first
    std::mutex mutex;
    const std::uint32_t maxInUse;
    std::uint32_t inUse = 0;
    std::condition_variable cv;
    bool open = true;
    std::shared_ptr<logger::logger> log;
    std::allocator<T> allocator;
  };

  std::shared_ptr<core> core_;
};

template <typename T>
class shared_object_pool<T>::deleter {
 public:
  explicit deleter(std::shared_ptr<core> pool) : pool_(std::move(pool)) {}
  void operator()(T* object) const { pool_->release(object); }

 private:
  std::shared_ptr<core> pool_;
};

}  // namespace bv::qsk
