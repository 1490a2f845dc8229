/*
 * Wraps the POSIX socket calls for the runtime: it reads, changes and compares IPv4 and IPv6
 * addresses, opens bound sockets and adjusts or queries descriptors. The functions share no state,
 * and failures are mostly left in errno, so cleanup after a failed call has to preserve it.
 * Opening a bound socket is the longest path: getaddrinfo gives wildcard addresses, a probe picks
 * one, open_and_bind binds it, then listening and the address lookup follow. The graceful close
 * code uses the pending-byte count and the timed wait.
 */
#include "engine/runtime/sock.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/fd.h"

int sock_socketpair(int fds[2]) {
  int rc;
  do {
    rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int sockaddr_len(const struct sockaddr* a) {
  if (!a) return 0;
  if (a->sa_family == AF_INET) return (int)sizeof(struct sockaddr_in);
  if (a->sa_family == AF_INET6) return (int)sizeof(struct sockaddr_in6);
  return 0;
}

static int bad_family(void) {
  errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
  return -1;
}

int sockaddr_get_port(const struct sockaddr* a) {
  if (a && a->sa_family == AF_INET) return ntohs(((const struct sockaddr_in*)a)->sin_port);
  if (a && a->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6*)a)->sin6_port);
  return bad_family();
}

// The cast keeps the low 16 bits, so callers pass 0 to 65535. The port is stored in network order.
int sockaddr_set_port(struct sockaddr* a, int port) {
  if (a && a->sa_family == AF_INET) {
    ((struct sockaddr_in*)a)->sin_port = htons((uint16_t)port);
    return 0;
  }
  if (a && a->sa_family == AF_INET6) {
    ((struct sockaddr_in6*)a)->sin6_port = htons((uint16_t)port);
    return 0;
  }
  return bad_family();
}

// The address stays in network byte order. An IPv6 address gives the all-ones result without
// setting an error, unlike null or another family.
uint32_t sockaddr_get_ipv4(const struct sockaddr* a) {
  if (a && a->sa_family == AF_INET) return ((const struct sockaddr_in*)a)->sin_addr.s_addr;
  if (!a || a->sa_family != AF_INET6) bad_family();
  return 0xFFFFFFFFu;
}

// Returns 0 for equal and -1 otherwise, so the result must not be used as a truth value. For IPv6
// the scope id and flow label don't count.
int sockaddr_equal(const struct sockaddr* a, const struct sockaddr* b) {
  if (!a || !b || a->sa_family != b->sa_family) return -1;
  if (a->sa_family == AF_INET) {
    const struct sockaddr_in* x = (const struct sockaddr_in*)a;
    const struct sockaddr_in* y = (const struct sockaddr_in*)b;
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr ? 0 : -1;
  }
  if (a->sa_family == AF_INET6) {
    const struct sockaddr_in6* x = (const struct sockaddr_in6*)a;
    const struct sockaddr_in6* y = (const struct sockaddr_in6*)b;
    return x->sin6_port == y->sin6_port &&
                   memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0
               ? 0
               : -1;
  }
  return -1;
}

int sockaddr_is_loopback(const struct sockaddr* a) {
  if (a && a->sa_family == AF_INET)
    return ((const struct sockaddr_in*)a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (a && a->sa_family == AF_INET6)
    return memcmp(&((const struct sockaddr_in6*)a)->sin6_addr, &in6addr_loopback,
                  sizeof(struct in6_addr)) == 0;
  return 0;
}

// Call it straight after getaddrinfo fails, because EAI_SYSTEM takes its cause from errno.
void sock_set_addrinfo_error(int rc) {
  uint32_t value;
  switch (rc) {
    case EAI_AGAIN: value = ERRCODE_TRY_AGAIN; break;
    case EAI_FAIL: value = ERRCODE_NO_RECOVERY; break;
    case EAI_FAMILY: value = EPFNOSUPPORT; break;
    case EAI_MEMORY: value = ENOMEM; break;
    case EAI_NODATA: value = ERRCODE_NO_DATA; break;
    case EAI_NONAME: value = ERRCODE_HOST_NOT_FOUND; break;
    case EAI_SYSTEM: value = (uint32_t)errno; break;
    default: value = EINVAL; break;
  }
  errcode_set_errno(value, ERRCODE_KIND_SOCKET);
}

enum { kBindAttempts = 100 };

// Opens and binds a socket for one passive address: socket, or -1 (errno set).
static int open_and_bind(const struct addrinfo* ai, int reuse, int port) {
  for (int attempt = 0; attempt < kBindAttempts; attempt++) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) return -1;
    int on = 1;
    if (reuse && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      fd_close_keep_errno(s);
      return -1;
    }
    if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) return s;
    fd_close_keep_errno(s);
    // Only a system-chosen port (0) that turns out to be in use is worth another try, on a new
    // socket. A fixed port fails at once with bind's errno.
    if (port != 0 || errno != EADDRINUSE) return -1;
  }
  return -1;
}

