/*
 * Provides the two body writers: the base flushes the header block already in the stream, the
 * derived one first runs the body function, if set.
 */
#include "net/rest/retry/content_writer.h"

namespace rest {

content_writer::~content_writer() = default;

void content_writer::begin(std::shared_ptr<net::socket_device>) {}

void content_writer::write(std::ostream& out) { out.flush(); }

direct_content_writer::direct_content_writer(body_function body) : body_(std::move(body)) {}

void direct_content_writer::write(std::ostream& out) {
  if (body_) body_(out);
  out.flush();
}

}  // namespace rest
