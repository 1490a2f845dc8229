/*
 * Presents a TCP socket or an HTTP tunnel to OpenSSL as a BIO, and gives callers common wait, wake
 * and blocking-mode calls that also cover the UDP BIO. A constructor fetches its method, built
 * once per process, lets BIO_new allocate the data block through the create slot, then stores the
 * socket or tunnel and marks the BIO initialised. Reads and writes set OpenSSL's retry flags when
 * an operation would block, and the caller can then wait with bio_transport_wait_readable or
 * bio_transport_wait_writable. Those calls pick the implementation by comparing method names.
 */
#include "engine/transport/bio_transport.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <openssl/bio.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/sock.h"
#include "engine/transport/httptrans.h"
#include "engine/transport/bio_method.h"

// Also the key by which the bio_transport_ calls recognise this kind of BIO, so it has to differ
// from the HTTP and UDP names.
static const char kTcpMethodName[] = "tcp_transport";

// Source-sink and descriptor bits of the BIO type.
enum { BIO_TYPE_BITS = BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR };

// Data block of a "tcp_transport" BIO.
typedef struct bio_tcp_data {
  // Stays -1 until bio_tcp_new or BIO_C_SET_FD stores one. The BIO closes it if its shutdown flag
  // is set; otherwise it remains the caller's.
  int socket;
  int wake_fd;  // -1: none
} bio_tcp_data;

// ---- Building the methods ----

// Two threads may connect channels at once; the first use builds the method
// under this lock.
static pthread_mutex_t method_lock = PTHREAD_MUTEX_INITIALIZER;

BIO_METHOD* bio_build_method(std::atomic<BIO_METHOD*>* built, std::atomic<int>* index,
                                    const char* name, const bio_method_slots* slots) {
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // filled method table, without taking the lock.
  BIO_METHOD* method = built->load(std::memory_order_acquire);
  if (method != NULL) return method;
  pthread_mutex_lock(&method_lock);
  // Another thread may have built the method while this one waited for the lock.
  method = built->load(std::memory_order_relaxed);
  if (method == NULL) {
    // The index is kept apart from the method, so a retry after a failed build uses the same
    // number instead of drawing another. A failed BIO_get_new_index leaves -1, and the next call
    // asks again.
    if (index->load(std::memory_order_relaxed) == -1) {
      index->store(BIO_get_new_index(), std::memory_order_relaxed);
    }
    int type = index->load(std::memory_order_relaxed);
    if (type != -1) method = BIO_meth_new(type | BIO_TYPE_BITS, name);
    if (method != NULL &&
        (!BIO_meth_set_write(method, slots->write) || !BIO_meth_set_read(method, slots->read) ||
         !BIO_meth_set_puts(method, slots->puts) || !BIO_meth_set_ctrl(method, slots->ctrl) ||
         !BIO_meth_set_create(method, slots->create) ||
         !BIO_meth_set_destroy(method, slots->destroy))) {
      // A partly filled method is dropped and not published, so the caller gets NULL and a later
      // call can try again.
      BIO_meth_free(method);
      method = NULL;
    }
    if (method != NULL) built->store(method, std::memory_order_release);
  }
  pthread_mutex_unlock(&method_lock);
  return method;
}

int bio_common_ctrl(BIO* bio, int command, long number, long* result) {
  switch (command) {
    // Nothing is buffered here, so these have no work to do, yet they must report success:
    // OpenSSL's handshake treats a flush result of 0 or less as unfinished.
    case BIO_CTRL_RESET:
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      *result = 1;
      return 1;
    case BIO_CTRL_GET_CLOSE:
      *result = BIO_get_shutdown(bio);
      return 1;
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, (int)number);
      *result = 1;
      return 1;
    default:
      return 0;
  }
}

// Comparing text rather than method pointers lets a BIO whose method is built elsewhere, such as
// the UDP one, be recognised by name alone.
int bio_is(BIO* bio, const char* name) {
  const char* own = BIO_method_name(bio);
  return own != NULL && strcmp(own, name) == 0;
}

// ---- "tcp_transport" ----

