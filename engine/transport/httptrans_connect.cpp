// The tunnel's TCP connection: the first connect with its deadline, and a
// new connection when the peer ended the old one between requests.

#include "engine/transport/httptrans_record.h"

#include <errno.h>
#include <linux/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"

// ---- TCP connect (lock held) ----

static void close_socket(httptrans_session* s) {
  if (s->events != NULL) {
    sevDeregisterTimer(s->events, &s->check_timer);
    sevDeregisterSocket(s->events, &s->write_reg);
    sevDeregisterSocket(s->events, &s->read_reg);
  }
  if (s->socket >= 0) close(s->socket);
  s->socket = -1;
}

static void connect_failed(httptrans_session* s, int error) {
  TRACE(s, "The TCP connection attempt to %s, port %d failed: %s\n", httptrans_target_host(s),
        httptrans_target_port(s), strerror(error));
  close_socket(s);
  s->last_error = httptrans_socket_error(error);
  s->connect_failed = 1;
  event_set(s->wake);
}

// Whether TCP grows this buffer by itself past the floor: Linux sizes both
// with the connection (up to net.ipv4.tcp_wmem / tcp_rmem) unless a size is
// set, and a set size stays fixed, capping the window at about twice it.
static int system_grows_buffer(int option) {
  const char* path =
      option == SO_SNDBUF ? "/proc/sys/net/ipv4/tcp_wmem" : "/proc/sys/net/ipv4/tcp_rmem";
  FILE* file = fopen(path, "re");
  if (file == NULL) return 0;
  long low = 0, initial = 0, high = 0;
  int fields = fscanf(file, "%ld %ld %ld", &low, &initial, &high);
  fclose(file);
  if (fields != 3 || high < SOCKET_BUFFER_FLOOR) return 0;
  if (option == SO_SNDBUF) return 1;
  file = fopen("/proc/sys/net/ipv4/tcp_moderate_rcvbuf", "re");
  if (file == NULL) return 0;
  int moderate = 0;
  if (fscanf(file, "%d", &moderate) != 1) moderate = 0;
  fclose(file);
  return moderate != 0;
}

static void enlarge_buffer(httptrans_session* s, int option, const char* trace_format) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(s->socket, SOL_SOCKET, option, &size, &length) != 0 || size > 65535 ||
      system_grows_buffer(option))
    return;
  size = SOCKET_BUFFER_FLOOR;
  setsockopt(s->socket, SOL_SOCKET, option, &size, sizeof size);
  length = sizeof size;
  getsockopt(s->socket, SOL_SOCKET, option, &size, &length);
  TRACE(s, trace_format, size);
}

// A fresh non-blocking socket with its connect() begun: 1 connected, 0 in
// progress, -1 failed (errno set).
static int open_and_connect(httptrans_session* s) {
  for (int retries = 0;; retries++) {
    int fd = sock_open_for_host(httptrans_target_host(s), AF_INET, SOCK_STREAM,
                                httptrans_target_port(s), &s->target);
    if (fd < 0) {
      TRACE(s, "Unable to create a TCP socket for HTTP communication with '%s': %s\n",
            httptrans_target_host(s), strerror(errno));
      return -1;
    }
    s->socket = fd;
    sock_set_blocking(fd, 0);
    sock_set_nodelay(fd, 0);
    enlarge_buffer(s, SO_RCVBUF, "The HTTP receive socket buffer size has been set to %d bytes\n");
    enlarge_buffer(s, SO_SNDBUF, "The HTTP send socket buffer size has been set to %d bytes\n");
    if (connect(fd, (const struct sockaddr*)&s->target,
                (socklen_t)sockaddr_len((const struct sockaddr*)&s->target)) == 0)
      return 1;
    int error = errno;
    if ((error == EINTR || error == EADDRINUSE) && retries < RETRY_LIMIT) {
      TRACE(s, error == EINTR ? "EINTR error on TCP connection attempt - will retry\n"
                              : "EADDRINUSE error on TCP connection attempt - will retry\n");
      close(fd);
      s->socket = -1;
      continue;
    }
    if (error == EAGAIN || error == ENOTCONN || error == EINPROGRESS) return 0;
    TRACE(s, "The TCP connection attemptfailed: %s\n", strerror(error));
    close(fd);
    s->socket = -1;
    errno = error;
    return -1;
  }
}

static void httptrans_connect_complete(void* arg, int, sevSocketReg*, sevContext*);
static void httptrans_connect_check_timer(void* arg, sevTimer*, sevContext*);

// 1 connected or in progress, 0 failed.
int httptrans_tcp_connect(httptrans_session* s, int timeout_ms) {
  s->deadline = timeout_ms >= 1 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
  TRACE(s,
        "Attempting asynchronous TCP connection to %s, port %d. Remaining connection time is %d "
        "milliseconds\n",
        httptrans_target_host(s), httptrans_target_port(s), timeout_ms);
  s->connect_failed = 0;
  int r = open_and_connect(s);
  if (r < 0) {
    s->last_error = errcode_from_errno(ERRCODE_KIND_SOCKET);
    s->connect_failed = 1;
    return 0;
  }
  if (r == 1) {
    TRACE(s, "The TCP connection attempt succeeded synchronously\n");
    s->last_error = 0;
    return 1;
  }
  TRACE(s, "The TCP connection attempt is in progress\n");
  if (!sevRegisterSocket(s->events, s->socket, SEV_WRITE, httptrans_connect_complete, s,
                         &s->write_reg) ||
      !sevRegisterTimer(s->events, CHECK_MS, CHECK_MS, httptrans_connect_check_timer, s,
                        &s->check_timer)) {
    close_socket(s);
    s->last_error = httptrans_socket_error(ENOMEM);
    s->connect_failed = 1;
    return 0;
  }
  s->last_error = httptrans_socket_error(EINPROGRESS);
  return 1;
}

