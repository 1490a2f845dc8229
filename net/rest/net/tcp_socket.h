#pragma once
// rest::net::tcp_socket: the plain TCP socket under a connection stream.
// Every wait (resolving, connecting, reading, writing) is bounded by the
// socket's time-out and ends at once when another thread calls close(): close
// only writes to a wake-up pipe that each wait watches, so a thread blocked on
// the socket never sees its descriptor vanish; the owner closes the
// descriptor later (close_socket or destruction).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/rest/net/end_point.h"

namespace rest::net {

// Why the last read or write gave up: the peer's orderly close (for TLS its
// close_notify), the time-out, close() from another thread, or a failure of
// the connection (TLS: an error, or an end without close_notify).
enum class io_end { none, peer_closed, timed_out, interrupted, failed };

// The operations a connection stream needs of its socket.
class socket_device {
 public:
  virtual ~socket_device() = default;
  virtual void connect(std::shared_ptr<end_point_t> endpoint) = 0;
  // Bytes written or read; -1 when the socket gave up (see last_end), 0 for a
  // count of 0. System errors throw network_error.
  virtual long write(const char* data, long count) = 0;
  virtual long read(char* buffer, long count) = 0;
  // Wakes every wait of the socket, from any thread; later waits end at once.
  virtual void close() = 0;
  virtual void close_socket() = 0;
  virtual std::shared_ptr<end_point_t> endpoint() const = 0;
  // The TLS socket that takes this connection over.
  virtual std::shared_ptr<socket_device> upgrade(const std::string& host) = 0;
  // -1: the connection must not carry another request.
  virtual int reuse_status() const = 0;
  virtual void set_timeout(int seconds) = 0;
  virtual void start_tls() = 0;
  virtual void do_connect() = 0;
  // The descriptor that wakes the socket's waits (for resolving).
  virtual int wake_fd() const = 0;
  virtual io_end last_end() const = 0;
  // True when the connection has input waiting or has ended: an idle kept-alive
  // connection has neither, so anything else means it is not fit for reuse.
  virtual bool has_input() const = 0;
};

class tcp_socket : public socket_device {
 public:
  tcp_socket();
  ~tcp_socket() override;
  tcp_socket(const tcp_socket&) = delete;
  tcp_socket& operator=(const tcp_socket&) = delete;

  void connect(std::shared_ptr<end_point_t> endpoint) override;
  long write(const char* data, long count) override;
  long read(char* buffer, long count) override;
  void close() override;
  void close_socket() override;
  std::shared_ptr<end_point_t> endpoint() const override { return endpoint_; }
  std::shared_ptr<socket_device> upgrade(const std::string& host) override;
  int reuse_status() const override { return 0; }
  void set_timeout(int seconds) override { timeout_ = seconds; }
  void start_tls() override {}
  void do_connect() override;
  int wake_fd() const override { return wake_pipe_[0]; }
  io_end last_end() const override { return last_end_; }
  bool has_input() const override;

  int timeout() const { return timeout_; }
  int fd() const { return fd_; }

 protected:
  // Takes over the descriptor, end point, time-out and wake-up pipe of `from`
  // (the TLS socket made by upgrade), so a close already requested still holds.
  tcp_socket(tcp_socket& from, const std::string& logger_name);

  // Waits until `fd` is readable (or writable) within the time-out; false when
  // the time runs out or close() was called (last_end says which).
  bool wait_for_read(int fd);
  bool wait_for_write(int fd);
  void set_last_end(io_end end) { last_end_ = end; }
  bool interrupted() const { return interrupted_; }

  std::atomic<int> fd_{-1};
  std::shared_ptr<logger::logger> logger_;

 private:
  bool wait_for(int fd, short events);
  int connect_one(const end_point_t::address_t& address, int& error, bool& created);

  std::shared_ptr<end_point_t> endpoint_;
  std::atomic<int> timeout_{10};
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> interrupted_{false};
  std::atomic<io_end> last_end_{io_end::none};
};

}  // namespace rest::net
