#include "net/rest/http_method.h"

#include <stdexcept>

namespace rest {

namespace {

void check_line(const std::string& line) {
  if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("invalid request line");
  }
}

}  // namespace

http_method::http_method(std::shared_ptr<http_headers> headers, const std::string& request_line, const url& target)
    : headers_(std::move(headers)),
      log_(logger::getLogger("http_method")),
      stream_(std::make_shared<net::tcp_iostream>()),
      retry_policy_(std::make_shared<retry_policy>()),
      request_line_(request_line),
      url_(target) {
  check_line(request_line);
}

http_method::~http_method() = default;

void http_method::run() {
  const bool owed = answer_owed_.exchange(false);
  bool attempted = false;
  while (stream()) {
    std::shared_ptr<retry_policy> policy = get_retry_policy();
    if (!policy || policy->retries_left() == 0) break;
    attempted = true;
    execute();
  }
  // Cancelled while its send waited in the queue: it still gets its one
  // answer, or whoever waits for it (a shutdown's cancel) waits in vain.
  if (owed && !attempted && cancelled_) notify(std::make_shared<http_response>());
}

void http_method::connect() {
  std::shared_ptr<net::tcp_iostream> connection = stream();
  // An open connection carries the next request only while it is idle: a
  // server that closed it, or sent bytes nobody asked for, gets a new one.
  if (connection->reusable()) return;
  connection->set_timeout(static_cast<int>(timeout_.load()));
  connection->connect(url_);
  if (url_.is_secure()) connection->upgrade_to_ssl(url_.host());
}

void http_method::execute() {
  try {
    if (cancelled_) {
      // Nothing goes to the network once cancelled.
      handle_response(std::make_shared<http_response>());
      return;
    }
    connect();
    if (!write_request(*stream())) return;
    handle_response(read_response());
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::TRACE)) log_->trace("Error executing request: ", e.what());
    handle_error(e.what());
  }
}

bool http_method::write_request(std::ostream& out) {
  out << request_line() << "\r\n";
  headers_->write(out);
  return true;
}

void http_method::after_attempt() {}

void http_method::set_stream(std::shared_ptr<net::tcp_iostream> stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ = std::move(stream);
}

std::shared_ptr<net::tcp_iostream> http_method::stream() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_;
}

std::shared_ptr<http_response> http_method::read_response() {
  if (cancelled_) return std::make_shared<http_response>();
  return std::make_shared<http_response>(stream());
}

std::shared_ptr<http_response> head_method::read_response() {
  return std::make_shared<http_head_response>(stream());
}

void http_method::notify(std::shared_ptr<http_response> response) {
  callback function;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    function = callback_;
  }
  if (function) function(std::move(response));
}

bool http_method::handle_response(std::shared_ptr<http_response> response) {
  std::shared_ptr<retry_policy> policy = get_retry_policy();
  // A response that may be followed by another attempt is read into memory
  // first, so the policy and the receiver can both read its body.
  if (!policy->is_final_status(response->status_code())) response = http_response::clone(*response);
  notify(response);
  const bool again = policy->should_retry(*response);
  after_attempt();
  if (auto connection = stream()) {
    connection->check_reusable();
    if (!response->keeps_connection()) connection->close();
  }
  return !again;
}

void http_method::handle_error(const std::string& text) {
  // A cancel ends a blocked read by closing the connection: the read's error
  // is then the cancel's doing, and the answer says so.
  if (cancelled_) {
    handle_failed_response(std::make_shared<http_response>());
    return;
  }
  handle_failed_response(std::make_shared<http_response>(stream(), text));
}

void http_method::handle_failed_response(std::shared_ptr<http_response> response) {
  notify(std::move(response));
  get_retry_policy()->retry_after_error();
  after_attempt();
  if (auto connection = stream()) connection->close();
}

void http_method::cancel() {
  cancelled_ = true;
  std::shared_ptr<retry_policy> policy;
  std::shared_ptr<net::tcp_iostream> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    policy = retry_policy_;
    connection = stream_;
  }
  if (policy) policy->cancel();
  if (connection) connection->cancel();
}

void http_method::set_request_line(const std::string& line) {
  check_line(line);
  std::lock_guard<std::mutex> lock(mutex_);
  request_line_ = line;
}

std::string http_method::request_line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_line_;
}

void http_method::set_callback(callback function) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(function);
}

void http_method::set_retry_policy(std::shared_ptr<retry_policy> policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  retry_policy_ = std::move(policy);
}

std::shared_ptr<retry_policy> http_method::get_retry_policy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_policy_;
}

void http_method::set_keep_alive(bool keep_alive) {
  keep_alive_ = keep_alive;
  headers_->set("connection", keep_alive ? "Keep-Alive" : "Close");
}

void http_method::set_timeout(std::uint32_t seconds) { timeout_ = seconds; }

}  // namespace rest