// Error numbers after which a socket operation is worth retrying: the set
// OpenSSL's own socket BIO treats as non-fatal.
static int bio_tcp_retryable(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled just where the two values differ, since a duplicate case label would not build.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
    case ENOTCONN:
    case EPROTO:
      return 1;
    default:
      return 0;
  }
}

// Without a data block this gives -1, on which the socket calls fail with EBADF.
static int bio_tcp_socket(BIO* bio) {
  bio_tcp_data* data = (bio_tcp_data*)BIO_get_data(bio);
  return data != NULL ? data->socket : -1;
}

static int bio_tcp_send(BIO* bio, const char* data, int length) {
  if (data == NULL) return 0;
  errno = 0;
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
  // could end the process.
  int r = (int)send(bio_tcp_socket(bio), data, (size_t)length, MSG_NOSIGNAL);
  // Cleared on success too, so a retry flag from an earlier call does not outlive it.
  BIO_clear_retry_flags(bio);
  if (r <= 0 && bio_tcp_retryable(errno)) BIO_set_retry_write(bio);
  return r;
}

static int bio_tcp_write(BIO* bio, const char* data, int length) {
  return bio_tcp_send(bio, data, length);
}

static int bio_tcp_puts(BIO* bio, const char* text) {
  if (text == NULL) return 0;
  size_t length = strlen(text);
  // The length has to fit an int. A longer text is offered up to INT_MAX, and the result tells how
  // much was taken.
  return bio_tcp_send(bio, text, length > INT_MAX ? INT_MAX : (int)length);
}

static int bio_tcp_read(BIO* bio, char* buffer, int size) {
  if (buffer == NULL) return 0;
  // recv returns 0 at end of stream without setting errno. A leftover EAGAIN would then make a
  // closed connection look like one worth retrying.
  errno = 0;
  int r = (int)recv(bio_tcp_socket(bio), buffer, (size_t)size, 0);
  BIO_clear_retry_flags(bio);
  if (r <= 0 && bio_tcp_retryable(errno)) BIO_set_retry_read(bio);
  return r;
}

void bio_tcp_close_socket(BIO* bio) {
  // Does nothing unless the BIO owns its socket and is initialised. Since init is cleared at the
  // end, a close followed by destroy closes the descriptor once.
  if (bio == NULL || !BIO_get_shutdown(bio) || !BIO_get_init(bio)) return;
  int socket = bio_tcp_socket(bio);
  // Has to be read before the flags are cleared below, which also removes this one.
  if (BIO_test_flags(bio, BIO_FLAG_ABORTIVE_CLOSE)) {
    close(socket);
  } else {
    SockShutdown(socket);
  }
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
}

static long bio_tcp_ctrl(BIO* bio, int command, long number, void* pointer) {
  bio_tcp_data* data = (bio_tcp_data*)BIO_get_data(bio);
  long result = 0;
  if (bio_common_ctrl(bio, command, number, &result)) return result;
  switch (command) {
    case BIO_CTRL_PENDING: {
      // -1 means there is no usable socket, as distinct from 0 bytes pending.
      if (!BIO_get_init(bio) || data == NULL) return -1;
      int pending = sock_bytes_pending(data->socket);
      if (pointer != NULL) *(int*)pointer = pending;
      return pending;
    }
    case BIO_C_SET_FD:
      if (data == NULL || pointer == NULL) return 0;
      // The old socket is closed under the old close flag, so this must come before the new
      // descriptor and the new flag are stored.
      bio_tcp_close_socket(bio);
      data->socket = *(int*)pointer;
      BIO_set_shutdown(bio, (int)number);
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio) || data == NULL) return -1;
      if (pointer != NULL) *(int*)pointer = data->socket;
      return data->socket;
    default:
      return 0;
  }
}

static int bio_tcp_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  bio_tcp_data* data = (bio_tcp_data*)calloc(1, sizeof(bio_tcp_data));
  if (data == NULL) return 0;
  // calloc leaves 0, which is a valid descriptor, so both fields need -1 to mean none.
  data->socket = -1;
  data->wake_fd = -1;
  BIO_set_data(bio, data);
  return 1;
}

static int bio_tcp_destroy(BIO* bio) {
  if (bio == NULL) return 0;
  // The close reads the socket from the data block and therefore precedes the free. The block is
  // freed even when the socket is left to the caller.
  bio_tcp_close_socket(bio);
  free(BIO_get_data(bio));
  BIO_set_data(bio, NULL);
  return 1;
}