int sock_open_bound(int family, int type, int reuse, int port, int backlog,
                    struct sockaddr_storage* address_out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = family == 0 ? AF_UNSPEC : family;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo* list = NULL;
  int rc = getaddrinfo(NULL, service, &hints, &list);
  if (rc != 0) {
    sock_set_addrinfo_error(rc);
    return -1;
  }
  // The first family that gives a socket is used.
  const struct addrinfo* ai = list;
  // The probe only shows that the family is usable; it is closed because open_and_bind makes a new
  // socket for each attempt.
  int probe = -1;
  for (; ai; ai = ai->ai_next) {
    probe = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (probe >= 0) break;
  }
  if (!ai) {
    int e = errno;
    freeaddrinfo(list);
    errno = e;
    return -1;
  }
  close(probe);
  int s = open_and_bind(ai, reuse, port);
  // With a backlog of 0 or less, a stream socket is returned bound but not listening.
  if (s >= 0 && type == SOCK_STREAM && backlog > 0 && listen(s, backlog) != 0) {
    fd_close_keep_errno(s);
    s = -1;
  }
  struct sockaddr_storage bound;
  memset(&bound, 0, sizeof bound);
  socklen_t len = sizeof bound;
  if (s >= 0 && port == 0 && getsockname(s, (struct sockaddr*)&bound, &len) != 0) {
    fd_close_keep_errno(s);
    s = -1;
  }
  // A fixed port is already in the getaddrinfo result, while port 0 needs getsockname to learn the
  // number chosen. The copy must precede freeaddrinfo, which releases ai.
  if (s >= 0 && port != 0) memcpy(&bound, ai->ai_addr, ai->ai_addrlen);
  int e = errno;
  freeaddrinfo(list);
  errno = e;
  if (s >= 0 && address_out) *address_out = bound;
  return s;
}

int sock_set_cloexec(int fd, uint32_t* error_out) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    if (error_out) *error_out = errcode_from_errno(ERRCODE_KIND_SOCKET);
    return -1;
  }
  return fd;
}

// Returns 0 when ready, 1 on timeout and -1 on error. Hang-up and socket errors also count as
// ready, so a read may still fail or find end of file. A negative timeout waits without limit.
int sock_wait_readable(int fd, int timeout_ms) {
  int64_t deadline = time_mono_now_us() + (int64_t)timeout_ms * 1000;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc > 0) return 0;
    if (rc == 0) return 1;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) {
      int64_t left = deadline - time_mono_now_us();
      // After a signal only the remaining time is waited, rounded up so that the wait doesn't end
      // early: 1500 us left becomes 2 ms.
      timeout_ms = left > 0 ? (int)((left + 999) / 1000) : 0;
    }
  }
}

int sock_set_blocking(int fd, int blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

// The sense is inverted: delay 0 turns TCP_NODELAY on, so small writes go out without being held
// back.
int sock_set_nodelay(int fd, int delay) {
  int on = !delay;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

// A failed query also gives 0. For a readable stream socket 0 normally means end of file, which
// sockShutRtns takes as its cue to close.
int sock_bytes_pending(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}
