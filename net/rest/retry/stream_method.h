#pragma once
// rest::stream_method: the method of requests with a body (POST, PUT): after
// the header block a content writer puts the body on the connection. Without
// a body function it sends the headers only.

#include <memory>
#include <string>

#include "net/rest/http_method.h"
#include "net/rest/retry/content_writer.h"

namespace rest {

class stream_method : public http_method {
 public:
  stream_method(const std::string& request_line, std::shared_ptr<http_headers> headers, const url& target);

  // The body function, called once per attempt.
  void set_writer(content_writer::body_function body);
  bool write_request(std::ostream& out) override;

 private:
  std::unique_ptr<content_writer> writer_;
};

}  // namespace rest
