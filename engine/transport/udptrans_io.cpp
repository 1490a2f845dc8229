// Clock, datagram I/O, datagram buffers and the session send queue.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
// After <time.h>: the kernel's header uses struct timespec without declaring it.
#include <linux/errqueue.h>
#include <netinet/udp.h>

#include <atomic>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/sock.h"
#include "engine/transport/udptrans_record.h"

static int64_t real_now(void*) { return time_mono_now_us(); }

// Errors an ICMP report about a datagram sent earlier gives.
static int is_icmp_report(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN;
}

// Whether the report came from the host the reported datagram went to: the
// offender is that host itself, not a router or anyone who wrote a report
// quoting its address.
static int from_the_addressee(const struct msghdr* q, const struct sockaddr_storage* addressee) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(q); c; c = CMSG_NXTHDR((struct msghdr*)q, c)) {
    int v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
    int v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    const struct sock_extended_err* ee = (const struct sock_extended_err*)CMSG_DATA(c);
    if (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6) return 0;
    // The offender's address follows the report, without a port.
    const unsigned char* from = (const unsigned char*)SO_EE_OFFENDER(ee);
    size_t room = c->cmsg_len - (size_t)(from - (const unsigned char*)c);
    struct sockaddr_storage offender;
    memset(&offender, 0, sizeof offender);
    memcpy(&offender, from, room < sizeof offender ? room : sizeof offender);
    const struct sockaddr* to = (const struct sockaddr*)addressee;
    int port = sockaddr_get_port(to);
    if (port < 0 || sockaddr_set_port((struct sockaddr*)&offender, port) != 0) return 0;
    return sockaddr_equal((const struct sockaddr*)&offender, to) == 0;
  }
  return 0;
}

