#pragma once
// rest::http_stream_request: a POST or PUT request whose body a function of
// the caller writes to the connection after the header block, once per
// attempt. Nothing frames the body: the caller sets "content-length" to what
// the function writes. Its "host" header is the bare host name.

#include <memory>
#include <string>

#include "net/rest/http_request.h"
#include "net/rest/retry/stream_method.h"

namespace rest {

class http_stream_request : public http_request {
 public:
  // The request line is completed by set_method before the request is sent.
  http_stream_request(const url& target, std::shared_ptr<http_task_pool> pool);

  // "POST" or "PUT".
  virtual void set_method(const std::string& name);
  virtual void set_body_writer(content_writer::body_function writer);

 protected:
  std::shared_ptr<stream_method> stream_method_;
};

}  // namespace rest