static int pending_error(httptrans_session* s, int* error) {
  socklen_t length = sizeof *error;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, error, &length) == 0) return 1;
  *error = errno;
  return 0;
}

// Writable also means failed: only a clear pending error is a connection.
static void httptrans_connect_complete(void* arg, int, sevSocketReg*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "Connection complete callback invoked\n");
  lock_acquire(s->lock, -1);
  if (s->socket >= 0 && s->state != HTTPTRANS_TERMINATING) {
    int error = 0;
    if (!pending_error(s, &error) || (error != 0 && error != EINPROGRESS && error != EALREADY)) {
      connect_failed(s, error);
    } else if (error == 0) {
      sevDeregisterTimer(s->events, &s->check_timer);
      sevDeregisterSocket(s->events, &s->write_reg);
      s->last_error = 0;
      event_set(s->wake);
    }
  }
  lock_release(s->lock);
  TRACE(s, "Connection complete callback completed\n");
}

static void httptrans_connect_check_timer(void* arg, sevTimer*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "Connection check timer callback invoked\n");
  lock_acquire(s->lock, -1);
  if (s->state != HTTPTRANS_TERMINATING && s->socket >= 0) {
    int error = 0;
    if (!pending_error(s, &error)) {
      connect_failed(s, error);
    } else if (error == 0 || error == EINPROGRESS) {
      if (s->deadline < 0 || time_mono_now_us() <= s->deadline) {
        TRACE(s, "The TCP connection attempt to %s, port %d is still in progress\n",
              httptrans_target_host(s), httptrans_target_port(s));
      } else {
        TRACE(s, "The TCP connection attempt to %s, port %d has exceeded the allotted time\n",
              httptrans_target_host(s), httptrans_target_port(s));
        connect_failed(s, ETIMEDOUT);
      }
    } else if (error == EADDRINUSE) {
      TRACE(s, "The TCP connection attempt to %s, port %d failed: %s\n", httptrans_target_host(s),
            httptrans_target_port(s), strerror(error));
      close_socket(s);
      int64_t left = s->deadline < 0 ? -1 : s->deadline - time_mono_now_us();
      if (s->deadline >= 0 && left < 1001000) {
        connect_failed(s, ETIMEDOUT);
      } else {
        TRACE(s, "Retrying the connection attempt\n");
        if (!httptrans_tcp_connect(s, left < 0 ? 0 : (int)(left / 1000))) event_set(s->wake);
      }
    } else {
      connect_failed(s, error);
    }
  }
  lock_release(s->lock);
  TRACE(s, "Connection check timer callback completed\n");
}

// A new connection for the next request (HTTP thread, lock held): 1, or 0
// after a fatal error. The write event then both finishes the connect and
// sends the request.
int httptrans_reopen_connection(httptrans_session* s) {
  close_socket(s);
  int r = open_and_connect(s);
  if (r < 0) {
    httptrans_fatal(s, errcode_from_errno(ERRCODE_KIND_SOCKET), "A socket error has occured");
    return 0;
  }
  s->requests_on_connection = 0;
  s->kept_alive = 0;
  s->reconnecting = r == 0;
  s->reconnect_ticks = RECONNECT_TICKS;
  if (!sevRegisterSocket(s->events, s->socket, SEV_WRITE, httptrans_send_request, s,
                         &s->write_reg)) {
    httptrans_fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "No memory");
    return 0;
  }
  return 1;
}

// Before a request goes out on a connection used before: a connection the
// peer has ended since, or whose last answer did not say it stays open, is
// replaced. 1 when it was (or that failed).
int httptrans_check_idle_connection(httptrans_session* s) {
  if (s->socket < 0 || s->requests_on_connection == 0) return 0;
  if (!s->kept_alive) {
    // A proxy that ends each connection after its answer (and strips the
    // server's keep-alive) may close it while the next request goes out,
    // which would read as a request cut off for its size.
    TRACE(s, "The last answer did not keep the HTTP connection alive; opening a new one\n");
    httptrans_reopen_connection(s);
    return 1;
  }
  struct pollfd p = {s->socket, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  char byte;
  ssize_t r = recv(s->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0 || (r < 0 && httptrans_would_block(errno))) return 0;
  if (s->close_sent && s->data_count == 0) {
    // Only the close was left to say, to a peer that went already.
    TRACE(s, "The HTTP connection was closed by the peer; the tunnel's close goes no further\n");
    httptrans_fatal(s, httptrans_socket_error(ECONNRESET), "The peer has gone");
    return 1;
  }
  TRACE(s, "The HTTP connection was closed by the peer; opening a new one\n");
  httptrans_reopen_connection(s);
  return 1;
}

uint64_t httptrans_bytes_acked(const httptrans_session* s) {
  struct tcp_info info;
  socklen_t length = sizeof info;
  memset(&info, 0, sizeof info);
  if (s->socket < 0 || getsockopt(s->socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return 0;
  return info.tcpi_bytes_acked;
}
