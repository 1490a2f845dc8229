#pragma once
// rest::http_client: hands out request objects for GET, HEAD, DELETE, POST
// and PUT from bounded pools of reusable requests, wrapped for the proxy when
// one is set, each with its own copy of the client's retry policy and the
// client's time-out. Asynchronous sends run on the client's task pool (or on
// the caller's thread when the client has none). The client does no network
// work itself.
//
//   rest::http_client client(rest::http_client_pools(2, 10));
//   auto request = client.get(rest::url("https://host/api"));
//   request->send_async([](std::shared_ptr<rest::http_response> r) { ... });
//
// A full pool makes the call wait until a request of that kind is released.
// Every request must be released before the client is destroyed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qsk/qsk_shared_object_pool.h"
#include "net/rest/http_proxy.h"
#include "net/rest/http_proxy_request.h"
#include "net/rest/http_request.h"
#include "net/rest/http_stream_request.h"
#include "net/rest/http_task.h"
#include "net/rest/retry/retry_policy.h"

namespace rest {

class http_client_pools {
 public:
  // Pools of 32, no task pool.
  http_client_pools();
  // Pools of `max_pool_size`; with `threads_per_core` above 0 a task pool of
  // that many workers per hardware thread (at least one worker).
  http_client_pools(std::uint32_t threads_per_core, std::uint32_t max_pool_size);
  // New, empty pools of the same size; the task pool and the retry policy
  // are shared with `other`.
  http_client_pools(const http_client_pools& other);
  http_client_pools& operator=(const http_client_pools&) = delete;

  std::uint32_t max_pool_size() const { return max_pool_size_; }
  const std::shared_ptr<http_task_pool>& task_pool() const { return task_pool_; }

 private:
  friend class http_client;

  std::uint32_t max_pool_size_;
  bv::qsk::shared_object_pool<http_get_request> get_pool_;
  bv::qsk::shared_object_pool<http_head_request> head_pool_;
  bv::qsk::shared_object_pool<http_proxy_request> proxy_pool_;
  bv::qsk::shared_object_pool<http_stream_request> stream_pool_;
  bv::qsk::shared_object_pool<http_delete_request> delete_pool_;
  std::shared_ptr<http_task_pool> task_pool_;
  std::atomic<std::uint32_t> timeout_{60};
  std::shared_ptr<retry_policy> retry_policy_;
};

class http_client {
 public:
  http_client();
  explicit http_client(const http_client_pools& pools);
  // Stops the task pool: its queued sends still run, then its workers are joined.
  virtual ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  virtual std::shared_ptr<http_request> get(const url& target);
  virtual std::shared_ptr<http_request> head(const url& target);
  // "POST" and "PUT" already set.
  virtual std::shared_ptr<http_stream_request> post(const url& target);
  virtual std::shared_ptr<http_stream_request> put(const url& target);
  virtual std::shared_ptr<http_request> del(const url& target);
  // Requests made afterwards go through `proxy`; empty: directly. Requests
  // already handed out keep what they were made with.
  virtual void set_proxy(std::shared_ptr<http_proxy> proxy);
  // Seconds; for requests made afterwards.
  virtual void set_timeout(std::uint32_t seconds);

 private:
  template <typename Request>
  std::shared_ptr<http_request> make(bv::qsk::shared_object_pool<Request>& pool, const url& target);
  std::shared_ptr<http_stream_request> make_stream(const url& target, const std::string& method);
  void configure_request(http_request& request) const;
  std::shared_ptr<http_proxy> current_proxy() const;

  mutable std::mutex mutex_;  // guards proxy_ only: no caller waits behind another's full pool
  std::shared_ptr<http_proxy> proxy_;
  http_client_pools pools_;
};

}  // namespace rest
