#include "net/rest/http_connect_method.h"

#include <stdexcept>

namespace rest {

std::string build_connect_line(const url& target) {
  return "CONNECT " + target.authority() + " HTTP/1.1";
}

http_connect_method::http_connect_method(std::shared_ptr<http_headers> headers, const url& proxy,
                                         std::shared_ptr<http_method> tunnelled)
    : http_method(std::move(headers), tunnelled->request_line(), proxy), tunnelled_(std::move(tunnelled)) {
  log_ = logger::getLogger("http_connect_method");
  http_method::set_request_line(build_connect_line(tunnelled_->get_url()));
}

http_connect_method::http_connect_method(std::shared_ptr<http_headers> headers, const std::string& request_line,
                                         const url& proxy, std::shared_ptr<http_method> tunnelled)
    : http_connect_method(std::move(headers), proxy, std::move(tunnelled)) {
  tunnelled_->set_request_line(request_line);
}

bool http_connect_method::open_tunnel(const std::shared_ptr<net::tcp_iostream>& stream) {
  // The CONNECT exchange runs with the socket's own time-out; the method's
  // time-out applies from the TLS handshake on.
  stream->connect(get_url());
  *stream << request_line() << "\r\n"
          << "host: " << tunnelled_->get_url().authority() << "\r\n\r\n";
  stream->flush();
  auto answer = std::make_shared<http_response>(stream);
  if (answer->status_code() != 200) {
    handle_failed_response(answer);
    return false;
  }
  stream->set_timeout(static_cast<int>(get_timeout()));
  stream->upgrade_to_ssl(tunnelled_->get_url().host());
  return true;
}

void http_connect_method::execute() {
  try {
    if (is_cancelled()) {
      // Nothing goes to the network once cancelled, no tunnel either.
      handle_response(std::make_shared<http_response>());
      return;
    }
    std::shared_ptr<net::tcp_iostream> connection = stream();
    // A tunnel is closed after every final answer (TLS), so an open stream
    // here is one whose tunnel is still up.
    if (!connection->reusable() && !open_tunnel(connection)) return;
    tunnelled_->set_stream(connection);
    tunnelled_->write_request(*connection);
    if (!handle_response(tunnelled_->read_response())) {
      tunnelled_->after_attempt();
      set_stream(std::make_shared<net::tcp_iostream>());
    }
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::TRACE)) log_->trace("Error executing request: ", e.what());
    handle_error(e.what());
  }
}

void http_connect_method::cancel() {
  http_method::cancel();
  tunnelled_->cancel();
}

void http_connect_method::set_request_line(const std::string& line) { tunnelled_->set_request_line(line); }

}  // namespace rest
