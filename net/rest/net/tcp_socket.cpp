/*
 * Runs a non-blocking TCP socket whose waits go through wait_for, which polls the socket together
 * with the wake-up pipe. Connecting tries the addresses in turn and stores the first descriptor
 * that works; read and write call the kernel first and wait only when it would block. A wait that
 * gives up leaves its reason in last_end_ and surfaces as -1, while system errors of a transfer
 * are thrown. close() only interrupts; close_socket or the destructor gives the descriptor up.
 */
#include "net/rest/net/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "net/rest/net/network_error.h"

namespace rest::net {

std::string errno_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  // On Linux error 111 gives "Connection refused (111)".
  return std::string(text) + " (" + std::to_string(error) + ")";
}

tcp_socket::tcp_socket() : logger_(logger::getLogger("tcp_socket")) {
  // Non-blocking, so the byte that close() writes can never stall the closing thread.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw connection_error("cannot create wake-up pipe", errno_text(errno));
  }
}

tcp_socket::tcp_socket(tcp_socket& from, const std::string& logger_name)
    : logger_(logger::getLogger(logger_name)),
      endpoint_(from.endpoint_),
      timeout_(from.timeout_.load()),
      interrupted_(from.interrupted_.load()) {
  // `from` keeps -1 for each descriptor, so its destructor and a later close() on it touch nothing
  // that now belongs to this object.
  fd_ = from.fd_.exchange(-1);
  wake_pipe_[0] = from.wake_pipe_[0];
  wake_pipe_[1] = from.wake_pipe_[1];
  from.wake_pipe_[0] = from.wake_pipe_[1] = -1;
}

tcp_socket::~tcp_socket() {
  close();
  close_socket();
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void tcp_socket::connect(std::shared_ptr<end_point_t> endpoint) {
  endpoint_ = std::move(endpoint);
  do_connect();
}

void tcp_socket::do_connect() {
  if (!endpoint_ || endpoint_->addresses().empty()) {
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("invalid endpoint: ", endpoint_ ? endpoint_->host() : std::string());
    }
    throw std::invalid_argument("The endpoint is null");
  }
  bool created = false;
  int error = 0;
  // Every address in turn: a host may answer on only one of IPv4 and IPv6.
  for (const auto& address : endpoint_->addresses()) {
    // Each address gets a full time-out of its own: three silent ones take up to 30 s at the
    // default of 10.
    int fd = connect_one(address, error, created);
    if (fd >= 0) {
      fd_ = fd;
      return;
    }
    if (interrupted_) break;
  }
  // `created` stays true once a socket could be made for one address, while `error` is that of the
  // last address tried.
  const std::string message = std::string(created ? "cannot connect" : "cannot create") +
                              " socket for endpoint: " + endpoint_->host();
  // Sets interrupted_ and leaves the pipe readable, so after a failed connect later waits on this
  // object end at once.
  close();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace(message);
  throw connection_error(message, errno_text(error));
}

int tcp_socket::connect_one(const end_point_t::address_t& address, int& error, bool& created) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  created = true;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return fd;
  }
  error = errno;
  if (error == EINPROGRESS) {
    // The socket turns writable when the pending connect succeeds and also when it fails; SO_ERROR
    // then tells which, 0 meaning connected.
    if (wait_for(fd, POLLOUT)) {
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return fd;
    } else {
      // A wait that gave up sets no errno of its own, so its reason is turned into a code for the
      // exception text.
      error = last_end_ == io_end::interrupted ? ECANCELED : ETIMEDOUT;
    }
  }
  ::close(fd);
  return -1;
}

long tcp_socket::write(const char* data, long count) {
  const int fd = fd_;
  if (fd < 0) return -1;
  if (count < 1) return 0;
  long sent = 0;
  // Either the whole count goes out or the call fails: if send takes 6000 of 10000 bytes, the next
  // one starts at data + 6000 with 4000 left. The time-out bounds each wait, not the whole write.
  while (sent < count) {
    if (interrupted_) {
      last_end_ = io_end::interrupted;
      return -1;
    }
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n == 0) {
      return -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for_write(fd)) return -1;
    } else if (errno != EINTR) {
      // Saved first, because close() makes a system call that may overwrite errno.
      const int error = errno;
      close();
      throw network_error(errno_text(error));
    }
  }
  return sent;
}

long tcp_socket::read(char* buffer, long count) {
  if (count == 0) return 0;
  const int fd = fd_;
  if (fd < 0) return -1;
  while (true) {
    if (interrupted_) {
      last_end_ = io_end::interrupted;
      return -1;
    }
    ssize_t n = ::recv(fd, buffer, static_cast<size_t>(count), 0);
    // Returns what has arrived, which may be less than `count`; the caller repeats the call for
    // more.
    if (n > 0) return n;
    if (n == 0) {
      last_end_ = io_end::peer_closed;
      return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for_read(fd)) return -1;
    } else if (errno != EINTR) {
      const int error = errno;
      close();
      throw network_error(errno_text(error));
    }
  }
}

void tcp_socket::close() {
  // The exchange lets only the first close() write, so one byte at most enters the pipe. It is not
  // read back, which keeps the pipe readable for later waits.
  if (!interrupted_.exchange(true) && wake_pipe_[1] >= 0) {
    (void)!::write(wake_pipe_[1], "x", 1);
  }
}

void tcp_socket::close_socket() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

bool tcp_socket::has_input() const {
  const int fd = fd_;
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // The zero time-out makes this a look without waiting. A hang-up or a socket error counts as
  // well, since poll reports both unasked.
  return poll(&p, 1, 0) != 0;
}

bool tcp_socket::wait_for_read(int fd) { return wait_for(fd, POLLIN); }

bool tcp_socket::wait_for_write(int fd) { return wait_for(fd, POLLOUT); }

bool tcp_socket::wait_for(int fd, short events) {
  using clock = std::chrono::steady_clock;
  // Fixed once, so signals cannot stretch the wait: interrupted after 4 of 10 s, the next poll
  // gets about 6000 ms.
  const auto deadline = clock::now() + std::chrono::seconds(timeout_.load());
  pollfd fds[2] = {{fd, events, 0}, {wake_pipe_[0], POLLIN, 0}};
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    int ready = poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("wait_for_read error: ", errno_text(errno));
      return false;
    }
    // Checked before the socket's own events, so a close() wins even when data is ready.
    if (fds[1].revents != 0) {
      last_end_ = io_end::interrupted;
      return false;
    }
    if (ready == 0) {
      last_end_ = io_end::timed_out;
      return false;
    }
    // Also reached on an error or hang-up of the socket; the caller's next system call then
    // reports it.
    return true;
  }
}

}  // namespace rest::net