static std::atomic<BIO_METHOD*> tcp_method{NULL};
static std::atomic<int> tcp_index{-1};

const BIO_METHOD* bio_tcp_method(void) {
  // The initialiser is positional and must follow the field order of bio_method_slots. create and
  // destroy have the same signature, so swapping them would still compile.
  static const bio_method_slots slots = {bio_tcp_write, bio_tcp_read,   bio_tcp_puts,
                                         bio_tcp_ctrl,  bio_tcp_create, bio_tcp_destroy};
  return bio_build_method(&tcp_method, &tcp_index, kTcpMethodName, &slots);
}

// On NULL the socket has not been touched and still belongs to the caller. A nonzero close_flag
// hands it over, to be closed when the BIO is destroyed.
BIO* bio_tcp_new(int socket, int close_flag) {
  const BIO_METHOD* method = bio_tcp_method();
  if (method == NULL) return NULL;
  BIO* bio = BIO_new(method);
  if (bio == NULL) return NULL;
  ((bio_tcp_data*)BIO_get_data(bio))->socket = socket;
  BIO_set_shutdown(bio, close_flag);
  BIO_set_init(bio, 1);
  return bio;
}

// ---- "http_transport" ----

static const char kHttpMethodName[] = "http_transport";

// Data block of an "http_transport" BIO.
typedef struct bio_http_data {
  // Ended by the BIO if its shutdown flag is set, and NULL from then on.
  httptrans_session* tunnel;
  int wake_fd;  // -1: none
} bio_http_data;

static httptrans_session* bio_http_tunnel(BIO* bio) {
  bio_http_data* data = (bio_http_data*)BIO_get_data(bio);
  return data != NULL ? data->tunnel : NULL;
}

static int bio_http_send(BIO* bio, const char* data, int length) {
  if (data == NULL || bio_http_tunnel(bio) == NULL) return 0;
  // Cleared so that an EAGAIN from some earlier call cannot pass for this one's result.
  errno = 0;
  int r = httptrans_send(bio_http_tunnel(bio), data, length);
  BIO_clear_retry_flags(bio);
  // EAGAIN is the one error treated as retryable here, a narrower set than for a TCP socket.
  if (r <= 0 && errno == EAGAIN) BIO_set_retry_write(bio);
  return r;
}

static int bio_http_write(BIO* bio, const char* data, int length) {
  return bio_http_send(bio, data, length);
}

static int bio_http_puts(BIO* bio, const char* text) {
  if (text == NULL) return 0;
  size_t length = strlen(text);
  return bio_http_send(bio, text, length > INT_MAX ? INT_MAX : (int)length);
}

static int bio_http_read(BIO* bio, char* buffer, int size) {
  if (buffer == NULL || bio_http_tunnel(bio) == NULL) return 0;
  errno = 0;
  int r = httptrans_recv(bio_http_tunnel(bio), buffer, size);
  BIO_clear_retry_flags(bio);
  if (r <= 0 && errno == EAGAIN) BIO_set_retry_read(bio);
  return r;
}

static void bio_http_close(BIO* bio) {
  // The same ownership rule as for TCP. With the tunnel set to NULL afterwards, reads and writes
  // return 0 and waits fail with EBADF.
  if (!BIO_get_shutdown(bio) || !BIO_get_init(bio)) return;
  httptrans_term(bio_http_tunnel(bio));
  ((bio_http_data*)BIO_get_data(bio))->tunnel = NULL;
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
}

static long bio_http_ctrl(BIO* bio, int command, long number, void* pointer) {
  long result = 0;
  if (bio_common_ctrl(bio, command, number, &result)) return result;
  // Beyond the common commands a tunnel answers just the pending count; the descriptor commands
  // get 0.
  if (command != BIO_CTRL_PENDING) return 0;
  bio_http_data* data = (bio_http_data*)BIO_get_data(bio);
  if (!BIO_get_init(bio) || data == NULL || data->tunnel == NULL) return -1;
  int pending = httptrans_get_pending(data->tunnel);
  if (pointer != NULL) *(int*)pointer = pending;
  return pending;
}