// Empties the socket's queue of ICMP reports: the address a report was about
// goes to `about` (when it fits) only for a report its addressee sent itself.
static void take_reports(int sock, struct sockaddr* about, socklen_t* about_len) {
  // The report comes with the socket's arrival stamp in front of it.
  union {
    char bytes[CMSG_SPACE(sizeof(struct timespec)) +
               CMSG_SPACE(sizeof(struct sock_extended_err) + sizeof(struct sockaddr_in6))];
    struct cmsghdr align;
  } control;
  socklen_t room = *about_len;
  *about_len = 0;
  for (;;) {
    struct sockaddr_storage dest;
    struct msghdr q;
    memset(&q, 0, sizeof q);
    q.msg_name = &dest;
    q.msg_namelen = sizeof dest;
    q.msg_control = control.bytes;
    q.msg_controllen = sizeof control.bytes;
    if (recvmsg(sock, &q, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    if (*about_len == 0 && q.msg_namelen <= room && !(q.msg_flags & MSG_CTRUNC) &&
        from_the_addressee(&q, &dest)) {
      memcpy(about, &dest, q.msg_namelen);
      *about_len = q.msg_namelen;
    }
  }
}

// Sends; a report already waiting fails the first try (the send took the
// report's error, not this datagram's): the reports are dropped, so that
// the socket stops signalling them, and the datagram goes out once more. A
// peer that refuses refuses the next attempt as well.
static ssize_t real_send(void*, int sock, const void* bytes, size_t len, const struct sockaddr* to,
                         socklen_t to_len) {
  ssize_t n = sendto(sock, bytes, len, MSG_NOSIGNAL, to, to_len);
  if (n >= 0 || !is_icmp_report(errno)) return n;
  struct sockaddr_storage ignored;
  socklen_t ignored_len = sizeof ignored;
  take_reports(sock, (struct sockaddr*)&ignored, &ignored_len);
  return sendto(sock, bytes, len, MSG_NOSIGNAL, to, to_len);
}

// Datagrams of one size go to the kernel as one (UDP_SEGMENT, Linux 4.18
// on), which cuts them up below the socket: one pass through the stack for
// the lot, and none of the points after each datagram of a sendmmsg where a
// busy machine's scheduler takes the processor away mid-burst. At most 64
// segments and 64 KB a call.
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
enum { kSegmentsMost = 64, kSegmentBytesMost = 63 * 1024 };
// 0 not known yet, 1 the kernel cuts datagrams up, -1 it does not (or a
// device on the way cannot take them): the datagrams go one by one.
static std::atomic<int> segmenting{0};

static int can_segment(int sock) {
  int state = segmenting.load(std::memory_order_relaxed);
  if (state != 0) return state > 0;
  int size = 0;
  socklen_t len = sizeof size;
  state = getsockopt(sock, SOL_UDP, UDP_SEGMENT, &size, &len) == 0 ? 1 : -1;
  segmenting.store(state, std::memory_order_relaxed);
  return state > 0;
}

// How many datagrams from the first go as one: all of the first's size, and
// at most one shorter to end them.
static int segments_of(const struct iovec* datagrams, int n) {
  size_t size = datagrams[0].iov_len, total = 0;
  int k = 0;
  while (k < n && k < kSegmentsMost && datagrams[k].iov_len <= size &&
         total + datagrams[k].iov_len <= kSegmentBytesMost) {
    total += datagrams[k].iov_len;
    if (datagrams[k++].iov_len < size) break;
  }
  return k;
}

static ssize_t send_segments(int sock, const struct iovec* datagrams, int k,
                             const struct sockaddr* to, socklen_t to_len) {
  union {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_name = (void*)to;
  m.msg_namelen = to_len;
  m.msg_iov = (struct iovec*)datagrams;
  m.msg_iovlen = (size_t)k;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof control.bytes;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t size = (uint16_t)datagrams[0].iov_len;
  memcpy(CMSG_DATA(c), &size, sizeof size);
  return sendmsg(sock, &m, MSG_NOSIGNAL);
}

// How many of the datagrams went (from the first), or -1 with errno.
static ssize_t send_all(int sock, const struct iovec* datagrams, int n, const struct sockaddr* to,
                        socklen_t to_len) {
  if (n > UDPTRANS_SEND_BATCH) n = UDPTRANS_SEND_BATCH;
  int k = n > 1 && can_segment(sock) ? segments_of(datagrams, n) : 0;
  if (k > 1) {
    if (send_segments(sock, datagrams, k, to, to_len) >= 0) return k;
    // A device without checksum offload cannot take them (EIO); a datagram
    // too large for the path (EINVAL) goes alone and is refused as such.
    if (errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT)
      segmenting.store(-1, std::memory_order_relaxed);
    else if (errno != EINVAL)
      return -1;
  }
  struct mmsghdr msgs[UDPTRANS_SEND_BATCH];
  memset(msgs, 0, sizeof(struct mmsghdr) * (size_t)n);
  for (int i = 0; i < n; i++) {
    msgs[i].msg_hdr.msg_name = (void*)to;
    msgs[i].msg_hdr.msg_namelen = to_len;
    msgs[i].msg_hdr.msg_iov = (struct iovec*)&datagrams[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  return sendmmsg(sock, msgs, (unsigned)n, MSG_NOSIGNAL);
}

// As real_send, for a batch: one call for all of a send step's datagrams,
// where each call costs more than the datagram on a busy or virtual machine.
static int real_send_many(void*, int sock, const struct iovec* datagrams, int n,
                          const struct sockaddr* to, socklen_t to_len) {
  ssize_t sent = send_all(sock, datagrams, n, to, to_len);
  if (sent >= 0 || !is_icmp_report(errno)) return (int)sent;
  struct sockaddr_storage ignored;
  socklen_t ignored_len = sizeof ignored;
  take_reports(sock, (struct sockaddr*)&ignored, &ignored_len);
  return (int)send_all(sock, datagrams, n, to, to_len);
}

// The thread's wait for a processor so far (the kernel's run delay, in ns,
// the second figure of its schedstat), read from a descriptor each thread
// keeps open: a read is one system call.
struct thread_schedstat {
  int fd = -2;  // -2: not opened yet, -1: not there
  ~thread_schedstat() {
    if (fd >= 0) close(fd);
  }
};
static thread_local thread_schedstat schedstat;

static int64_t real_waited(void*) {
  if (schedstat.fd == -2) schedstat.fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (schedstat.fd < 0) return -1;
  char text[96];
  ssize_t n = pread(schedstat.fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  unsigned long long on_cpu = 0, waited = 0;
  if (sscanf(text, "%llu %llu", &on_cpu, &waited) != 2) return -1;
  return (int64_t)(waited / 1000);
}

// The kernel stamps each datagram as it arrives (SO_TIMESTAMPNS, wall clock);
// the stamp is carried over to the monotonic clock by its age: the arrival
// on the monotonic clock, 0 when the message has no stamp to trust.
static int64_t arrival_of(struct msghdr* msg, int64_t mono, int64_t wall) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    struct timespec stamp;
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    int64_t age = wall - ((int64_t)stamp.tv_sec * 1000000 + stamp.tv_nsec / 1000);
    // A wall clock set back, or an implausible age, leaves the read time.
    if (age >= 0 && age < 10000000) return mono - age;
  }
  return 0;
}

typedef union stamp_control {
  char bytes[CMSG_SPACE(sizeof(struct timespec))];
  struct cmsghdr align;
} stamp_control;

static ssize_t real_recv(void*, int sock, void* buf, size_t size, struct sockaddr* from,
                         socklen_t* from_len, int64_t* arrived_us) {
  struct iovec iov = {buf, size};
  stamp_control control;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = from;
  msg.msg_namelen = *from_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  *arrived_us = 0;
  ssize_t n = recvmsg(sock, &msg, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return n;
    // An ICMP error about a datagram sent earlier: what it was about comes
    // from the error queue, which is drained so the socket stops reporting it.
    int err = errno;
    take_reports(sock, from, from_len);
    errno = err;
    return n;
  }
  *from_len = msg.msg_namelen;
  int64_t wall = 0;
  time_now_us(&wall);
  *arrived_us = arrival_of(&msg, time_mono_now_us(), wall);
  return n;
}

// As real_recv for as many datagrams as wait, up to n: one system call for
// all of them, where each call costs more than the datagram's own work on a
// busy or virtual machine.
static int real_recv_many(void*, int sock, udptrans_dgb** dgbs, int n) {
  struct mmsghdr msgs[UDPTRANS_RECV_BATCH];
  struct iovec iov[UDPTRANS_RECV_BATCH];
  stamp_control control[UDPTRANS_RECV_BATCH];
  if (n > UDPTRANS_RECV_BATCH) n = UDPTRANS_RECV_BATCH;
  memset(msgs, 0, sizeof(struct mmsghdr) * (size_t)n);
  for (int i = 0; i < n; i++) {
    iov[i].iov_base = dgbs[i]->data;
    iov[i].iov_len = sizeof dgbs[i]->data;
    struct msghdr* m = &msgs[i].msg_hdr;
    m->msg_name = &dgbs[i]->from;
    m->msg_namelen = sizeof dgbs[i]->from;
    m->msg_iov = &iov[i];
    m->msg_iovlen = 1;
    m->msg_control = control[i].bytes;
    m->msg_controllen = sizeof control[i].bytes;
  }
  int got = recvmmsg(sock, msgs, (unsigned)n, MSG_DONTWAIT, NULL);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    int err = errno;
    struct sockaddr_storage ignored;
    socklen_t ignored_len = sizeof ignored;
    take_reports(sock, (struct sockaddr*)&ignored, &ignored_len);
    errno = err;
    return -1;
  }
  int64_t mono = time_mono_now_us(), wall = 0;
  time_now_us(&wall);
  for (int i = 0; i < got; i++) {
    dgbs[i]->len = (uint16_t)msgs[i].msg_len;
    dgbs[i]->from_len = msgs[i].msg_hdr.msg_namelen;
    dgbs[i]->arrived_us = arrival_of(&msgs[i].msg_hdr, mono, wall);
  }
  return got;
}

const udptrans_env udptrans_real_env = {real_now,       real_send,   real_recv,     NULL,
                                        real_send_many, real_waited, real_recv_many};

int64_t udptrans_now_us(udptrans_session* s) { return s->env->now_us(s->env->ctx); }

void udptrans_session_set_env(udptrans_session* s, const udptrans_env* env) {
  s->env = env;
  int64_t now = udptrans_now_us(s);
  s->next_send_us = now;
  s->next_timer_us = now + 2147483647LL;
}

static int send_means_full(int err) {
  return err == EINTR || err == EAGAIN || err == EALREADY || err == ENOBUFS || err == EPROTO;
}

// A send the socket refused: 0 when it was full (tried again by its own
// timer; the pause keeps a full socket from spinning), else -1 (errno err).
static int refused(udptrans_session* s, int err, uint8_t type) {
  if (send_means_full(err)) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_SOCKET_FULL, 0xFFFF, 0xFFFF, type, 0, 0, 0);
    int64_t later = udptrans_now_us(s) + 1000;
    if (s->next_send_us < later) s->next_send_us = later;
    return 0;
  }
  UDPTRANS_TRACE(s, UDPTRANS_TR_WRITE_ERROR, 0xFFFF, 0xFFFF, type, 0,
                 errcode_make((unsigned long)err, 2), 0);
  errno = err;
  return -1;
}

int udptrans_sendto(udptrans_session* s, const uint8_t* bytes, size_t len,
                    const struct sockaddr* to, socklen_t to_len) {
  ssize_t n = s->env->send(s->env->ctx, s->sock, bytes, len, to, to_len);
  if (n > 0) return (int)n;
  int err = n == 0 ? EAGAIN : errno;
  if (refused(s, err, bytes[0]) == 0) return 0;
  if (err != EMSGSIZE) udptrans_session_abort(s, errcode_make((unsigned long)err, 2));
  errno = err;
  return -1;
}

int udptrans_send_to_peer(udptrans_session* s, const uint8_t* bytes, size_t len) {
  return udptrans_sendto(s, bytes, len, (struct sockaddr*)&s->peer_addr, s->peer_len);
}

int64_t udptrans_waited_us(udptrans_session* s) {
  return s->env->waited_us ? s->env->waited_us(s->env->ctx) : -1;
}

// Sends out[from..n): how many went before a refusal (errno then set).
static int send_batch(udptrans_session* s, int from, int n) {
  const struct sockaddr* to = (const struct sockaddr*)&s->peer_addr;
  if (s->env->send_many)
    return s->env->send_many(s->env->ctx, s->sock, s->out + from, n - from, to, s->peer_len);
  int sent = 0;
  for (int i = from; i < n; i++) {
    ssize_t rc =
        s->env->send(s->env->ctx, s->sock, s->out[i].iov_base, s->out[i].iov_len, to, s->peer_len);
    if (rc <= 0) {
      if (rc == 0) errno = EAGAIN;
      return sent > 0 ? sent : -1;
    }
    sent++;
  }
  return sent;
}

// 0 when all went, 1 when a full socket refused some, -1 after an error.
static int flush(udptrans_session* s) {
  int n = s->out_n, done = 0;
  s->out_n = 0;
  if (s->terminate) return -1;
  while (done < n) {
    int k = send_batch(s, done, n);
    if (k > 0) {
      done += k;
      continue;
    }
    int err = k == 0 ? EAGAIN : errno;
    if (refused(s, err, ((const uint8_t*)s->out[done].iov_base)[0]) == 0) return 1;
    // Too big for the path as well: nothing of this session gets through.
    if (!s->terminate) udptrans_session_abort(s, errcode_make((unsigned long)err, 2));
    errno = err;
    return -1;
  }
  return 0;
}

void udptrans_flush_sends(udptrans_session* s) { flush(s); }

int udptrans_send_batched(udptrans_session* s, const uint8_t* bytes, size_t len) {
  if (s->out_n == UDPTRANS_SEND_BATCH) {
    int rc = flush(s);
    if (rc != 0) return rc > 0 ? 0 : -1;
  }
  s->out[s->out_n].iov_base = (void*)bytes;
  s->out[s->out_n].iov_len = len;
  s->out_n++;
  return (int)len;
}

int udptrans_recvfrom(udptrans_session* s, udptrans_dgb* dgb) {
  dgb->from_len = sizeof dgb->from;
  dgb->arrived_us = 0;
  ssize_t n = s->env->recv(s->env->ctx, s->sock, dgb->data, sizeof dgb->data,
                           (struct sockaddr*)&dgb->from, &dgb->from_len, &dgb->arrived_us);
  if (n > 0) return (int)n;
  if (n == 0) return 0;
  if (errno == EINTR || errno == EAGAIN || errno == EALREADY || errno == EPROTO) return 0;
  if (is_icmp_report(errno)) {
    // Only a report the peer itself sent while connecting counts; any host
    // can write one that quotes the peer's address.
    if (s->state == UDPTRANS_CONNECTING && dgb->from_len > 0 &&
        sockaddr_equal((struct sockaddr*)&dgb->from, (struct sockaddr*)&s->peer_addr) == 0)
      return udptrans_connect_refused(s, errno);
    return 0;
  }
  return -1;
}

int udptrans_batch_waiting(const udptrans_session* s) { return s->batch_at < s->batch_n; }

void udptrans_batch_release(udptrans_session* s) {
  for (int i = s->batch_at; i < s->batch_held; i++) udptrans_dgb_release_list(s, s->batch[i]);
  s->batch_at = s->batch_n = s->batch_held = 0;
}

// Reads a new batch into the buffers kept from the last one, topped up from
// the pool: how many datagrams came, 0 when none waits, -1 on an error.
static int read_batch(udptrans_session* s) {
  int held = 0;
  for (int i = s->batch_n; i < s->batch_held; i++) s->batch[held++] = s->batch[i];
  if (held < UDPTRANS_RECV_BATCH && s->spare) {
    s->batch[held++] = s->spare;
    s->spare = NULL;
  }
  if (held < UDPTRANS_RECV_BATCH) {
    udptrans_dgb* more = udptrans_dgb_alloc(s, UDPTRANS_RECV_BATCH - held);
    for (; more; more = more->next) s->batch[held++] = more;
  }
  s->batch_at = s->batch_n = 0;
  s->batch_held = held;
  if (held == 0) {
    errno = ENOMEM;
    return -1;
  }
  for (int i = 0; i < held; i++) s->batch[i]->next = NULL;
  int n = s->env->recv_many(s->env->ctx, s->sock, s->batch, held);
  if (n < 0 && is_icmp_report(errno)) return 0;  // as one read takes it: not the peer's word
  if (n <= 0) return n;
  s->batch_n = n;
  return n;
}

int udptrans_next_datagram(udptrans_session* s, udptrans_dgb** out) {
  // While connecting a refusal must reach the connect: one read at a time.
  if (s->env->recv_many && s->state != UDPTRANS_CONNECTING) {
    for (;;) {
      if (s->batch_at == s->batch_n) {
        int n = read_batch(s);
        if (n <= 0) return n;
      }
      udptrans_dgb* dgb = s->batch[s->batch_at];
      s->batch[s->batch_at++] = NULL;
      if (dgb->len > 0) {
        *out = dgb;
        return dgb->len;
      }
      udptrans_dgb_release_list(s, dgb);  // an empty datagram says nothing
    }
  }
  udptrans_dgb* dgb = s->spare;
  s->spare = NULL;
  if (!dgb) dgb = udptrans_dgb_alloc(s, 1);
  if (!dgb) {
    errno = ENOMEM;
    return -1;
  }
  int n = udptrans_recvfrom(s, dgb);
  if (n > 0) {
    dgb->len = (uint16_t)n;
    *out = dgb;
  } else {
    s->spare = dgb;
  }
  return n;
}

// A refusal by the peer ends the connect only when attempts sent after it
// are refused as well: one report may be a stray one, or the peer's service
// may be starting. Each attempt counts once, and the next one goes out soon.
int udptrans_connect_refused(udptrans_session* s, int err) {
  if (s->refused_attempt == s->cnct_sq) return 0;
  s->refused_attempt = s->cnct_sq;
  s->refusal_error = err;
  if (++s->refusals >= UDPTRANS_REFUSALS_TO_END) {
    errno = err;
    return -1;
  }
  int64_t soon = udptrans_now_us(s) + UDPTRANS_REFUSED_RETRY_US;
  if (s->next_send_us > soon) s->next_send_us = soon;
  return 0;
}

void udptrans_icmp_reports(udptrans_session* s, int on) {
  if (s->sock < 0) return;
  int family = s->peer_addr.ss_family;
  if (family == AF_INET6)
    setsockopt(s->sock, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  else
    setsockopt(s->sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (on) return;
  // Turning reports off empties their queue; an error already pending on
  // the socket would still end its next send or receive.
  int pending = 0;
  socklen_t length = sizeof pending;
  getsockopt(s->sock, SOL_SOCKET, SO_ERROR, &pending, &length);
}

void udptrans_interrupt(udptrans_session* s) {
  // A full socket already holds a pending wake-up.
  char nl = '\n';
  ssize_t rc = write(s->intr[1], &nl, 1);
  (void)rc;
}

void udptrans_wake_now(udptrans_session* s) {
  // Never later: a send time already past keeps the pacer's lead to catch up.
  // At most a burst quantum before the pacer's own time: a thread that is
  // awake sends rather than sleep again (each wake-up costs on a busy
  // machine), and the pacer counts on from its own time, so the rate stays
  // the set one. Brought to now by every ack, the rate ran 2-5 % above it.
  // While a late wake-up's debt is made up, not before the pacer's time.
  int64_t now = udptrans_now_us(s);
  int64_t lead = s->owed_ns > 0 ? 0 : s->burst_us;
  int64_t earliest = s->paced_until_us - lead > now ? s->paced_until_us - lead : now;
  if (s->next_send_us > earliest) s->next_send_us = earliest;
  udptrans_interrupt(s);
}

udptrans_dgb* udptrans_dgb_alloc(udptrans_session* s, int n) {
  udptrans_dgb* head = NULL;
  udptrans_dgb** tail = &head;
  for (int i = 0; i < n; i++) {
    udptrans_dgb* dgb = (udptrans_dgb*)freelist_take(&s->pool);
    if (!dgb) {
      int grow = UDPTRANS_DGB_CHUNK;
      if (s->dgb_count + grow > UDPTRANS_DGB_MAX) grow = UDPTRANS_DGB_MAX - s->dgb_count;
      if (grow <= 0 || !freelist_grow(&s->pool, grow)) {
        UDPTRANS_TRACE(s, UDPTRANS_TR_NO_MEMORY, 0xFFFF, 0xFFFF, UDPTRANS_NO_MEMORY_DGB,
                       (int64_t)sizeof(udptrans_dgb) * UDPTRANS_DGB_CHUNK, 0, 0);
        if (!head) UDPTRANS_TRACE(s, UDPTRANS_TR_DGB_SHORT, 0xFFFF, 0xFFFF, 0, 0, 0, 0);
        break;
      }
      s->dgb_count += grow;
      dgb = (udptrans_dgb*)freelist_take(&s->pool);
    }
    dgb->next = NULL;
    dgb->len = 0;
    dgb->read_off = 0;
    dgb->sends = 0;
    UDPTRANS_TRACE(s, UDPTRANS_TR_DGB_ALLOCATED, 0xFFFF, 0xFFFF, 0, (int64_t)(uintptr_t)dgb, 0, 0);
    *tail = dgb;
    tail = &dgb->next;
  }
  return head;
}

void udptrans_dgb_release_list(udptrans_session* s, udptrans_dgb* chain) {
  while (chain) {
    udptrans_dgb* next = chain->next;
    UDPTRANS_TRACE(s, UDPTRANS_TR_DGB_RELEASED, 0xFFFF, 0xFFFF, 0, (int64_t)(uintptr_t)chain, 0, 0);
    freelist_put(&s->pool, chain);
    chain = next;
  }
}

void udptrans_enqueue_session_send(udptrans_session* s, udptrans_dgb* chain, int count) {
  if (!chain) return;
  int was_empty = s->sq_head == NULL;
  udptrans_dgb* last = chain;
  for (;;) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_DGB_QUEUED, last->data[UDPTRANS_SRC_CID_AT],
                   last->data[UDPTRANS_TGT_CID_AT], last->data[UDPTRANS_DG_TYPE_AT],
                   (int64_t)(uintptr_t)last, 0, 0);
    if (!last->next) break;
    last = last->next;
  }
  if (s->sq_tail)
    s->sq_tail->next = chain;
  else
    s->sq_head = chain;
  s->sq_tail = last;
  s->sq_len += count;
  s->app_queued += (uint64_t)count;
  if (was_empty && (s->state == UDPTRANS_CONNECTED || s->state == UDPTRANS_CLOSE_WAIT))
    udptrans_wake_now(s);
}

int udptrans_queue_control(udptrans_session* s, udptrans_connection* c, int dg_type, int remote) {
  udptrans_dgb* dgb = udptrans_dgb_alloc(s, 1);
  if (!dgb) {
    UDPTRANS_TRACE(s, UDPTRANS_TR_NO_DGB_TO_SEND, c->local_id, remote, dg_type, 0, 0, 0);
    return -1;
  }
  udptrans_session_header h = {0, (uint8_t)dg_type, 0, (uint8_t)c->local_id, (uint8_t)remote};
  dgb->len = (uint16_t)udptrans_session_header_encode(&h, dgb->data);
  dgb->conn = c->local_id;
  udptrans_enqueue_session_send(s, dgb, 1);
  return 0;
}

int udptrans_slots_reserve(udptrans_slots* r, uint32_t offset) {
  static const uint32_t most = 131072;  // power of two above the 100000-packet capacity
  if (offset < r->size) return 0;
  uint32_t size = r->size ? r->size : 256;
  while (size <= offset && size < most) size *= 2;
  if (size <= offset) return -1;
  udptrans_dgb** grown = (udptrans_dgb**)calloc(size, sizeof *grown);
  if (!grown) return -1;
  for (uint32_t i = 0; i < r->size; i++) {
    udptrans_dgb* d = r->at[i];
    if (!d) continue;
    udptrans_session_header h;
    udptrans_session_header_decode(d->data, d->len, &h);
    grown[h.sq & (size - 1)] = d;
  }
  free(r->at);
  r->at = grown;
  r->size = size;
  return 0;
}

udptrans_dgb** udptrans_slots_at(udptrans_slots* r, uint32_t sq) {
  return r->size ? &r->at[sq & (r->size - 1)] : NULL;
}

void udptrans_slots_free(udptrans_session* s, udptrans_slots* r) {
  for (uint32_t i = 0; i < r->size; i++)
    if (r->at[i]) udptrans_dgb_release_list(s, r->at[i]);
  free(r->at);
  r->at = NULL;
  r->size = 0;
}
