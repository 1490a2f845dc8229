// The "udp_transport" BIO: TLS records and plain channel bytes over one
// connection of a reliable UDP session.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/clock.h"
#include "engine/transport/bio_method.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/udptrans.h"

// A wait is cut into slices so that the wake descriptor is seen within one.
static const int kWaitSliceMs = 100;

// The session is only borrowed: nothing here frees it. The block itself belongs to the BIO, from
// create to destroy, and cid is -1 until a connection is set.
typedef struct bio_udp_data {
  udptrans_session* session;
  int cid;
  int wake_fd;  // -1: none
} bio_udp_data;

static bio_udp_data* udp_data(BIO* bio) { return (bio_udp_data*)BIO_get_data(bio); }

// errno is zeroed first so that an EAGAIN seen afterwards can come only from this call. A result
// of 0 with EAGAIN also asks for a retry, unlike in bio_udp_read.
static int bio_udp_send(BIO* bio, const char* bytes, int length) {
  bio_udp_data* d = udp_data(bio);
  if (bytes == NULL || d == NULL || !BIO_get_init(bio)) return 0;
  errno = 0;
  int r = udptrans_send(d->session, d->cid, bytes, length);
  BIO_clear_retry_flags(bio);
  if (r <= 0 && errno == EAGAIN) BIO_set_retry_write(bio);
  return r;
}

static int bio_udp_write(BIO* bio, const char* bytes, int length) {
  return bio_udp_send(bio, bytes, length);
}

// A text longer than INT_MAX is cut to that length; the returned count tells the caller how much
// was taken.
static int bio_udp_puts(BIO* bio, const char* text) {
  if (text == NULL) return 0;
  size_t length = strlen(text);
  return bio_udp_send(bio, text, length > INT_MAX ? INT_MAX : (int)length);
}

static int bio_udp_read(BIO* bio, char* buffer, int size) {
  bio_udp_data* d = udp_data(bio);
  if (buffer == NULL || d == NULL || !BIO_get_init(bio)) return 0;
  errno = 0;
  int r = udptrans_recv(d->session, d->cid, buffer, size);
  BIO_clear_retry_flags(bio);
  // Only a negative result asks for a retry; 0 goes up unflagged, and channel_bio_read takes it as
  // end of file.
  if (r < 0 && errno == EAGAIN) BIO_set_retry_read(bio);
  return r;
}

// The connection is destroyed only when the BIO owns it and is initialised. Clearing init keeps a
// second release from destroying it again.
static void bio_udp_release(BIO* bio) {
  bio_udp_data* d = udp_data(bio);
  if (d != NULL && BIO_get_shutdown(bio) && BIO_get_init(bio)) udptrans_destroy(d->session, d->cid);
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
}

static long bio_udp_ctrl(BIO* bio, int command, long number, void* pointer) {
  bio_udp_data* d = udp_data(bio);
  long result = 0;
  if (bio_common_ctrl(bio, command, number, &result)) return result;
  switch (command) {
    case BIO_CTRL_PENDING: {
      if (!BIO_get_init(bio) || d == NULL) return -1;
      int pending = udptrans_get_connection_pending(d->session, d->cid);
      if (pending < 0) pending = 0;
      if (pointer != NULL) *(int*)pointer = pending;
      return pending;
    }
    case BIO_C_SET_FD:
      if (d == NULL || pointer == NULL) return 0;
      // The old connection must go before cid and the close flag are overwritten, since the
      // release reads both. The number argument then becomes the new close flag.
      bio_udp_release(bio);
      d->cid = *(int*)pointer;
      BIO_set_shutdown(bio, (int)number);
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio) || d == NULL) return -1;
      if (pointer != NULL) *(int*)pointer = d->cid;
      return d->cid;
    default:
      return 0;
  }
}

static int bio_udp_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  bio_udp_data* d = (bio_udp_data*)calloc(1, sizeof *d);
  if (d == NULL) return 0;
  d->cid = -1;
  d->wake_fd = -1;
  BIO_set_data(bio, d);
  return 1;
}

static int bio_udp_destroy(BIO* bio) {
  if (bio == NULL) return 0;
  // The release still reads the data block, so it comes before the free.
  bio_udp_release(bio);
  free(BIO_get_data(bio));
  BIO_set_data(bio, NULL);
  return 1;
}

static std::atomic<BIO_METHOD*> udp_method{NULL};
static std::atomic<int> udp_index{-1};

BIO* bio_udp_new(udptrans_session* session, int cid, int close_flag) {
  static const bio_method_slots slots = {bio_udp_write, bio_udp_read,   bio_udp_puts,
                                         bio_udp_ctrl,  bio_udp_create, bio_udp_destroy};
  const BIO_METHOD* method = bio_build_method(&udp_method, &udp_index, kUdpMethodName, &slots);
  if (method == NULL) return NULL;
  BIO* bio = BIO_new(method);
  if (bio == NULL) return NULL;
  udp_data(bio)->session = session;
  udp_data(bio)->cid = cid;
  BIO_set_shutdown(bio, close_flag);
  BIO_set_init(bio, 1);
  return bio;
}

// Polls without waiting; a failed poll counts as not woken.
static int woken(const bio_udp_data* d) {
  if (d->wake_fd < 0) return 0;
  struct pollfd p = {d->wake_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int bio_udp_wait(BIO* bio, int readable, int timeout_ms) {
  bio_udp_data* d = udp_data(bio);
  if (!BIO_get_init(bio) || d == NULL || d->cid < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t deadline = timeout_ms >= 0 ? time_mono_now_us() + (int64_t)timeout_ms * 1000 : -1;
  for (;;) {
    if (woken(d)) {
      errno = ECANCELED;
      return -1;
    }
    int slice = kWaitSliceMs;
    if (deadline >= 0) {
      int64_t left = deadline - time_mono_now_us();
      if (left <= 0) return 1;
      // Rounds up to whole milliseconds: 2500 us left gives a 3 ms slice, and 1 us still gives 1
      // ms instead of a slice of 0.
      if (left < (int64_t)slice * 1000) slice = (int)((left + 999) / 1000);
    }
    // The connection's bit is cid modulo 32, so cid 35 uses bit 3. The mask goes in by pointer and
    // is therefore rebuilt on each round.
    uint32_t mask = 1u << (d->cid % 32);
    int abort_flag = 0;
    int r = readable ? udptrans_select(d->session, &mask, NULL, slice, &abort_flag)
                     : udptrans_select(d->session, NULL, &mask, slice, &abort_flag);
    if (r == 0) return 0;
    // A positive result ends only this slice; the loop then looks at the wake descriptor and the
    // deadline again.
    if (r < 0) return -1;
  }
}

int bio_udp_set_wake_fd(BIO* bio, int wake_fd) {
  bio_udp_data* d = udp_data(bio);
  if (d == NULL) {
    errno = EINVAL;
    return 0;
  }
  d->wake_fd = wake_fd;
  return 1;
}

int bio_udp_set_blocking(BIO* bio, int blocking) {
  bio_udp_data* d = udp_data(bio);
  if (d == NULL) {
    errno = EINVAL;
    return -1;
  }
  // The mode passed down is the reverse of the flag: 0 for blocking, 1 for non-blocking.
  return udptrans_set_connection_mode(d->session, d->cid, blocking ? 0 : 1);
}