static int bio_http_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  bio_http_data* data = (bio_http_data*)calloc(1, sizeof(bio_http_data));
  if (data == NULL) return 0;
  data->wake_fd = -1;
  BIO_set_data(bio, data);
  return 1;
}

static int bio_http_destroy(BIO* bio) {
  if (bio == NULL) return 0;
  // Comes before the free because it takes the tunnel from the data block.
  bio_http_close(bio);
  free(BIO_get_data(bio));
  BIO_set_data(bio, NULL);
  return 1;
}

static std::atomic<BIO_METHOD*> http_method{NULL};
static std::atomic<int> http_index{-1};

const BIO_METHOD* bio_http_method(void) {
  static const bio_method_slots slots = {bio_http_write, bio_http_read,   bio_http_puts,
                                         bio_http_ctrl,  bio_http_create, bio_http_destroy};
  return bio_build_method(&http_method, &http_index, kHttpMethodName, &slots);
}

// The tunnel stays with the caller when this returns NULL or when close_flag is 0.
BIO* bio_http_new(httptrans_session* tunnel, int close_flag) {
  const BIO_METHOD* method = bio_http_method();
  if (method == NULL) return NULL;
  BIO* bio = BIO_new(method);
  if (bio == NULL) return NULL;
  ((bio_http_data*)BIO_get_data(bio))->tunnel = tunnel;
  BIO_set_shutdown(bio, close_flag);
  BIO_set_init(bio, 1);
  return bio;
}

// The tunnel's waits are thread alerts, which a descriptor cannot end: the
// wait runs in slices and looks at the wake descriptor between them.
enum { BIO_HTTP_WAIT_SLICE_MS = 50 };

// Returns 0 when ready, 1 when the time is up and -1 with errno on failure, ECANCELED meaning the
// wake descriptor ended the wait. A limit of 120 ms runs as slices of about 50, 50 and 20 ms.
static int bio_http_wait(BIO* bio, int read, int timeout_ms) {
  bio_http_data* data = (bio_http_data*)BIO_get_data(bio);
  if (!BIO_get_init(bio) || data == NULL || data->tunnel == NULL) {
    errno = EBADF;
    return -1;
  }
  int64_t deadline = timeout_ms >= 0 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
  for (;;) {
    if (data->wake_fd >= 0) {
      struct pollfd wake = {data->wake_fd, POLLIN, 0};
      // Looks without waiting and does not read from the descriptor, so it stays readable and
      // later waits end at once until someone drains it.
      if (poll(&wake, 1, 0) > 0) {
        errno = ECANCELED;
        return -1;
      }
    }
    int slice = BIO_HTTP_WAIT_SLICE_MS;
    if (deadline >= 0) {
      int64_t left = deadline - time_mono_now_us();
      // A timeout of 0 is let through, so that it still gets one look at the tunnel with a slice
      // of 0.
      if (left <= 0 && timeout_ms > 0) return 1;
      // Rounds up: 20300 us left gives 21 ms. Rounding down would turn the last fraction of a
      // millisecond into repeated waits of 0.
      if (left / 1000 < slice) slice = left <= 0 ? 0 : (int)((left + 999) / 1000);
    }
    // With no wake descriptor to look at and no deadline to meet, slicing serves no purpose and
    // one unlimited wait is used.
    if (data->wake_fd < 0 && deadline < 0) slice = -1;
    int flag = 1;
    int interrupt = 0;
    int r = httptrans_select(data->tunnel, read ? &flag : NULL, read ? NULL : &flag, slice, &interrupt);
    // flag goes in as 1 and is read back, so success alone is not enough: if it was cleared, the
    // loop goes round again.
    if (r == 0 && flag) return 0;
    if (r < 0) return -1;
    // Ends a zero timeout after its single pass.
    if (deadline >= 0 && time_mono_now_us() >= deadline) return 1;
  }
}

// ---- Waits and blocking mode ----

