#include "net/rest/http_proxy_request.h"

#include "net/rest/http_connect_method.h"

namespace rest {

namespace {

// The method that sends a plain-HTTP request to the proxy: the wrapper's own
// headers ("host", "connection") over the headers the caller set on the
// wrapped request, so nothing the caller set is lost on the way.
class proxy_method : public http_method {
 public:
  proxy_method(std::shared_ptr<http_headers> own, std::shared_ptr<http_headers> callers,
               const std::string& request_line, const url& proxy)
      : http_method(std::move(own), request_line, proxy), callers_(std::move(callers)) {}

  bool write_request(std::ostream& out) override {
    http_headers merged;
    auto copy = [&merged](const std::string& name, const std::string& value) { merged.set(name, value); };
    callers_->for_each(copy);
    headers_->for_each(copy);
    out << request_line() << "\r\n";
    merged.write(out);
    return true;
  }

 private:
  std::shared_ptr<http_headers> callers_;
};

// "GET /x?y HTTP/1.1" becomes "GET http://host:port/x?y HTTP/1.1"; a line
// whose target is already absolute stays as it is.
std::string absolute_line(const std::string& line, const url& target) {
  const std::size_t first = line.find(' ');
  if (first == std::string::npos || line.compare(first + 1, 1, "/") != 0) return line;
  return line.substr(0, first + 1) + target.protocol() + "://" + target.authority() +
         line.substr(first + 1);
}

}  // namespace

std::string make_proxy_request_line(url target, const std::string& method_name) {
  return method_name + " " + target.to_encoded_string() + " HTTP/1.1";
}

http_proxy_request::http_proxy_request(const http_proxy& proxy, std::shared_ptr<http_request> wrapped,
                                       std::shared_ptr<http_task_pool> pool)
    : http_request(proxy, std::move(pool)), wrapped_(std::move(wrapped)) {
  const url target = wrapped_->get_url();
  tunnelled_ = target.is_secure();
  method_name_ = wrapped_->method_name();
  request_line_ = make_proxy_request_line(target, method_name_);
  set_host_header(target);
  if (tunnelled_) {
    method_ = std::make_shared<http_connect_method>(headers_, request_line_, url_, wrapped_->get_method());
  } else {
    method_ = std::make_shared<proxy_method>(headers_, wrapped_->headers(), request_line_, url_);
  }
}

std::shared_ptr<http_headers> http_proxy_request::headers() { return wrapped_->headers(); }

url http_proxy_request::get_url() const { return wrapped_->get_url(); }

void http_proxy_request::set_request_line(const std::string& line) {
  wrapped_->set_request_line(line);
  // Inside a tunnel the wrapped request's own line is what goes out.
  if (tunnelled_) return;
  request_line_ = absolute_line(wrapped_->request_line(), wrapped_->get_url());
  method_->set_request_line(request_line_);
}

http_stream_proxy_request::http_stream_proxy_request(const http_proxy& proxy,
                                                     std::shared_ptr<http_stream_request> wrapped,
                                                     std::shared_ptr<http_task_pool> pool)
    : http_stream_request(proxy, std::move(pool)), wrapped_(std::move(wrapped)) {
  const url target = wrapped_->get_url();
  // Inside a tunnel the stream method only writes; the connect method
  // connects to the proxy and upgrades for the target.
  stream_method_ = std::make_shared<stream_method>(request_line_, headers_, target.is_secure() ? target : url_);
  method_ = stream_method_;
  set_host_header(target);
  if (target.is_secure()) method_ = std::make_shared<http_connect_method>(headers_, url_, stream_method_);
}

url http_stream_proxy_request::get_url() const { return wrapped_->get_url(); }

void http_stream_proxy_request::set_method(const std::string& name) {
  method_name_ = name;
  request_line_ = make_proxy_request_line(wrapped_->get_url(), name);
  stream_method_->set_request_line(request_line_);
}

}  // namespace rest
