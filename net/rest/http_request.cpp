/*
 * Binds a URL, headers and a request line to the method object that carries out the exchange.
 * Subclass constructors create that method, and the send functions give it a callback and retry
 * policy, then run it on the calling thread or queue it. The header collection is shared with the
 * method, so later changes reach the wire, while the request line is copied and must be passed on
 * at each change.
 */
#include "net/rest/http_request.h"

#include "net/rest/http_stream_request.h"

namespace rest {

http_request::http_request(const url& target, std::shared_ptr<http_task_pool> pool)
    : url_(target), headers_(std::make_shared<http_headers>()), pool_(std::move(pool)) {
  set_host_header(url_);
}

http_request::~http_request() = default;

// Replaces any earlier value, which lets a proxy wrapper, constructed with the proxy's address,
// name the target here afterwards.
void http_request::set_host_header(const url& target) {
  headers_->set("host", target.host_header());
}

void http_request::build_request_line(const std::string& name, const std::string& target) {
  method_name_ = name;
  request_line_ = name + " " + target + " " + version_;
}

std::shared_ptr<http_headers> http_request::headers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return headers_;
}

url http_request::get_url() const { return url_; }

// Each attempt's answer overwrites result, so the last one is returned. The mutex is not held
// across run(), otherwise cancel() would block until the exchange ended.
std::shared_ptr<http_response> http_request::send() {
  std::shared_ptr<http_response> result;
  if (!method_) return result;
  // run() makes no attempt when retries_left() is 0, hence the reset before each send. With no
  // policy set here, the method keeps the one it has.
  if (auto policy = get_retry_policy()) {
    policy->reset();
    method_->set_retry_policy(policy);
  }
  method_->set_keep_alive(keep_alive_);
  method_->set_callback([&result](std::shared_ptr<http_response> response) {
    try {
      // The body must be copied inside the callback: once it returns, the method may close the
      // connection.
      result = http_response::clone(*response);
    } catch (const body_too_large& e) {
      // Final: another attempt would bring the same body. The connection,
      // its body unread, is closed.
      result = std::make_shared<http_response>(nullptr, e.what());
    }
  });
  method_->run();
  // The callback refers to the local result, so it must not outlive this call.
  method_->set_callback({});
  return result;
}

void http_request::send_async(callback function) {
  std::shared_ptr<http_task_pool> pool;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!method_) return;
    method_->set_callback(std::move(function));
    if (retry_policy_) method_->set_retry_policy(retry_policy_);
    // Must precede the push: run() reads and clears this mark as it starts, and a worker may start
    // at once.
    method_->expect_answer();
    pool = pool_;
  }
  // Without a pool the attempts run here, outside the lock, so that a cancel
  // from another thread can still end them.
  if (pool) {
    pool->push(http_task{method_});
  } else {
    method_->run();
  }
}

void http_request::cancel() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (method_) method_->cancel();
}

void http_request::set_keep_alive(bool keep_alive) { keep_alive_ = keep_alive; }

void http_request::set_request_line(const std::string& line) {
  // The method goes first because it throws on CR, LF or NUL; request_line_ then keeps its old
  // value.
  method_->set_request_line(line);
  request_line_ = line;
}

void http_request::set_timeout(std::uint32_t seconds) { method_->set_timeout(seconds); }

void http_request::set_retry_policy(std::shared_ptr<retry_policy> policy) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  retry_policy_ = std::move(policy);
}

std::shared_ptr<retry_policy> http_request::get_retry_policy() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return retry_policy_;
}

http_get_request::http_get_request(const url& target, std::shared_ptr<http_task_pool> pool)
    : http_request(target, std::move(pool)) {
  // Must come before the method is created, which copies the line: "/x?y" gives "GET /x?y
  // HTTP/1.1".
  build_request_line("GET", url_.resource());
  method_ = std::make_shared<http_method>(headers_, request_line_, url_);
}

// Only the line changes; the connection and "host" still follow url_.
void http_get_request::set_request_line(const std::string& target) {
  const std::string line = "GET " + target + " " + version_;
  method_->set_request_line(line);
  build_request_line("GET", target);
}

http_head_request::http_head_request(const url& target, std::shared_ptr<http_task_pool> pool)
    : http_request(target, std::move(pool)) {
  build_request_line("HEAD", url_.resource());
  method_ = std::make_shared<head_method>(headers_, request_line_, url_);
}

http_delete_request::http_delete_request(const url& target, std::shared_ptr<http_task_pool> pool)
    : http_request(target, std::move(pool)) {
  build_request_line("DELETE", url_.resource());
  method_ = std::make_shared<http_method>(headers_, request_line_, url_);
}

http_stream_request::http_stream_request(const url& target, std::shared_ptr<http_task_pool> pool)
    : http_request(target, std::move(pool)) {
  // request_line_ is still empty here; set_method() supplies it before a send.
  stream_method_ = std::make_shared<stream_method>(request_line_, headers_, url_);
  method_ = stream_method_;
}

void http_stream_request::set_method(const std::string& name) {
  const std::string line = name + " " + url_.resource() + " " + version_;
  // Addresses stream_method_ rather than method_, since a tunnelling subclass puts a different
  // method in method_.
  stream_method_->set_request_line(line);
  method_name_ = name;
  request_line_ = line;
}

void http_stream_request::set_body_writer(content_writer::body_function writer) {
  stream_method_->set_writer(std::move(writer));
}

}  // namespace rest
