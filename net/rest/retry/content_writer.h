#pragma once
// Content writers put a request's body on the connection after its header
// block. The body comes from a function of the caller that writes straight to
// the stream: nothing is buffered or counted in between, so the caller sets
// "content-length" to what its function writes. The writer is called once
// per attempt, each time from the beginning (begin() marks the new attempt),
// so a retried request sends its whole body again.

#include <functional>
#include <memory>
#include <ostream>

#include "net/rest/net/tcp_socket.h"

namespace rest {

// No body: only flushes.
class content_writer {
 public:
  using body_function = std::function<void(std::ostream&)>;

  virtual ~content_writer();
  // A new attempt starts on `socket`.
  virtual void begin(std::shared_ptr<net::socket_device> socket);
  virtual void write(std::ostream& out);
};

// Calls the caller's body function with the stream, then flushes.
class direct_content_writer : public content_writer {
 public:
  explicit direct_content_writer(body_function body);
  void write(std::ostream& out) override;

 private:
  body_function body_;
};

}  // namespace rest
