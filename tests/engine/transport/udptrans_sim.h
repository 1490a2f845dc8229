#pragma once
// A deterministic link simulator for the reliable UDP transport: two
// endpoints whose sessions read the clock and exchange datagrams through
// virtual time, one simulated link per direction (rate, delay, loss,
// reordering, duplication, largest datagram). An endpoint without a session
// is scripted by the test, which reads what arrives for it and sends by hand.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "engine/runtime/thread.h"
#include "engine/transport/udptrans_record.h"

namespace udptrans_sim {

using Bytes = std::vector<uint8_t>;

struct Datagram {
  Bytes bytes;
  int from = 0;  // endpoint index
};

// What a link does to the datagrams of one direction.
struct LinkSpec {
  int64_t rate_bytes_per_s = 0;  // 0: no serialisation delay
  int64_t delay_us = 10000;
  size_t queue_bytes = 0;  // bytes waiting to be serialised beyond which a datagram is dropped; 0: no limit
  size_t max_datagram = 65535;
  double loss = 0;     // random loss
  double reorder = 0;  // share of datagrams held back by reorder_us
  int64_t reorder_us = 5000;
  double duplicate = 0;
  // Dropped when it returns true: (datagram, how many datagrams this link carried before it).
  std::function<bool(const Bytes&, uint64_t)> drop;
  // Changes a datagram on its way (a peer of another build, say).
  std::function<void(Bytes&)> alter;
};

class Sim {
 public:
  explicit Sim(uint64_t seed = 1) : rng_(seed) {
    for (int i = 0; i < 2; i++) {
      ep_[i].sim = this;
      ep_[i].index = i;
      ep_[i].env = {&Sim::env_now, &Sim::env_send,   &Sim::env_recv, &ep_[i],
                    nullptr,       &Sim::env_waited, nullptr};
      ep_[i].addr.sin_family = AF_INET;
      ep_[i].addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ep_[i].addr.sin_port = htons((uint16_t)(40000 + i));
    }
  }
  ~Sim() {
    for (auto& e : ep_)
      if (e.s) udptrans_term(e.s);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  LinkSpec link[2];  // link[0] carries endpoint 0 -> 1
  int64_t now = 1000000;

  // An endpoint's thread off the processor for length_us of every period_us
  // (a busy machine): its rounds do not run then; what falls due waits.
  struct Stalls {
    int64_t period_us = 0, length_us = 0;
  };
  Stalls stalls[2];
  // One more stretch off the processor for endpoint i: [from, until).
  struct Window {
    int64_t from = 0, until = 0;
  };
  Window off[2];
  // A new stretch off the processor in place of the one in `off`, which
  // still counts as time the endpoint waited.
  void go_off(int i, int64_t from, int64_t until) {
    const Window& w = off[i];
    if (w.until > w.from && from > w.from) off_before_[i] += std::min(from, w.until) - w.from;
    off[i] = {from, until};
  }
  // Whether received datagrams carry their arrival time, as the kernel's
  // stamps give it; without, a session sees only when it read them.
  bool stamp_arrivals = true;
  // Processor time each datagram an endpoint sends costs it: its rounds wait
  // until that work is done, on the processor (so not counted as waiting).
  int64_t send_cost_us[2] = {0, 0};
  // Whether an endpoint's session may take what waits in batches
  // (recvmmsg), set before its session is made; largest_read: the most
  // datagrams one of its reads took.
  bool batched_reads[2] = {false, false};
  int largest_read[2] = {0, 0};

  udptrans_session* session(int i) { return ep_[i].s; }
  const sockaddr_in& address(int i) const { return ep_[i].addr; }

  // A session on endpoint i, idle, on the simulated clock and link; with a
  // trace function it records what the mask selects (option 1).
  udptrans_session* add_session(int i, udptrans_trace_fn trace = nullptr, void* trace_context = nullptr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&any, sizeof any);
    udptrans_session* s = udptrans_session_create(fd, 2, trace, trace_context, 1);
    ep_[i].env.recv_many = batched_reads[i] ? &Sim::env_recv_many : nullptr;
    lock_acquire(s->lock, -1);
    udptrans_session_set_env(s, &ep_[i].env);
    s->local_port = ntohs(ep_[i].addr.sin_port);
    udptrans_reset_window_state(s);
    lock_release(s->lock);
    ep_[i].s = s;
    return s;
  }

