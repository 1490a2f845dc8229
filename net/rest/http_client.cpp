/*
 * Assembles each request in layers: a plain one comes from the pool of its kind, is wrapped when a
 * proxy is set, and the outermost object then receives the retry policy and time-out. GET, HEAD
 * and DELETE share one template for this. POST and PUT follow a parallel path whose proxy wrapper
 * is created anew each time instead of being pooled.
 */
#include "net/rest/http_client.h"

#include <algorithm>
#include <thread>

#include "foundation/crypto/openssl_instance.h"
#include "foundation/qsk/qsk_singleton.h"

namespace rest {

namespace {

constexpr std::uint32_t kDefaultPoolSize = 32;

std::shared_ptr<http_task_pool> make_task_pool(std::uint32_t threads_per_core) {
  // The null pointer is passed on to every request and means that there are no workers.
  if (threads_per_core == 0) return nullptr;
  // hardware_concurrency may not know (0): one worker still runs the sends.
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  // With 8 hardware threads and 2 per core this gives 16 workers.
  return std::make_shared<http_task_pool>(cores * threads_per_core);
}

}  // namespace

http_client_pools::http_client_pools() : http_client_pools(0, kDefaultPoolSize) {}

http_client_pools::http_client_pools(std::uint32_t threads_per_core, std::uint32_t max_pool_size)
    : max_pool_size_(max_pool_size),
      get_pool_(max_pool_size),
      head_pool_(max_pool_size),
      proxy_pool_(max_pool_size),
      stream_pool_(max_pool_size),
      delete_pool_(max_pool_size),
      task_pool_(make_task_pool(threads_per_core)),
      retry_policy_(std::make_shared<retry_policy>()) {}

// Written out because an atomic has no copy constructor. The time-out is copied as a value, so a
// later change on one side does not reach the other.
http_client_pools::http_client_pools(const http_client_pools& other)
    : max_pool_size_(other.max_pool_size_),
      get_pool_(other.max_pool_size_),
      head_pool_(other.max_pool_size_),
      proxy_pool_(other.max_pool_size_),
      stream_pool_(other.max_pool_size_),
      delete_pool_(other.max_pool_size_),
      task_pool_(other.task_pool_),
      timeout_(other.timeout_.load()),
      retry_policy_(other.retry_policy_) {}

http_client::http_client() : http_client(http_client_pools()) {}

http_client::http_client(const http_client_pools& pools) : pools_(pools) {
  bv::singleton<SSLhelper::openssl_instance>::instance();
}

http_client::~http_client() {
  // The task pool may have other holders, since copies of the pools share it; stopping it here
  // stops it for them too.
  if (pools_.task_pool_) pools_.task_pool_->stop();
}

std::shared_ptr<http_proxy> http_client::current_proxy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets its own reference, so the proxy stays alive even if set_proxy replaces it
  // meanwhile.
  return proxy_;
}

void http_client::configure_request(http_request& request) const {
  // Pooled requests are reused, so both settings are written at every hand-out, not once at
  // creation.
  request.set_retry_policy(std::make_shared<retry_policy>(*pools_.retry_policy_));
  request.set_timeout(pools_.timeout_);
}

template <typename Request>
std::shared_ptr<http_request> http_client::make(bv::qsk::shared_object_pool<Request>& pool, const url& target) {
  std::shared_ptr<http_request> request = pool.acquire(target, pools_.task_pool_);
  // Read after acquire, which may wait for a free request, so a proxy set during that wait still
  // applies.
  if (auto proxy = current_proxy()) {
    // One proxy pool serves all three kinds: with a size of 10, at most 10 proxied GET, HEAD and
    // DELETE requests exist together, and each also occupies a place in its own pool.
    request = pools_.proxy_pool_.acquire(*proxy, std::move(request), pools_.task_pool_);
  }
  configure_request(*request);
  return request;
}

std::shared_ptr<http_request> http_client::get(const url& target) { return make(pools_.get_pool_, target); }

std::shared_ptr<http_request> http_client::head(const url& target) { return make(pools_.head_pool_, target); }

std::shared_ptr<http_request> http_client::del(const url& target) { return make(pools_.delete_pool_, target); }

std::shared_ptr<http_stream_request> http_client::make_stream(const url& target, const std::string& method) {
  std::shared_ptr<http_stream_request> request = pools_.stream_pool_.acquire(target, pools_.task_pool_);
  if (auto proxy = current_proxy()) {
    request = std::make_shared<http_stream_proxy_request>(*proxy, std::move(request), pools_.task_pool_);
  }
  // Set after wrapping, so the method goes to the object that the caller will send.
  request->set_method(method);
  configure_request(*request);
  return request;
}

std::shared_ptr<http_stream_request> http_client::post(const url& target) { return make_stream(target, "POST"); }

std::shared_ptr<http_stream_request> http_client::put(const url& target) { return make_stream(target, "PUT"); }

void http_client::set_proxy(std::shared_ptr<http_proxy> proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_ = std::move(proxy);
}

// The time-out is atomic, so it can change without the mutex while other threads make requests.
void http_client::set_timeout(std::uint32_t seconds) { pools_.timeout_ = seconds; }

}  // namespace rest
