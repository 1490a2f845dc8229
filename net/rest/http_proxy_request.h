#pragma once
// Requests through an HTTP proxy. A wrapper stands for a request of the
// client's pools and is sent in its place: a plain-HTTP target goes to the
// proxy in absolute form ("GET http://host:80/path HTTP/1.1"); an https
// target goes through a CONNECT tunnel with TLS to the target itself, and
// only "host" (the bare target host) is told to the proxy. No proxy
// authentication is performed.
//
// Sending, cancelling, keep-alive and time-out act on the wrapper; releasing
// the wrapper releases the request it stands for.

#include <memory>
#include <string>

#include "net/rest/http_proxy.h"
#include "net/rest/http_request.h"
#include "net/rest/http_stream_request.h"

namespace rest {

// The method name, the URL in absolute form with its port and its encoded
// path and query, and "HTTP/1.1".
std::string make_proxy_request_line(url target, const std::string& method_name);

// GET, HEAD and DELETE through a proxy.
class http_proxy_request : public http_request {
 public:
  http_proxy_request(const http_proxy& proxy, std::shared_ptr<http_request> wrapped,
                     std::shared_ptr<http_task_pool> pool);

  // The wrapped request's headers: what callers set goes to the target.
  std::shared_ptr<http_headers> headers() override;
  // The target.
  url get_url() const override;
  // Re-targets the wrapped request (and, for plain HTTP, the line sent to
  // the proxy).
  void set_request_line(const std::string& line) override;

 private:
  std::shared_ptr<http_request> wrapped_;
  bool tunnelled_;
};

// POST and PUT through a proxy. The caller's headers and body go to the
// target: to the proxy for plain HTTP, inside the tunnel for https.
class http_stream_proxy_request : public http_stream_request {
 public:
  http_stream_proxy_request(const http_proxy& proxy, std::shared_ptr<http_stream_request> wrapped,
                            std::shared_ptr<http_task_pool> pool);

  url get_url() const override;
  // The absolute-form request line for the method name.
  void set_method(const std::string& name) override;

 private:
  std::shared_ptr<http_stream_request> wrapped_;
};

}  // namespace rest