// poll() on the socket and the wake descriptor, repeated after EINTR with
// the time that is left. A readable wake descriptor wins over a ready socket.
static int bio_tcp_wait(BIO* bio, short events, int timeout_ms) {
  bio_tcp_data* data = (bio_tcp_data*)BIO_get_data(bio);
  if (!BIO_get_init(bio) || data == NULL) {
    errno = EBADF;
    return -1;
  }
  struct pollfd pfds[2];
  pfds[0].fd = data->socket;
  pfds[0].events = events;
  pfds[1].fd = data->wake_fd;
  pfds[1].events = POLLIN;
  nfds_t count = data->wake_fd >= 0 ? 2 : 1;
  int64_t deadline = 0;
  if (timeout_ms >= 0) deadline = time_mono_now_us() + (int64_t)timeout_ms * 1000;
  int wait_ms = timeout_ms;
  for (;;) {
    // With a count of 1 poll() does not touch the second element, yet its revents is tested below,
    // so it has to be cleared here.
    pfds[0].revents = pfds[1].revents = 0;
    int r = poll(pfds, count, wait_ms);
    if (r > 0 && pfds[1].revents != 0) {
      errno = ECANCELED;
      return -1;
    }
    // An error or hangup on the socket also counts as ready; the read or write that follows
    // reports it.
    if (r > 0) return 0;
    if (r == 0) return 1;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) {
      int64_t now = time_mono_now_us();
      // Rounds up so the wait does not end early: 1500 us left gives 2 ms. An unlimited wait keeps
      // its negative value.
      wait_ms = now >= deadline ? 0 : (int)((deadline - now + 999) / 1000);
    }
  }
}

// Gives 0 when ready, 1 on timeout and -1 on failure for TCP and HTTP. NULL or a BIO of another
// kind fails with EINVAL.
int bio_transport_wait_readable(BIO* bio, int timeout_ms) {
  if (bio != NULL && bio_is(bio, kTcpMethodName)) return bio_tcp_wait(bio, POLLIN, timeout_ms);
  if (bio != NULL && bio_is(bio, kHttpMethodName)) return bio_http_wait(bio, 1, timeout_ms);
  if (bio != NULL && bio_is(bio, kUdpMethodName)) return bio_udp_wait(bio, 1, timeout_ms);
  errno = EINVAL;
  return -1;
}

int bio_transport_wait_writable(BIO* bio, int timeout_ms) {
  if (bio != NULL && bio_is(bio, kTcpMethodName)) return bio_tcp_wait(bio, POLLOUT, timeout_ms);
  if (bio != NULL && bio_is(bio, kHttpMethodName)) return bio_http_wait(bio, 0, timeout_ms);
  if (bio != NULL && bio_is(bio, kUdpMethodName)) return bio_udp_wait(bio, 0, timeout_ms);
  errno = EINVAL;
  return -1;
}

// Success is 1 and failure 0, unlike the waits. Passing -1 removes the descriptor. TCP and HTTP
// BIOs just store the number and do not close it, so it must stay open while it is set.
int bio_transport_set_wake_fd(BIO* bio, int wake_fd) {
  if (bio != NULL && bio_is(bio, kTcpMethodName) && BIO_get_data(bio) != NULL) {
    ((bio_tcp_data*)BIO_get_data(bio))->wake_fd = wake_fd;
    return 1;
  }
  if (bio != NULL && bio_is(bio, kHttpMethodName) && BIO_get_data(bio) != NULL) {
    ((bio_http_data*)BIO_get_data(bio))->wake_fd = wake_fd;
    return 1;
  }
  if (bio != NULL && bio_is(bio, kUdpMethodName)) return bio_udp_set_wake_fd(bio, wake_fd);
  errno = EINVAL;
  return 0;
}

int bio_transport_set_blocking(BIO* bio, int blocking) {
  if (bio != NULL && bio_is(bio, kTcpMethodName)) {
    return sock_set_blocking(bio_tcp_socket(bio), blocking);
  }
  if (bio != NULL && bio_is(bio, kHttpMethodName) && bio_http_tunnel(bio) != NULL) {
    // The mode argument runs the other way round: 0 for blocking, 1 for non-blocking.
    return httptrans_set_session_mode(bio_http_tunnel(bio), blocking ? 0 : 1);
  }
  if (bio != NULL && bio_is(bio, kUdpMethodName)) return bio_udp_set_blocking(bio, blocking);
  errno = EINVAL;
  return -1;
}