  // Both endpoints' sessions connected to each other as a finished
  // handshake leaves them, each with connection 0 joined to the other's 0.
  void establish(int payload = 1024) {
    for (int i = 0; i < 2; i++)
      if (!ep_[i].s) add_session(i);
    for (int i = 0; i < 2; i++) {
      udptrans_session* s = ep_[i].s;
      udptrans_session* o = ep_[1 - i].s;
      lock_acquire(s->lock, -1);
      memcpy(&s->peer_addr, &ep_[1 - i].addr, sizeof ep_[1 - i].addr);
      s->peer_len = sizeof(sockaddr_in);
      s->peer_port = ntohs(ep_[1 - i].addr.sin_port);
      udptrans_apply_connect_params(s, UDPTRANS_PROTOCOL_VERSION, payload, UDPTRANS_INITIAL_WINDOW,
                                    o->initial_sq);
      udptrans_rtt_restart(s, link[0].delay_us + link[1].delay_us);
      s->handshake_rtt_us = s->srtt_us;
      udptrans_size_recv_window(s, UDPTRANS_WIN_CONNECT);
      udptrans_set_session_state(s, UDPTRANS_CONNECTED);
      udptrans_sr_start_interval(s);
      s->conn_used = 1;
      udptrans_connection* c = &s->conns[0];
      memset(c, 0, sizeof *c);
      c->local_id = 0;
      c->remote_id = 0;
      c->state = UDPTRANS_CONN_CONNECTED;
      c->mode = 1;
      s->next_timer_us = now + s->timer_interval_us;
      s->next_send_us = now;
      lock_release(s->lock);
    }
  }

  // Datagrams that arrived for a scripted endpoint, taken out.
  std::vector<Datagram> take_arrived(int i) {
    std::vector<Datagram> out;
    auto& box = ep_[i].inbox;
    while (!box.empty() && box.begin()->first.first <= now) {
      out.push_back(box.begin()->second);
      box.erase(box.begin());
    }
    return out;
  }

  // A datagram from endpoint i through its link.
  void send_from(int i, const Bytes& b) { transmit(i, b.data(), b.size()); }

  // Hands a datagram from the other endpoint straight to endpoint i's
  // session, now, past the link.
  void inject(int i, const Bytes& b) {
    udptrans_session* s = ep_[i].s;
    lock_acquire(s->lock, -1);
    udptrans_dgb* d = udptrans_dgb_alloc(s, 1);
    memcpy(d->data, b.data(), b.size());
    d->len = (uint16_t)b.size();
    memcpy(&d->from, &ep_[1 - i].addr, sizeof(sockaddr_in));
    d->from_len = sizeof(sockaddr_in);
    d->recv_time = d->arrived_us = now;
    udptrans_dgb* back = udptrans_process_datagram(s, d);
    if (back) udptrans_dgb_release_list(s, back);
    lock_release(s->lock);
  }

  // Each datagram a link carried: (time it left, endpoint it came from, bytes).
  std::function<void(int64_t, int, const Bytes&)> on_transmit;

  // Runs both sessions until done() holds or the virtual time passes limit_us
  // from now; true when done() held.
  bool run(const std::function<bool()>& done, int64_t limit_us) {
    int64_t end = now + limit_us;
    int same_time = 0;
    while (now <= end) {
      for (auto& e : ep_) {
        if (!e.s || stalled(e.index) || now < cpu_until_[e.index]) continue;
        lock_acquire(e.s->lock, -1);
        if (!e.s->terminate) udptrans_run_round(e.s);
        lock_release(e.s->lock);
      }
      if (done()) return true;
      int64_t next = next_event();
      if (next <= now && ++same_time < 1000) continue;
      same_time = 0;
      now = next > now ? next : now + 1;
    }
    return false;
  }

 private:
  struct Endpoint {
    Sim* sim = nullptr;
    int index = 0;
    udptrans_env env{};
    sockaddr_in addr{};
    udptrans_session* s = nullptr;
    std::map<std::pair<int64_t, uint64_t>, Datagram> inbox;  // by arrival time, then order
  };

  int64_t next_event() {
    int64_t next = INT64_MAX;
    for (auto& e : ep_) {
      if (stalled(e.index)) {
        const Stalls& st = stalls[e.index];
        if (now >= off[e.index].from && now < off[e.index].until)
          next = std::min(next, off[e.index].until);
        else
          next = std::min(next, now - now % st.period_us + st.length_us);
        continue;
      }
      // Busy with its sends: what arrives waits until it is done.
      if (e.s && now < cpu_until_[e.index]) {
        next = std::min(next, cpu_until_[e.index]);
        continue;
      }
      if (!e.inbox.empty()) next = std::min(next, e.inbox.begin()->first.first);
      if (!e.s || e.s->terminate) continue;
      next = std::min(next, e.s->next_send_us);
      next = std::min(next, e.s->next_timer_us);
    }
    return next;
  }

