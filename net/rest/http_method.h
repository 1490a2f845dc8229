#pragma once
// rest::http_method: runs the exchanges of one request. Each attempt connects
// when no reusable connection is open (upgrading to TLS for https), writes the
// request, reads the answer and hands it to the callback; the request's retry
// policy decides whether another attempt follows. Failures of an attempt
// never escape: the callback receives an error response (status -1, the
// reason says why).
//
// cancel() may come from any thread: it ends a blocked connect, handshake,
// read, write or back-off wait at once, zeroes the policy, and no connection
// is opened again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "foundation/logging/logger.h"
#include "net/rest/http_headers.h"
#include "net/rest/http_response.h"
#include "net/rest/net/tcp_iostream.h"
#include "net/rest/retry/retry_policy.h"
#include "net/rest/url.h"

namespace rest {

class http_method {
 public:
  using callback = std::function<void(std::shared_ptr<http_response>)>;

  http_method(std::shared_ptr<http_headers> headers, const std::string& request_line, const url& target);
  virtual ~http_method();
  http_method(const http_method&) = delete;
  http_method& operator=(const http_method&) = delete;

  // Attempts until the policy has none left.
  void run();
  // A send asked for before any cancel: its run answers once even when a
  // cancel comes before its first attempt (while it waits in a queue).
  void expect_answer() { answer_owed_ = !cancelled_; }
  // One attempt.
  virtual void execute();
  // The request line and the header block (and a body in subclasses); true
  // when the answer is to be read next.
  virtual bool write_request(std::ostream& out);
  virtual void after_attempt();
  virtual void set_stream(std::shared_ptr<net::tcp_iostream> stream);
  // The answer from the connection, or the cancellation response.
  virtual std::shared_ptr<http_response> read_response();
  virtual void cancel();
  // Refuses a line holding CR, LF or NUL (std::invalid_argument).
  virtual void set_request_line(const std::string& line);
  virtual void notify(std::shared_ptr<http_response> response);

  // The three ends of an attempt. handle_response answers true when no
  // further attempt follows.
  bool handle_response(std::shared_ptr<http_response> response);
  void handle_error(const std::string& text);
  void handle_failed_response(std::shared_ptr<http_response> response);

  void set_callback(callback function);
  // Shared with the request, not copied.
  void set_retry_policy(std::shared_ptr<retry_policy> policy);
  std::shared_ptr<retry_policy> get_retry_policy() const;
  // "connection: Keep-Alive" or "Close" in the shared header collection.
  void set_keep_alive(bool keep_alive);
  // Seconds each wait of later connections may last (60 at first).
  void set_timeout(std::uint32_t seconds);
  std::uint32_t get_timeout() const { return timeout_; }
  const url& get_url() const { return url_; }
  std::string request_line() const;
  bool is_cancelled() const { return cancelled_; }
  std::shared_ptr<net::tcp_iostream> stream() const;

 protected:
  std::shared_ptr<http_headers> headers_;
  std::shared_ptr<logger::logger> log_;

 private:
  void connect();

  // Guards the pointers that cancel() reads from another thread.
  mutable std::mutex mutex_;
  std::shared_ptr<net::tcp_iostream> stream_;
  std::shared_ptr<retry_policy> retry_policy_;
  std::string request_line_;
  callback callback_;
  const url url_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> answer_owed_{false};
  bool keep_alive_ = false;
  std::atomic<std::uint32_t> timeout_{60};
};

// The method of HEAD requests: the answer has no body.
class head_method : public http_method {
 public:
  using http_method::http_method;
  std::shared_ptr<http_response> read_response() override;
};

}  // namespace rest
