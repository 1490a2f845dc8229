#pragma once
// rest::http_request: one HTTP/1.1 request of the client: URL, header
// collection, request line and the method that performs it. Callers set
// headers (the client adds only "host", and "connection" for synchronous
// sends; callers set "content-length" and the rest), then send:
//
//   auto request = std::make_shared<rest::http_get_request>(rest::url(text), pool);
//   request->set_retry_policy(std::make_shared<rest::retry_policy>());
//   std::shared_ptr<rest::http_response> answer = request->send();
//
// send() runs on the caller's thread and returns a retained copy of the last
// answer (body in memory, at most rest::http_response::retained_body_limit();
// a longer body makes the answer an error response, status -1, and is not
// tried again); send_async() hands every answer, body still on the
// connection, to a callback on a worker of the pool (or on the caller's thread
// without a pool). cancel() may come from any thread and is final.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/rest/http_headers.h"
#include "net/rest/http_method.h"
#include "net/rest/http_response.h"
#include "net/rest/http_task.h"
#include "net/rest/retry/retry_policy.h"
#include "net/rest/url.h"

namespace rest {

class http_request {
 public:
  using callback = http_method::callback;

  virtual ~http_request();
  http_request(const http_request&) = delete;
  http_request& operator=(const http_request&) = delete;

  // Shared with the method: headers set before a send go out with it.
  virtual std::shared_ptr<http_headers> headers();
  virtual url get_url() const;
  virtual void send_async(callback function);
  // Empty when no attempt was made (after a cancel).
  virtual std::shared_ptr<http_response> send();
  virtual void cancel();
  // "connection: Keep-Alive" instead of "Close" from the next send().
  virtual void set_keep_alive(bool keep_alive);
  // The whole request line (GET requests: only the target, see below).
  virtual void set_request_line(const std::string& line);
  virtual void set_timeout(std::uint32_t seconds);

  // Handed to the method at every send (shared, not copied).
  void set_retry_policy(std::shared_ptr<retry_policy> policy);
  std::shared_ptr<retry_policy> get_retry_policy() const;
  std::shared_ptr<http_method> get_method() const { return method_; }
  const std::string& method_name() const { return method_name_; }
  const std::string& request_line() const { return request_line_; }

 protected:
  http_request(const url& target, std::shared_ptr<http_task_pool> pool);

  // "host": the host, with ":port" unless the port is 80 or 443.
  void set_host_header(const url& target);
  void build_request_line(const std::string& name, const std::string& target);

  const url url_;
  std::shared_ptr<http_headers> headers_;
  std::string request_line_;
  std::string method_name_;
  std::shared_ptr<http_method> method_;
  const std::string version_ = "HTTP/1.1";

 private:
  std::shared_ptr<http_task_pool> pool_;
  std::shared_ptr<retry_policy> retry_policy_;
  mutable std::recursive_mutex mutex_;
  bool keep_alive_ = false;
};

class http_get_request : public http_request {
 public:
  http_get_request(const url& target, std::shared_ptr<http_task_pool> pool);
  // Points the request at another target: "GET", the target, the version.
  void set_request_line(const std::string& target) override;
};

class http_head_request : public http_request {
 public:
  http_head_request(const url& target, std::shared_ptr<http_task_pool> pool);
};

class http_delete_request : public http_request {
 public:
  http_delete_request(const url& target, std::shared_ptr<http_task_pool> pool);
};

}  // namespace rest