  bool stalled(int i) const {
    const Stalls& st = stalls[i];
    if (ep_[i].s && now >= off[i].from && now < off[i].until) return true;
    return ep_[i].s && st.period_us > 0 && now % st.period_us < st.length_us;
  }

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  void transmit(int from, const uint8_t* bytes, size_t len) {
    LinkSpec& l = link[from];
    Bytes b(bytes, bytes + len);
    uint64_t n = carried_[from]++;
    if (on_transmit) on_transmit(now, from, b);
    if (len > l.max_datagram) return;
    if (l.drop && l.drop(b, n)) return;
    if (l.alter) l.alter(b);
    if (l.loss > 0 && uniform() < l.loss) return;
    int64_t start = std::max(now, busy_until_[from]);
    if (l.queue_bytes > 0 && l.rate_bytes_per_s > 0 &&
        (start - now) * l.rate_bytes_per_s / 1000000 > (int64_t)l.queue_bytes)
      return;
    int64_t wire = l.rate_bytes_per_s > 0 ? (int64_t)len * 1000000 / l.rate_bytes_per_s : 0;
    busy_until_[from] = start + wire;
    int64_t arrive = start + wire + l.delay_us;
    if (l.reorder > 0 && uniform() < l.reorder) arrive += l.reorder_us;
    auto& box = ep_[1 - from].inbox;
    box[{arrive, order_++}] = Datagram{b, from};
    if (l.duplicate > 0 && uniform() < l.duplicate) box[{arrive + 1, order_++}] = Datagram{b, from};
  }

  static int64_t env_now(void* ctx) { return static_cast<Endpoint*>(ctx)->sim->now; }

  static ssize_t env_send(void* ctx, int, const void* bytes, size_t len, const sockaddr*, socklen_t) {
    auto* e = static_cast<Endpoint*>(ctx);
    Sim* sim = e->sim;
    sim->transmit(e->index, static_cast<const uint8_t*>(bytes), len);
    if (sim->send_cost_us[e->index] > 0)
      sim->cpu_until_[e->index] =
          std::max(sim->cpu_until_[e->index], sim->now) + sim->send_cost_us[e->index];
    return (ssize_t)len;
  }

  // The endpoint's time off the processor so far: its stalls up to now (a
  // stretch of `off` and a periodic stall that overlap count twice).
  static int64_t env_waited(void* ctx) {
    auto* e = static_cast<Endpoint*>(ctx);
    Sim* sim = e->sim;
    int64_t t = sim->now, total = 0;
    const Stalls& st = sim->stalls[e->index];
    if (st.period_us > 0)
      total += t / st.period_us * st.length_us + std::min(t % st.period_us, st.length_us);
    const Window& w = sim->off[e->index];
    if (w.until > w.from && t > w.from) total += std::min(t, w.until) - w.from;
    return total + sim->off_before_[e->index];
  }

  static int env_recv_many(void* ctx, int sock, udptrans_dgb** dgbs, int n) {
    auto* e = static_cast<Endpoint*>(ctx);
    int got = 0;
    for (; got < n; got++) {
      udptrans_dgb* d = dgbs[got];
      d->from_len = sizeof d->from;
      ssize_t len =
          take(e, d->data, sizeof d->data, (sockaddr*)&d->from, &d->from_len, &d->arrived_us);
      if (len < 0) break;
      d->len = (uint16_t)len;
    }
    (void)sock;
    e->sim->largest_read[e->index] = std::max(e->sim->largest_read[e->index], got);
    return got;
  }

  static ssize_t env_recv(void* ctx, int, void* buf, size_t size, sockaddr* from, socklen_t* from_len,
                          int64_t* arrived_us) {
    auto* e = static_cast<Endpoint*>(ctx);
    ssize_t n = take(e, buf, size, from, from_len, arrived_us);
    if (n >= 0) e->sim->largest_read[e->index] = std::max(e->sim->largest_read[e->index], 1);
    return n;
  }

  // The first datagram that has arrived for the endpoint, taken out.
  static ssize_t take(Endpoint* e, void* buf, size_t size, sockaddr* from, socklen_t* from_len,
                      int64_t* arrived_us) {
    auto& box = e->inbox;
    if (box.empty() || box.begin()->first.first > e->sim->now) {
      errno = EAGAIN;
      return -1;
    }
    *arrived_us = e->sim->stamp_arrivals ? box.begin()->first.first : 0;
    Datagram d = box.begin()->second;
    box.erase(box.begin());
    size_t n = std::min(size, d.bytes.size());
    memcpy(buf, d.bytes.data(), n);
    memcpy(from, &e->sim->ep_[d.from].addr, sizeof(sockaddr_in));
    *from_len = sizeof(sockaddr_in);
    return (ssize_t)n;
  }

  Endpoint ep_[2];
  std::mt19937_64 rng_;
  int64_t busy_until_[2] = {0, 0};
  int64_t cpu_until_[2] = {0, 0};  // an endpoint busy with its sends until then
  uint64_t carried_[2] = {0, 0};
  uint64_t order_ = 0;
  int64_t off_before_[2] = {0, 0};  // waited in stretches of `off` replaced by go_off
};

}  // namespace udptrans_sim
