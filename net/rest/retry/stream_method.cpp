/*
 * Sends a request in two steps, the header block through http_method and then the body through the
 * current writer. The constructor installs the flushing base writer, so writer_ can be used even
 * if set_writer is not called.
 */
#include "net/rest/retry/stream_method.h"

namespace rest {

stream_method::stream_method(const std::string& request_line, std::shared_ptr<http_headers> headers,
                             const url& target)
    : http_method(std::move(headers), request_line, target), writer_(std::make_unique<content_writer>()) {}

void stream_method::set_writer(content_writer::body_function body) {
  writer_ = std::make_unique<direct_content_writer>(std::move(body));
}

bool stream_method::write_request(std::ostream& out) {
  // A refused header block ends the attempt before the body function runs.
  if (!http_method::write_request(out)) return false;
  auto connection = stream();
  writer_->begin(connection ? connection->socket() : nullptr);
  writer_->write(out);
  return true;
}

}  // namespace rest
