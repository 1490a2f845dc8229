// The reliable UDP transport's acknowledgements, loss reports, retransmission
// and rate control, run between two endpoints over a simulated link in
// virtual time (udptrans_sim.h).
#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/transport/udptrans_record.h"
#include "tests/engine/transport/udptrans_peer.h"
#include "tests/engine/transport/udptrans_sim.h"
#include "tests/engine/transport/udptrans_trace_lines.h"

namespace {

double sum_last(const std::vector<double>& v, size_t n) {
  double sum = 0;
  for (size_t i = v.size() > n ? v.size() - n : 0; i < v.size(); i++) sum += v[i];
  return sum;
}

using udptrans_sim::Bytes;
using udptrans_sim::Sim;
using udptrans_test::get16;
using udptrans_test::get32;

// Locks a session for direct calls.
struct Locked {
  explicit Locked(udptrans_session* s) : s(s) { lock_acquire(s->lock, -1); }
  ~Locked() { lock_release(s->lock); }
  udptrans_session* s;
};

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = (uint8_t)(x >> 24);
  }
  return b;
}

bool is_data(const Bytes& b) { return b.size() >= 8 && b[0] < 0x80 && b[4] == UDPTRANS_DG_DATA; }
uint32_t seq_of(const Bytes& b) { return get32(b, 0) & UDPTRANS_SEQ_MASK; }

// Which connection of which endpoint writes and which reads.
struct Route {
  int from = 0, send_cid = 0, recv_cid = 0;
};

// Moves bytes along route (by default endpoint 0's connection 0 to endpoint
// 1's); true when all arrived within limit_us of virtual time.
bool transfer(Sim& sim, const Bytes& data, Bytes& got, int64_t limit_us, Route route = {}) {
  size_t written = 0;
  std::vector<uint8_t> buf(65536);
  return sim.run(
      [&] {
        udptrans_session* a = sim.session(route.from);
        udptrans_session* b = sim.session(1 - route.from);
        while (written < data.size()) {
          int n = udptrans_send(a, route.send_cid, data.data() + written,
                                (int)std::min<size_t>(data.size() - written, 16384));
          if (n <= 0) break;
          written += (size_t)n;
        }
        for (;;) {
          int n = udptrans_recv(b, route.recv_cid, buf.data(), (int)buf.size());
          if (n <= 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got.size() >= data.size();
      },
      limit_us);
}

// Both ways 5 MB/s and 20 ms, with these faults.
void faulty_links(Sim& sim, double loss, double reorder, double duplicate) {
  for (auto& l : sim.link) {
    l.rate_bytes_per_s = 5000000;
    l.delay_us = 20000;
    l.loss = loss;
    l.reorder = reorder;
    l.duplicate = duplicate;
  }
}

// ---- Receive window ----

TEST(UdptransReceiveWindow, FollowsTheTargetFromRateAndRoundTrip) {
  struct Case {
    const char* shows;
    int reason;
    int window;
    int32_t bandwidth;
    int64_t rtt_low;
    int expected;
  };
  // Target t = ceil(max(bw, 5) x (10000 + rtt + 10000) x 4 / 1e6); bw 0 counts as 4000.
  const Case cases[] = {
      {"bandwidth unknown: 4000 x 40 ms x 4 = 640", UDPTRANS_WIN_NORMAL, 128, 0, 20000, 640},
      {"far above the target: a tenth off", UDPTRANS_WIN_NORMAL, 1000, 834, 20000, 900},
      {"a tenth off again", UDPTRANS_WIN_NORMAL, 900, 834, 20000, 810},
      {"never below 32", UDPTRANS_WIN_NORMAL, 30, 84, 20000, 32},
      {"within a tenth of the target: kept", UDPTRANS_WIN_NORMAL, 700, 4000, 20000, 700},
      {"a round trip below 20 ms counts as 20 ms", UDPTRANS_WIN_NORMAL, 128, 0, 5000, 640},
      {"capped at 99999", UDPTRANS_WIN_NORMAL, 128, 2000000000, 20000, 99999},
      {"idle shrinks by a tenth", UDPTRANS_WIN_IDLE, 2000, 4000, 20000, 1800},
      {"idle: a tenth off, never below 128", UDPTRANS_WIN_IDLE, 130, 84, 20000, 128},
      {"idle far below the target: the target", UDPTRANS_WIN_IDLE, 130, 4000, 20000, 640},
      {"quickstart begin adds 32", UDPTRANS_WIN_QS_BEGIN, 128, 4000, 20000, 160},
      {"quickstart complete adds the target", UDPTRANS_WIN_QS_DONE, 128, 4000, 20000, 768},
      {"path MTU complete adds the target", UDPTRANS_WIN_PMTU_DONE, 100, 1000, 20000, 260},
      {"connect starts at 128", UDPTRANS_WIN_CONNECT, 5000, 4000, 20000, 128},
  };
  Sim sim;
  udptrans_session* s = sim.add_session(0);
  Locked l(s);
  for (const Case& c : cases) {
    s->recv_window = c.window;
    s->recv_bandwidth = c.bandwidth;
    s->rtt_low_us = c.rtt_low;
    s->max_send_interval_us = 200000;
    EXPECT_EQ(udptrans_size_recv_window(s, c.reason), c.expected) << c.shows;
    EXPECT_EQ(s->recv_window, c.expected) << c.shows;
  }
}

// ---- Round trips ----

TEST(UdptransRoundTrip, SmoothsInBlocksOfThirtyTwoStartingFromTheHandshake) {
  Sim sim;
  udptrans_session* s = sim.add_session(0);
  Locked l(s);
  udptrans_rtt_restart(s, 50000);
  EXPECT_EQ(s->srtt_us, 50000);
  for (int i = 0; i < 30; i++) udptrans_rtt_sample(s, 80000);
  EXPECT_EQ(s->srtt_us, 50000) << "a block is not complete before 32 samples";
  udptrans_rtt_sample(s, 80000);
  // (50000 + 31 x 80000) / 32, the mean of one block average.
  EXPECT_EQ(s->srtt_us, (50000 + 31 * 80000) / 32);
  EXPECT_EQ(s->rtt_low_us, 50000);
  udptrans_rtt_sample(s, 1000);
  EXPECT_EQ(s->rtt_low_us, 20000) << "samples count as at least 20 ms";
}

// ---- Acks and naks from the peer ----

struct SenderFixture : ::testing::Test {
  Sim sim;
  udptrans_session* a = nullptr;
  uint32_t first = 0;
  void SetUp() override {
    // Nothing reaches B and nothing comes back: the test plays B's acks and naks.
    sim.link[0].drop = [](const Bytes& b, uint64_t) { return is_data(b); };
    sim.link[1].drop = [](const Bytes&, uint64_t) { return true; };
    sim.establish();
    a = sim.session(0);
    first = a->next_send_sq;
    Bytes data(10 * 1024, 'x');
    ASSERT_EQ(udptrans_send(a, 0, data.data(), (int)data.size()), (int)data.size());
    ASSERT_TRUE(sim.run([&] { return a->unacked == 10; }, 1000000));
  }
  void deliver(const Bytes& b) { sim.inject(0, b); }
  static Bytes nak(std::vector<uint32_t> entries) {
    Bytes b(4 + 4 * entries.size(), 0);
    b[0] = 0x82;
    udptrans_test::put16(b, 2, (uint32_t)entries.size());
    for (size_t i = 0; i < entries.size(); i++) udptrans_test::put32(b, 4 + 4 * i, entries[i]);
    return b;
  }
};

TEST_F(SenderFixture, AckBeyondTheLastPacketSentIsDiscardedAndCounted) {
  deliver(udptrans_test::ack(1, udptrans_seq_add(first, 10), 128));
  EXPECT_EQ(a->unacked, 10u) << "the ack named a packet never sent";
  EXPECT_EQ(a->stats.acks_discarded, 1u);
  deliver(udptrans_test::ack(2, udptrans_seq_add(first, 3), 128));
  EXPECT_EQ(a->unacked, 6u);
  EXPECT_EQ(a->oldest_unacked, udptrans_seq_add(first, 4));
  deliver(udptrans_test::ack(2, udptrans_seq_add(first, 9), 128));
  EXPECT_EQ(a->unacked, 6u) << "an ack number already seen is old";
  deliver(udptrans_test::ack(3, udptrans_seq_add(first, 2), 128));
  EXPECT_EQ(a->unacked, 6u) << "an ack behind the oldest in flight releases nothing";
  EXPECT_EQ(a->stats.acks_discarded, 2u);
}

TEST_F(SenderFixture, NakNamingAnUnsentPacketOrRunningOffItsEndIsDiscarded) {
  struct Case {
    const char* shows;
    std::vector<uint32_t> entries;
  };
  const uint32_t f = first;
  const Case bad[] = {
      {"a packet never sent", {udptrans_seq_add(f, 10)}},
      {"a range ending past the last sent", {0x80000000u | f, udptrans_seq_add(f, 12)}},
      {"a range without its end", {f, 0x80000000u | udptrans_seq_add(f, 2)}},
      {"a range running backwards", {0x80000000u | udptrans_seq_add(f, 5), udptrans_seq_add(f, 2)}},
      {"a number with bit 30 set", {0x40000000u | f}},
  };
  uint64_t discarded = 0;
  for (const Case& c : bad) {
    deliver(nak(c.entries));
    EXPECT_EQ(a->stats.naks_discarded, ++discarded) << c.shows;
    EXPECT_EQ(a->loss_len, 0) << c.shows;
  }
  deliver(nak({0x80000000u | udptrans_seq_add(f, 1), udptrans_seq_add(f, 3), udptrans_seq_add(f, 7)}));
  EXPECT_EQ(a->stats.naks_discarded, discarded);
  EXPECT_EQ(a->loss_len, 2);
}

TEST_F(SenderFixture, LossReportsAreResentInOrderSkippingAcknowledgedPackets) {
  std::vector<uint32_t> resent;
  sim.on_transmit = [&](int64_t, int from, const Bytes& b) {
    if (from == 0 && is_data(b)) resent.push_back(udptrans_seq_distance(first, seq_of(b)));
  };
  deliver(nak({0x80000000u | udptrans_seq_add(first, 2), udptrans_seq_add(first, 5), first}));
  deliver(udptrans_test::ack(1, udptrans_seq_add(first, 2), 128));
  ASSERT_TRUE(sim.run([&] { return resent.size() >= 3; }, 1000000));
  EXPECT_EQ(std::vector<uint32_t>(resent.begin(), resent.begin() + 3), (std::vector<uint32_t>{3, 4, 5}))
      << "0 and 2 were acknowledged before their turn";
}

TEST_F(SenderFixture, APacketSentFiveHundredTimesAbortsTheSession) {
  // Nothing is ever acknowledged: the last packet is re-sent at every
  // retransmission time until its allowance is gone. B answers keepalives,
  // so it is alive and the keep-alive does not end the session first.
  sim.link[1].drop = [](const Bytes& b, uint64_t) { return b[0] != 0x84; };
  ASSERT_TRUE(sim.run([&] { return a->terminate != 0; }, 200LL * 1000000));
  EXPECT_EQ((int)ERRCODE_VALUE(a->error), ECONNABORTED);
  udptrans_dgb* last = *udptrans_slots_at(&a->sslots, udptrans_seq_add(first, 9));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sends, UDPTRANS_MAX_TRANSMISSIONS);
}

// ---- Loss reports from the receiver ----

struct ReceiverFixture : ::testing::Test {
  Sim sim;
  udptrans_session* b = nullptr;
  uint32_t base = 0;
  void SetUp() override {
    sim.add_session(1);
    sim.add_session(0);
    sim.establish();
    b = sim.session(1);
    base = sim.session(0)->next_send_sq;
  }
  void arrive(uint32_t offset) {
    sim.inject(1, udptrans_test::session_packet(udptrans_seq_add(base, offset), UDPTRANS_DG_DATA, 0, 0, "d"));
  }
  // The entries of the naks endpoint 1 sent, relative to base (bit 31 kept).
  std::vector<std::vector<uint32_t>> naks_sent() {
    std::vector<std::vector<uint32_t>> out;
    sim.now += 20000;
    for (auto& d : sim.take_arrived(0)) {
      if (d.bytes[0] != 0x82) continue;
      std::vector<uint32_t> e;
      for (size_t at = 4; at + 4 <= d.bytes.size(); at += 4) {
        uint32_t v = get32(d.bytes, at);
        e.push_back((v & 0x80000000u) | udptrans_seq_distance(base, v & UDPTRANS_SEQ_MASK));
      }
      out.push_back(e);
    }
    return out;
  }
  void nak_now() {
    Locked l(b);
    b->advanced = 0;
    udptrans_send_nak(b);
  }
};

TEST_F(ReceiverFixture, NakScanMarksRangesAndSingles) {
  // Arrived: 0, 4, 6 -> missing 1..3 (a range) and 5 (single).
  for (uint32_t o : {0u, 4u, 6u}) arrive(o);
  { Locked l(b); udptrans_deliver(b); }
  nak_now();
  auto naks = naks_sent();
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0], (std::vector<uint32_t>{0x80000000u | 1, 3, 5}));
}

TEST_F(ReceiverFixture, NaksRepeatAGapOnlyAfterTheRepeatTime) {
  for (uint32_t o : {0u, 2u}) arrive(o);
  { Locked l(b); udptrans_deliver(b); }
  nak_now();
  for (uint32_t o : {3u, 5u}) arrive(o);
  sim.now += 1000;
  nak_now();  // within the repeat time: only the new gap
  auto first_two = naks_sent();
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[0], (std::vector<uint32_t>{1}));
  EXPECT_EQ(first_two[1], (std::vector<uint32_t>{4}));
  {
    Locked l(b);
    b->recv_bandwidth = 1000;  // repeat time = 1 ms + round trip + 10 ms
  }
  sim.now += 1000000;
  nak_now();
  auto again = naks_sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], (std::vector<uint32_t>{1, 4})) << "the whole gap again";
}

TEST_F(ReceiverFixture, AcksReportTheLatestRoundTripNotTheSlowMean) {
  // A queue that grows on the path shows in the next ack, not seconds later
  // when the mean of blocks of 32 catches up: the sender judges its rate
  // interval by it.
  struct Step {
    int64_t sample;  // 0: none before this ack
    uint32_t reported;
  };
  const Step steps[] = {{0, 20000}, {21000, 21000}, {45000, 45000}, {22000, 22000}};
  for (const Step& st : steps) {
    {
      Locked l(b);
      if (st.sample) udptrans_rtt_sample(b, st.sample);
      udptrans_deliver_and_ack(b);
    }
    uint32_t reported = 0;
    sim.now += 20000;
    for (auto& d : sim.take_arrived(0))
      if (d.bytes[0] == 0x81) reported = get32(d.bytes, 8);
    EXPECT_EQ(reported, st.reported) << "after a sample of " << st.sample;
  }
  Locked l(b);
  EXPECT_LT(b->srtt_us, 25000) << "the mean itself stays slow";
}

// ---- Path MTU, connecting side ----

// Endpoint 0's session (made here unless the test made it) calling
// endpoint 1 as a session connect leaves it.
udptrans_session* start_calling(Sim& sim) {
  udptrans_session* a = sim.session(0) ? sim.session(0) : sim.add_session(0);
  Locked l(a);
  memcpy(&a->peer_addr, &sim.address(1), sizeof(sockaddr_in));
  a->peer_len = sizeof(sockaddr_in);
  a->peer_port = ntohs(sim.address(1).sin_port);
  snprintf(a->peer_host, sizeof a->peer_host, "127.0.0.1");
  snprintf(a->connect_tag, sizeof a->connect_tag, "tag");
  a->cnct_sq = 0;
  if (a->pmtu_on) a->payload = UDPTRANS_DEFAULT_PAYLOAD;
  a->error = EINPROGRESS;
  udptrans_set_session_state(a, UDPTRANS_CONNECTING);
  a->next_send_us = sim.now;
  return a;
}

TEST(UdptransPathMtu, ProbesAboveA1400BytePathGetNoEchoAndThePayloadBecomes1352) {
  Sim sim;
  sim.link[1].max_datagram = 1400;
  udptrans_session* a = start_calling(sim);
  std::vector<int> echoed;
  int stage = 0;
  bool done = sim.run(
      [&] {
        for (auto& d : sim.take_arrived(1)) {
          const Bytes& p = d.bytes;
          if (p[0] == 0x80 && stage == 0) {
            auto seen = udptrans_test::parse_connect(p);
            Bytes answer = udptrans_test::connect_answer(seen, 7, 77, 500, 0x0003, 1024);
            sim.send_from(1, answer);
            stage = 1;
          } else if (p[0] == 0x81 && stage == 1) {
            for (int size : {528, 1024, 1352, 1430, 1464})
              for (int k = 0; k < 2; k++) {
                Bytes probe(8 + size, 0);
                probe[0] = 0x88;
                probe[1] = 1;
                udptrans_test::put16(probe, 2, (uint32_t)echoed.size());
                udptrans_test::put16(probe, 4, (uint32_t)size);
                sim.send_from(1, probe);
              }
            stage = 2;
          } else if (p[0] == 0x88 && p[1] == 2) {
            echoed.push_back((int)get16(p, 4));
          } else if (p[0] == 0x88 && p[1] == 6) {
            udptrans_test::Bytes ack = udptrans_test::ack(0, 76, 600);
            sim.send_from(1, ack);
            stage = 4;
          }
        }
        if (stage == 2 && echoed.size() >= 6) {
          Bytes final(8 + 1352, 0);
          final[0] = 0x88;
          final[1] = 4;
          udptrans_test::put16(final, 4, 1352);
          sim.send_from(1, final);
          stage = 3;
        }
        return stage == 4 && a->state == UDPTRANS_CONNECTED;
      },
      5LL * 1000000);
  ASSERT_TRUE(done) << "stage " << stage;
  EXPECT_EQ(echoed, (std::vector<int>{528, 528, 1024, 1024, 1352, 1352}));
  EXPECT_EQ(a->payload, 1352);
  EXPECT_EQ(a->send_interval_us, 250) << "1e6 / the ack's 4000 packets per second";
}

// ---- Rate control ----

TEST(UdptransRateControl, QuickstartBurstHalvesOnLossThenSettlesOnASlowRate) {
  Sim sim;
  // Every first transmission of a burst packet is lost.
  std::vector<uint32_t> seen;
  sim.link[0].drop = [&](const Bytes& b, uint64_t) {
    if (!is_data(b) || b[5] == 0) return false;
    uint32_t sq = seq_of(b);
    if (std::find(seen.begin(), seen.end(), sq) != seen.end()) return false;
    seen.push_back(sq);
    return b[5] == 4;
  };
  sim.establish();
  udptrans_session* a = sim.session(0);
  std::vector<int> bursts{a->sr_quickstart};
  Bytes data(400 * 1024, 'q');
  Bytes got;
  sim.run(
      [&] {
        if (bursts.back() != a->sr_quickstart) bursts.push_back(a->sr_quickstart);
        size_t queued = 0;
        while (queued < data.size() && a->sq_len < 300) {
          int n = udptrans_send(a, 0, data.data(), 1024);
          if (n <= 0) break;
          queued += (size_t)n;
        }
        std::vector<uint8_t> buf(65536);
        while (udptrans_recv(sim.session(1), 0, buf.data(), (int)buf.size()) > 0) {
        }
        return !a->rate_unconfirmed;
      },
      60LL * 1000000);
  EXPECT_EQ(bursts, (std::vector<int>{32, 16, 8, 4, 32}));
  EXPECT_EQ(a->rate_unconfirmed, 0);
  EXPECT_EQ(a->send_interval_us, 100000);
}

TEST(UdptransRateControl, QuickstartBurstGoesAtTheCeilingOrAtOnceForThePathToSpace) {
  // Without a ceiling the burst went at the path probes' estimate, often a
  // tenth of a long path's rate, and measured no more than the estimate:
  // the rate then climbed by probes for seconds. It now goes at once and
  // the path spaces it out at its own rate; its size still follows the
  // estimate (2 ms of it, at least 32), since all of it waits in the
  // path's queue.
  struct Case {
    const char* shows;
    int ceiling;  // bytes per second, 0 none
    int64_t link_interval;
    int64_t min_gap, max_gap;
    int planned;
  };
  const Case cases[] = {
      {"a ceiling of 2 MB/s: 512 us apart", 2000000, 250, 512, 513, 32},
      {"no ceiling, an estimate of 300 us: at once, 32", 0, 300, 0, 1, 32},
      {"no ceiling, an estimate of 20 us: at once, 2 ms of it", 0, 20, 0, 1, 100},
      {"no ceiling, an estimate of 5 us: at once, no more than 250 KB", 0, 5, 0, 1, 244},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.establish();
    udptrans_session* a = sim.session(0);
    Bytes data(400 * 1024, 'c');
    ASSERT_EQ(udptrans_send(a, 0, data.data(), (int)data.size()), (int)data.size());
    {
      Locked l(a);
      a->rate_ceiling = c.ceiling;
      a->link_interval_us = c.link_interval;
      a->send_window = 5000;
      udptrans_update_rate_limits(a);
      udptrans_sr_start_interval(a);
    }
    std::vector<int64_t> times;
    sim.on_transmit = [&](int64_t t, int from, const Bytes& b) {
      if (from == 0 && is_data(b) && b[5] != 0) times.push_back(t);
    };
    sim.run([&] { return !a->rate_unconfirmed; }, 5LL * 1000000);
    ASSERT_EQ(times.size(), (size_t)c.planned) << c.shows << ": the burst's marked packets";
    for (int i = 1; i < c.planned; i++) {
      EXPECT_GE(times[i] - times[i - 1], c.min_gap) << c.shows << " packet " << i;
      EXPECT_LE(times[i] - times[i - 1], c.max_gap) << c.shows << " packet " << i;
    }
  }
}

TEST(UdptransRateControl, QuickstartBurstLastsTwoMillisecondsAtHighRatesWithinTheWindow) {
  // 32 packets last 0.4 ms at 1 Gbit/s: a few hundred microseconds of jitter
  // then decide the measured rate. At high rates the burst lasts 2 ms, as
  // far as the send window lets it; at low rates it stays 32.
  struct Case {
    const char* shows;
    int32_t ceiling;  // bytes/s of 1024-byte payloads
    int window;       // the peer's window
    int quickstart;   // the burst as halvings left it
    int planned;
  };
  const Case cases[] = {
      {"2 MB/s (512 us a packet): 32", 2000000, 5000, 32, 32},
      {"100 MB/s (11 us a packet): 2 ms, 181 packets", 100000000, 5000, 32, 181},
      {"100 MB/s with a window of 128: the window", 100000000, 128, 32, 128},
      {"100 MB/s after a loss halved it: the halved burst", 100000000, 5000, 16, 16},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.establish();
    udptrans_session* a = sim.session(0);
    Bytes data(400 * 1024, 'q');
    ASSERT_EQ(udptrans_send(a, 0, data.data(), (int)data.size()), (int)data.size()) << c.shows;
    Locked l(a);
    a->rate_ceiling = c.ceiling;
    udptrans_update_rate_limits(a);
    a->send_window = c.window;
    a->sr_quickstart = c.quickstart;
    udptrans_sr_start_interval(a);
    const udptrans_rate_interval* iv = &a->sr[a->sr_cur];
    ASSERT_TRUE(iv->flags & UDPTRANS_SR_MEASURE) << c.shows;
    EXPECT_EQ(iv->planned, c.planned) << c.shows;
  }
}

// Endpoint 0 on a link of 2.5 MB/s with a queue of a tenth of a second, its
// ceiling just below the link's rate and its first interval a quickstart
// measurement: what the measurement finds is the ceiling, unless it timed
// something else.
udptrans_session* measuring_below_the_link(Sim& sim) {
  sim.link[0].rate_bytes_per_s = 2500000;
  sim.link[0].queue_bytes = 250000;
  sim.establish();
  udptrans_session* a = sim.session(0);
  Locked l(a);
  a->rate_ceiling = 2400000;
  udptrans_update_rate_limits(a);
  udptrans_sr_start_interval(a);
  return a;
}

// Endpoint 0 sends (256 KiB at most) and endpoint 1 reads until a
// measurement set endpoint 0's rate, 10 s of virtual time at most.
void send_until_measured(Sim& sim, udptrans_session* a) {
  Bytes data(256 * 1024, 'm');
  std::vector<uint8_t> buf(65536);
  size_t queued = 0;
  sim.run(
      [&] {
        while (queued < data.size() && a->sq_len < 300) {
          int n = udptrans_send(a, 0, data.data() + queued, 1024);
          if (n <= 0) break;
          queued += (size_t)n;
        }
        while (udptrans_recv(sim.session(1), 0, buf.data(), (int)buf.size()) > 0) {
        }
        return !a->rate_unconfirmed;
      },
      10LL * 1000000);
}

TEST(UdptransRateControl, QuickstartIsMeasuredOnArrivalsNotOnLateReads) {
  // The receiving thread is off the processor as the burst's last packets
  // arrive and reads them late. Timed on those reads the burst looks slower
  // than the path and the rate starts below it; the arrival stamps give the
  // path's rate, here the ceiling. (A read far later than the burst's own
  // spacing is left out of the burst's run: the quickstart test of a lost
  // last packet below.)
  struct Case {
    const char* shows;
    bool stamps;
    bool at_ceiling;
  };
  const Case cases[] = {
      {"arrival stamps: the measured rate is the ceiling", true, true},
      {"read times only: below the ceiling (the fixture's fault shows)", false, false},
  };
  for (const Case& c : cases) {
    Sim sim(23);
    sim.stamp_arrivals = c.stamps;
    udptrans_session* a = measuring_below_the_link(sim);
    sim.on_transmit = [&](int64_t t, int from, const Bytes& b) {
      // The stop packet: the receiver goes off 3 ms before it arrives.
      if (from == 0 && is_data(b) && b[5] == 2 && sim.off[1].until == 0) {
        int64_t arrives = t + sim.link[0].delay_us + 1000;
        sim.off[1] = {arrives - 3000, arrives + 2000};
      }
    };
    Bytes data(64 * 1024, 'm');
    std::vector<uint8_t> buf(65536);
    ASSERT_EQ(udptrans_send(a, 0, data.data(), (int)data.size()), (int)data.size()) << c.shows;
    sim.run(
        [&] {
          while (udptrans_recv(sim.session(1), 0, buf.data(), (int)buf.size()) > 0) {
          }
          return !a->rate_unconfirmed;
        },
        5LL * 1000000);
    ASSERT_EQ(a->rate_unconfirmed, 0) << c.shows;
    ASSERT_NE(sim.off[1].until, 0) << c.shows;
    if (c.at_ceiling)
      EXPECT_EQ(a->send_interval_us, a->min_send_interval_us) << c.shows;
    else
      EXPECT_GT(a->send_interval_us, a->min_send_interval_us) << c.shows;
  }
}

TEST(UdptransRateControl, ABurstTheSenderWasAwayFromIsMeasuredAgain) {
  // On a busy machine the sending thread waits for a processor in the middle
  // of the quickstart burst: the receiver times that wait, and the rate
  // started at a fraction of the path's took tens of probes (seconds) to
  // come back. Such a burst is sent again, a few times at most: a sender
  // away during every burst takes the last figure rather than measure for
  // ever, which the receiver took from the burst's run before the wait.
  struct Case {
    const char* shows;
    int64_t away_us;  // off the processor from the burst's fifth packet on
    bool every_burst;
    int repeats;  // measurements sent again
  };
  const Case cases[] = {
      {"away 20 ms in the first burst: measured again, at the ceiling", 20000, false, 1},
      {"away 100 us (under a quarter of the burst): taken", 100, false, 0},
      {"away in every burst: taken after three more, timed before the wait", 20000, true, 3},
  };
  for (const Case& c : cases) {
    Sim sim(29);
    udptrans_session* a = measuring_below_the_link(sim);
    int bursts = 0, in_burst = 0;
    sim.on_transmit = [&](int64_t t, int from, const Bytes& b) {
      if (from != 0 || !is_data(b) || b[5] == 0) return;
      if (b[5] == 1) {  // the burst's first packet
        bursts++;
        in_burst = 0;
      }
      if (++in_burst == 5 && (c.every_burst || bursts == 1)) sim.go_off(0, t, t + c.away_us);
    };
    send_until_measured(sim, a);
    ASSERT_EQ(a->rate_unconfirmed, 0) << c.shows;
    EXPECT_EQ(bursts, 1 + c.repeats) << c.shows;
    EXPECT_EQ(a->send_interval_us, a->min_send_interval_us) << c.shows;
  }
}

TEST(UdptransRateControl, ALateStepOfTheQuickstartBurstSendsWhatIsDueAtOnce) {
  // One packet a step held the burst to the rate the thread wakes up at,
  // far below the ceiling on a busy machine, and the receiver measured that.
  struct Case {
    const char* shows;
    int64_t late_slots;  // how many 512 us slots the step is late
    size_t sent;
  };
  const Case cases[] = {
      {"on time: one packet", 0, 1},
      {"five slots late: those five and this one", 5, 6},
      {"far behind: the rest of the burst, never more", 100, 32},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.establish();
    udptrans_session* a = sim.session(0);
    size_t sent = 0;
    sim.on_transmit = [&](int64_t, int from, const Bytes& b) {
      if (from == 0 && is_data(b) && b[5] != 0) sent++;
    };
    Bytes data(64 * 1024, 'c');
    ASSERT_EQ(udptrans_send(a, 0, data.data(), (int)data.size()), (int)data.size());
    Locked l(a);
    a->rate_ceiling = 2000000;  // 512 us a packet
    udptrans_update_rate_limits(a);
    udptrans_sr_start_interval(a);
    ASSERT_TRUE(a->sr[a->sr_cur].flags & UDPTRANS_SR_MEASURE) << c.shows;
    a->next_send_us = sim.now - c.late_slots * a->min_send_interval_us;
    udptrans_send_step(a);
    EXPECT_EQ(sent, c.sent) << c.shows;
  }
}

// For `seconds` of virtual time endpoint 0 keeps up to `queued` packets in
// its send queue and endpoint 1 reads all that arrives.
void keep_sending(Sim& sim, int seconds, int queued) {
  udptrans_session* a = sim.session(0);
  Bytes data(1024, 'r');
  std::vector<uint8_t> buf(65536);
  int64_t stop = sim.now + (int64_t)seconds * 1000000;
  sim.run(
      [&] {
        while (a->sq_len < queued && udptrans_send(a, 0, data.data(), (int)data.size()) > 0) {
        }
        while (udptrans_recv(sim.session(1), 0, buf.data(), (int)buf.size()) > 0) {
        }
        return sim.now >= stop;
      },
      (int64_t)seconds * 1000000 + 1000000);
}

// Rate after a few seconds of a long transfer over a link of the given rate.
struct RateRun {
  int64_t start_interval, end_interval;
  bool complete;
};

RateRun run_rate(int64_t link_bytes_per_s, size_t queue_bytes, int64_t start_interval, int seconds) {
  Sim sim(7);
  sim.link[0].rate_bytes_per_s = link_bytes_per_s;
  sim.link[0].queue_bytes = queue_bytes;
  sim.establish();
  udptrans_session* a = sim.session(0);
  {
    Locked l(a);
    a->send_interval_us = start_interval;
    a->rate_unconfirmed = 0;
    udptrans_sr_start_interval(a);
    // As a finished quickstart measurement leaves the receiver.
    sim.session(1)->recv_bandwidth = (int32_t)(1000000 / start_interval);
  }
  keep_sending(sim, seconds, 2000);
  return {start_interval, a->send_interval_us, a->terminate == 0};
}

TEST(UdptransRateControl, ProbesRaiseTheRateOnAnIdleLink) {
  // 1000 packets/s on a link that carries 10 MB/s.
  RateRun r = run_rate(10000000, 0, 1000, 4);
  EXPECT_TRUE(r.complete);
  EXPECT_LT(r.end_interval, 900) << "probes of 4 % raised the rate";
}

TEST(UdptransRateControl, LossOnAnOverloadedLinkLowersTheRate) {
  // 2000 packets/s into a link of 1 MB/s (about 970 packets/s) with a short queue.
  RateRun r = run_rate(1000000, 30000, 500, 10);
  EXPECT_TRUE(r.complete);
  EXPECT_GT(r.end_interval, 800) << "the rate came down towards the link's";
}

// ---- Send statistics, re-measurement and the probes' judgement ----

// Lines of the dumped trace holding text, in order.
std::vector<std::string> lines_with(const udptrans_test::TraceLines& out, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& l : out.lines)
    if (l.find(text) != std::string::npos) found.push_back(l);
  return found;
}

// Endpoint 0 sends to endpoint 1 for `seconds` of virtual time with its
// statistics and rate traces recorded into out (which must outlive sim), fed
// as fast as it sends; setup runs before the first packet.
void traced_sending(Sim& sim, udptrans_test::TraceLines& out, int seconds,
                    const std::function<void(udptrans_session*)>& setup) {
  udptrans_session* a = sim.add_session(0, udptrans_test::TraceLines::collect, &out);
  sim.establish();
  int32_t mask = 0x8010;  // statistics, windows and rates
  ASSERT_EQ(udptrans_cntrl(a, UDPTRANS_OPT_SET_TRACE_MASK, &mask), 0);
  setup(a);
  keep_sending(sim, seconds, 200);
  ASSERT_EQ(a->terminate, 0);
  int32_t unused = 0;
  ASSERT_EQ(udptrans_cntrl(a, UDPTRANS_OPT_DUMP_TRACE, &unused), 0);
}

void set_option(udptrans_session* s, int option, int32_t value) {
  ASSERT_EQ(udptrans_cntrl(s, option, &value), 0) << "option " << option;
}

// Endpoint 0's rate confirmed at its ceiling, as endpoint 1 measured it.
void at_the_ceiling(Sim& sim) {
  udptrans_session* a = sim.session(0);
  Locked l(a);
  a->send_interval_us = a->min_send_interval_us;
  a->rate_unconfirmed = 0;
  udptrans_sr_start_interval(a);
  sim.session(1)->recv_bandwidth = (int32_t)(1000000 / a->send_interval_us);
}

TEST(UdptransRateControl, ASenderThreadOffTheProcessorCatchesUpAndKeepsItsRate) {
  // At the ceiling of a link that carries it (2.4 MB/s of payload into 2.5 MB/s,
  // 100 ms round trip, a queue of one bandwidth-delay product), the sending
  // thread loses the processor for 8 ms of every 50 ms, as on a busy machine.
  // Made up afterwards, the lost slots leave the intervals at their nominal
  // rate; dropped (or reset to "now" by each ack's wake-up) they stretch
  // every interval by up to 16 % and the rate control lowers the rate for a
  // rate "it cannot keep".
  const int32_t ceiling = 2400000;
  Sim sim(11);
  sim.link[0].rate_bytes_per_s = 2500000;
  sim.link[0].queue_bytes = 250000;
  sim.link[0].delay_us = sim.link[1].delay_us = 50000;
  sim.stalls[0] = {50000, 8000};
  udptrans_session* a = sim.add_session(0);
  set_option(a, UDPTRANS_OPT_SET_RATE_CEILING, ceiling);
  set_option(a, UDPTRANS_OPT_SET_AGGRESSIVENESS, 2);
  sim.establish();
  at_the_ceiling(sim);
  const int64_t nominal = a->min_send_interval_us;
  uint64_t payload_after_2s = 0;
  const int64_t from = sim.now + 2000000;
  sim.on_transmit = [&](int64_t t, int who, const Bytes& b) {
    if (who == 0 && is_data(b) && t >= from) payload_after_2s += b.size() - UDPTRANS_HEADER_SIZE;
  };
  keep_sending(sim, 6, 2000);
  ASSERT_EQ(a->terminate, 0);
  EXPECT_EQ(a->send_interval_us, nominal) << "the rate was never lowered";
  double rate = (double)payload_after_2s / 4.0;
  EXPECT_GT(rate, 0.95 * ceiling) << "bytes/s sent in seconds 2-6";
}

TEST(UdptransRateControl, TimeOffTheProcessorIsNoShortfallButSlownessOnItIs) {
  // At the ceiling of a link that carries it (2 MB/s of 1024-byte payloads,
  // a packet every 512 us, into 2.5 MB/s; 20 ms round trip). Off the
  // processor 30 ms of every 100 ms (a busy machine), the sender makes up at
  // most half a round trip of it: its intervals stretch by the rest, which
  // is the machine's time, not a rate the sender or the path cannot keep.
  // A sender whose every datagram costs it 750 us of its own processor time
  // keeps two thirds of the rate at most, and that rate is lowered.
  struct Case {
    const char* shows;
    Sim::Stalls stalls;
    int64_t send_cost_us;
    bool lowered;
  };
  const Case cases[] = {
      {"off the processor 30 ms in 100: the rate is kept", {100000, 30000}, 0, false},
      {"off the processor 60 ms in 200: the rate is kept", {200000, 60000}, 0, false},
      {"slow on the processor: the rate is lowered", {}, 750, true},
  };
  const int32_t ceiling = 2000000;
  for (const Case& c : cases) {
    Sim sim(17);
    sim.link[0].rate_bytes_per_s = 2500000;
    sim.link[0].queue_bytes = 50000;
    sim.stalls[0] = c.stalls;
    sim.send_cost_us[0] = c.send_cost_us;
    udptrans_session* a = sim.add_session(0);
    set_option(a, UDPTRANS_OPT_SET_RATE_CEILING, ceiling);
    sim.establish();
    at_the_ceiling(sim);
    const int64_t nominal = a->min_send_interval_us;
    keep_sending(sim, 3, 400);
    ASSERT_EQ(a->terminate, 0) << c.shows;
    if (c.lowered)
      EXPECT_GT(a->send_interval_us, nominal * 5 / 4) << c.shows;
    else
      EXPECT_EQ(a->send_interval_us, nominal) << c.shows;
  }
}

TEST(UdptransPacing, AWakeUpNeverPutsOffASendTimeAlreadyPast) {
  Sim sim(3);
  sim.establish();
  udptrans_session* a = sim.session(0);
  Locked l(a);
  a->next_send_us = sim.now - 5000;
  udptrans_wake_now(a);
  EXPECT_EQ(a->next_send_us, sim.now - 5000) << "the pacer keeps its lead to catch up";
  a->next_send_us = sim.now + 5000;
  udptrans_wake_now(a);
  EXPECT_EQ(a->next_send_us, sim.now) << "a later send time is brought forward";
}

// A sender at its ceiling (rate confirmed there) on a link that carries more;
// each data packet it sends is recorded with its time.
struct AtCeiling {
  Sim sim{13};
  std::vector<std::pair<int64_t, size_t>> sent;  // time, payload bytes

  explicit AtCeiling(int32_t ceiling) {
    sim.establish();
    udptrans_session* a = sim.session(0);
    set_option(a, UDPTRANS_OPT_SET_RATE_CEILING, ceiling);
    Locked l(a);
    a->send_interval_us = a->min_send_interval_us;
    a->rate_unconfirmed = 0;
    udptrans_sr_start_interval(a);
    sim.session(1)->recv_bandwidth = (int32_t)(ceiling / a->payload);
    sim.on_transmit = [this](int64_t t, int who, const Bytes& b) {
      if (who == 0 && is_data(b)) sent.emplace_back(t, b.size() - UDPTRANS_HEADER_SIZE);
    };
  }
  // Payload bytes sent in [from, to).
  double bytes(int64_t from, int64_t to) const {
    double n = 0;
    for (const auto& [t, size] : sent)
      if (t >= from && t < to) n += (double)size;
    return n;
  }
  size_t packets(int64_t from, int64_t to) const {
    size_t n = 0;
    for (const auto& p : sent) n += p.first >= from && p.first < to;
    return n;
  }
};

TEST(UdptransPacing, TheCeilingIsKeptToTheByteNotToAWholeMicrosecond) {
  // 1024-byte payloads: 80 MB/s is a packet every 12.8 us and 20 MB/s one
  // every 51.2 us; paced in whole microseconds (13 and 52) the rate stayed
  // 1.5-2.5 % below the ceiling, at 1 Gbit/s 8 %.
  for (int32_t ceiling : {80000000, 20000000}) {
    AtCeiling run(ceiling);
    int64_t from = run.sim.now + 500000;
    keep_sending(run.sim, 1, 4000);
    double rate = run.bytes(from, from + 500000) / 0.5;
    EXPECT_GT(rate, 0.995 * ceiling) << "bytes/s at a ceiling of " << ceiling;
    EXPECT_LE(rate, 1.001 * ceiling) << "bytes/s at a ceiling of " << ceiling;
  }
}

TEST(UdptransPacing, ALateWakeUpMakesUpItsDebtAtTwiceTheRateNotInOneBurst) {
  // 10 MB/s of 1024-byte payloads (a packet every 102.4 us), 20 ms round
  // trip: at most half of it, 10 ms, is made up. The thread is off the
  // processor for `late`; on its return a burst quantum (1 ms) goes at once
  // and the rest of the debt at twice the rate. Sent at once, the debt
  // landed in the path's queue as one burst and overflowed it.
  struct Case {
    const char* shows;
    int64_t late_us;
    int64_t made_up_us;  // of the time off, what the sender makes up
  };
  const Case cases[] = {
      {"4 ms off: all of it made up", 4000, 4000},
      {"30 ms off: half a round trip made up, the rest forgiven", 30000, 10000},
  };
  const int32_t ceiling = 10000000;
  const double per_us = ceiling / 1024.0 / 1e6;
  for (const Case& c : cases) {
    AtCeiling run(ceiling);
    keep_sending(run.sim, 1, 2000);
    int64_t off = run.sim.now;
    int64_t back = off + c.late_us;
    run.sim.off[0] = {off, back};
    int64_t end = back + 20000;
    std::vector<uint8_t> buf(65536);
    Bytes data(1024, 'l');
    run.sim.run(
        [&] {
          udptrans_session* a = run.sim.session(0);
          while (a->sq_len < 2000 && udptrans_send(a, 0, data.data(), (int)data.size()) > 0) {
          }
          while (udptrans_recv(run.sim.session(1), 0, buf.data(), (int)buf.size()) > 0) {
          }
          return run.sim.now >= end;
        },
        1000000);
    ASSERT_EQ(run.packets(off + 1, back), 0u) << c.shows << ": nothing while off";
    // On return: the quantum (about 10) and then 2 per 102.4 us, never all at once.
    EXPECT_LE(run.packets(back, back + 1), 12u) << c.shows << ": the first step";
    EXPECT_LE(run.packets(back, back + 1000), 12u + 20u + 2u) << c.shows << ": the first ms";
    double expected = per_us * (double)(end - back + c.made_up_us);
    double got = (double)run.packets(back, end);
    EXPECT_NEAR(got, expected, 8) << c.shows << ": sent from the return to 20 ms after";
  }
}

TEST(UdptransAckTrace, DetailsNameTheirFiguresAndDirection) {
  // The receiver's line says "sent" and gives the window it offers; the
  // sender's says "received" and gives the window it then uses.
  udptrans_test::TraceLines sender_out, receiver_out;
  Sim sim(13);
  udptrans_session* a = sim.add_session(0, udptrans_test::TraceLines::collect, &sender_out);
  udptrans_session* b = sim.add_session(1, udptrans_test::TraceLines::collect, &receiver_out);
  sim.establish();
  set_option(a, UDPTRANS_OPT_SET_RATE_CEILING, 512000);
  int32_t mask = 0x14;  // ack details and windows
  set_option(a, UDPTRANS_OPT_SET_TRACE_MASK, mask);
  set_option(b, UDPTRANS_OPT_SET_TRACE_MASK, mask);
  keep_sending(sim, 2, 200);
  ASSERT_EQ(a->terminate, 0);
  int32_t unused = 0;
  ASSERT_EQ(udptrans_cntrl(a, UDPTRANS_OPT_DUMP_TRACE, &unused), 0);
  ASSERT_EQ(udptrans_cntrl(b, UDPTRANS_OPT_DUMP_TRACE, &unused), 0);

  std::vector<std::string> sent = lines_with(receiver_out, "Additional sent ack packet info:");
  ASSERT_GE(sent.size(), 10u);
  int window = 0, bandwidth = 0, delivered = 0;
  for (const std::string& l : sent) {
    ASSERT_EQ(sscanf(strstr(l.c_str(), "win_size="), "win_size=%d, bandwidth=%d, acked_count=%d",
                     &window, &bandwidth, &delivered),
              3)
        << l;
    EXPECT_GE(window, 2) << l;
    EXPECT_LE(window, UDPTRANS_MAX_WINDOW) << l;
  }
  EXPECT_GT(bandwidth, 400) << "packets/s at a 500 packets/s ceiling: " << sent.back();
  EXPECT_LT(bandwidth, 700) << sent.back();

  // Each received ack's window is the one the sender traced just before.
  int checked = 0, last_window = -1;
  for (const std::string& l : sender_out.lines) {
    const char* at = strstr(l.c_str(), "New flow control send window size is ");
    if (at) last_window = atoi(at + strlen("New flow control send window size is "));
    at = strstr(l.c_str(), "Additional received ack packet info: win_size=");
    if (!at) continue;
    ASSERT_EQ(sscanf(at, "Additional received ack packet info: win_size=%d, bandwidth=%d", &window,
                     &bandwidth),
              2);
    EXPECT_EQ(window, last_window) << l;
    checked++;
  }
  EXPECT_GE(checked, 10);
}

TEST(UdptransSendReport, RunningFiguresAreTheMeansOfTheTenReportsBefore) {
  struct Case {
    const char* shows;
    double loss;  // of the data link
  };
  const Case cases[] = {
      {"clean link", 0},
      {"3 % of what is sent lost", 0.03},
  };
  const int64_t pinned = 512000;  // bytes/s: ceiling and floor alike, 500 packets/s
  for (const Case& c : cases) {
    udptrans_test::TraceLines out;
    Sim sim(5);
    sim.link[0].loss = c.loss;
    traced_sending(sim, out, 14, [&](udptrans_session* a) {
      set_option(a, UDPTRANS_OPT_SET_RATE_CEILING, (int32_t)pinned);
      set_option(a, UDPTRANS_OPT_SET_RATE_FLOOR, (int32_t)pinned);
    });
    std::vector<std::string> now_lines = lines_with(out, "Send stats report: send rate=");
    std::vector<std::string> running_lines = lines_with(out, "Send stats report: running send rate=");
    ASSERT_EQ(now_lines.size(), running_lines.size()) << c.shows;
    ASSERT_GE(now_lines.size(), 12u) << c.shows << ": a report a second";
    std::vector<double> figures[3];
    for (size_t k = 0; k < now_lines.size(); k++) {
      int rate = 0, app = 0, running_rate = 0, running_app = 0;
      double loss = 0, running_loss = 0;
      ASSERT_EQ(sscanf(strstr(now_lines[k].c_str(), "send rate="),
                       "send rate=%d, application rate=%d, loss rate=%lf", &rate, &app, &loss),
                3)
          << now_lines[k];
      ASSERT_EQ(sscanf(strstr(running_lines[k].c_str(), "running send rate="),
                       "running send rate=%d, running application rate=%d, running loss rate=%lf",
                       &running_rate, &running_app, &running_loss),
                3)
          << running_lines[k];
      // Loss is printed in tenths of a per cent: per 1000 / 10.
      const double running[3] = {(double)running_rate, (double)running_app, running_loss * 10};
      for (int f = 0; f < 3; f++) {
        double sum = 0;
        for (size_t j = k >= 10 ? k - 10 : 0; j < k; j++) sum += figures[f][j];
        EXPECT_NEAR(running[f], sum / 10, 1.0) << c.shows << ": report " << k << " figure " << f;
      }
      figures[0].push_back(rate);
      figures[1].push_back(app);
      figures[2].push_back(loss * 10);
    }
    const double last_running = sum_last(figures[0], 10) / 10;
    EXPECT_NEAR(last_running, (double)pinned, pinned * 0.05) << c.shows << ": ten full reports hold the pinned rate";
    double losses = sum_last(figures[2], 10);
    if (c.loss > 0) {
      EXPECT_GT(losses, 0) << c.shows;
    } else {
      EXPECT_EQ(losses, 0) << c.shows;
    }
  }
}

TEST(UdptransTickle, ReportsBelowTheThresholdForAPeriodRemeasureTheRate) {
  struct Case {
    const char* shows;
    int64_t link_bytes_per_s;
    int32_t threshold_kbits;  // 0: the default of 5000
    int32_t ceiling;          // bytes/s, 0 none
    std::vector<int> remeasured_after;  // seconds named by each re-measurement
  };
  const Case cases[] = {
      {"800 Kbit/s link: remeasured after every 5 reports", 100000, 0, 0, {5, 10}},
      {"the same link with the threshold at 500 Kbit/s: never", 100000, 500, 0, {}},
      {"16 Mbit/s link, sending above the threshold: never", 2000000, 0, 0, {}},
      {"a ceiling of 400 Kbit/s, below the threshold, sent at: never", 2000000, 0, 50000, {}},
  };
  for (const Case& c : cases) {
    udptrans_test::TraceLines out;
    Sim sim(9);
    sim.link[0].rate_bytes_per_s = c.link_bytes_per_s;
    traced_sending(sim, out, 12, [&](udptrans_session* a) {
      set_option(a, UDPTRANS_OPT_SET_TICKLE_PERIOD, 5);
      if (c.threshold_kbits) set_option(a, UDPTRANS_OPT_SET_TICKLE_THRESHOLD, c.threshold_kbits);
      if (c.ceiling) set_option(a, UDPTRANS_OPT_SET_RATE_CEILING, c.ceiling);
    });
    std::vector<std::string> expected;
    int threshold = c.threshold_kbits ? c.threshold_kbits : 5000;
    for (int after : c.remeasured_after)
      expected.push_back("Running below the tickle threshold of " + std::to_string(threshold) +
                         " Kbits/second for " + std::to_string(after) +
                         " seconds - will remeasure the bandwidth\n");
    std::vector<std::string> tickles;
    for (const std::string& l : lines_with(out, "Running below the tickle threshold"))
      tickles.push_back(l.substr(l.find("Running")));
    EXPECT_EQ(tickles, expected) << c.shows;
    // Each re-measurement is followed by a measurement burst whose result sets the rate again.
    size_t at = 0;
    for (size_t i = 0; i < out.lines.size() && at < c.remeasured_after.size(); i++) {
      if (out.lines[i].find("Running below the tickle threshold") == std::string::npos) continue;
      bool burst = false, measured = false;
      for (size_t j = i + 1; j < out.lines.size() && !measured; j++) {
        if (out.lines[j].find("special rate measurement interval of") != std::string::npos) burst = true;
        if (burst && out.lines[j].find("The measured link rate was") != std::string::npos) measured = true;
      }
      EXPECT_TRUE(measured) << c.shows << ": re-measurement " << at;
      at++;
    }
  }
}

// What judging one rate capture interval left.
struct Judged {
  std::string texts;  // the rate texts it traced
  int64_t interval;
  int suppress, probe_outstanding, unconfirmed, probe_streak;
};

// Interval 1 sent whole, `planned` packets and 10 acks credited, and the
// next one begun, for the sender to judge; nothing held back or awaited.
udptrans_rate_interval* sent_interval(udptrans_session* a, int planned) {
  a->sr_suppress = a->sr_await = 0;
  a->sr_probe_out = 1;
  a->sr_cur = 2;
  udptrans_rate_interval* iv = &a->sr[1];
  memset(iv, 0, sizeof *iv);
  iv->flags = UDPTRANS_SR_ACTIVE | UDPTRANS_SR_SENT;
  iv->planned = planned;
  iv->acks = 10;
  return iv;
}

// A sender at 1000 us per packet, its rate confirmed, judges interval 1 as
// fill builds it (100 packets planned, 10 acks credited).
Judged judge(const std::function<void(udptrans_session*, udptrans_rate_interval*)>& fill) {
  udptrans_test::TraceLines out;
  Sim sim;
  udptrans_session* a = sim.add_session(0, udptrans_test::TraceLines::collect, &out);
  sim.establish();
  int32_t mask = 0x10;
  udptrans_cntrl(a, UDPTRANS_OPT_SET_TRACE_MASK, &mask);
  Locked l(a);
  a->rate_unconfirmed = 0;
  a->send_interval_us = 1000;
  a->sr_length_us = 100000;
  udptrans_rate_interval* iv = sent_interval(a, 100);
  fill(a, iv);
  udptrans_trace_dump(&a->tracer);
  out.lines.clear();
  udptrans_sr_evaluate(a, 1);
  udptrans_trace_dump(&a->tracer);
  Judged j{out.joined(),    a->send_interval_us, a->sr_suppress,
           a->sr_probe_out, a->rate_unconfirmed, a->sr_probe_streak};
  out.lines.clear();
  return j;
}

// What the path showed besides: the queue the interval's acks reported
// above the path's least round trip of 20 ms (0: none), and the share the
// path loses at random, learnt from 16 intervals (-1: none learnt yet).
void path(udptrans_session* a, udptrans_rate_interval* iv, int64_t queue_us, double random_loss) {
  a->sr_rtt_floor_us = 20000;
  iv->rtt_least_us = 20000 + queue_us;
  a->sr_random_loss = random_loss < 0 ? 0 : random_loss;
  a->sr_random_n = random_loss < 0 ? 0 : 16;
}

// Shapes an interval sent at send_interval: its packets went at `sustained`
// of that nominal rate and arrived at `received` of the rate they went at.
void shape(udptrans_rate_interval* iv, int64_t send_interval, double sustained, double received) {
  iv->send_interval_us = send_interval;
  iv->start_us = 0;
  iv->end_us = (int64_t)((double)(iv->planned * send_interval) / sustained);
  double sent_rate = iv->planned * 1e6 / (double)iv->end_us;
  iv->bandwidth_sum = (int64_t)(received * sent_rate * iv->acks);
}

TEST(UdptransRateControl, ProbeJudgementKeepsRaisesOrHoldsBackByItsRules) {
  struct Case {
    const char* shows;
    int stalls;
    double received, sustained;
    int losses, suppress_before;
    int64_t queue_us;
    double random_loss;
    int64_t interval_after;
    int suppress_after;
    const char* text;
  };
  // Medium aggressiveness: probe at 961 us, at least 85 % received, 92.5 %
  // sustained, 2 % loss tolerated above the path's random loss, a queue of
  // 5 ms allowed on a path of 20 ms, 4 probes held back after a failure, a
  // probe that overflowed a queue lowers the rate to 0.93 of the probe's.
  const Case cases[] = {
      {"stalled and received too little: kept, next probes not held back", 3, 0.5, 1, 0, 0, 0, -1,
       1000, 0, "- sending stalled during the interval"},
      {"stalled yet all received: the probe's rate is taken", 3, 1, 1, 0, 0, 0, -1, 961, 0,
       "Confirmed rate probe, increasing send rate to"},
      {"stalled and sent at 80 % of its rate, all received: kept as unsustainable", 3, 1, 0.8, 0, 0,
       0, -1, 1000, 0, "- unsustainable send rate"},
      {"sent at 80 % of its rate: kept", 0, 1, 0.8, 0, 0, 0, -1, 1000, 0,
       "- unsustainable send rate"},
      {"half received without stalls: failed, 4 probes held back", 0, 0.5, 1, 0, 0, 0, -1, 1000, 4,
       "was unsuccessful (low bandwidth 50%) - the next 4 probe attempts will be suppressed"},
      {"5 lost of 105 as a queue of 10 ms grew: failed, and lowered a little below the probe's",
       0, 1, 1, 5, 0, 10000, 0.01, 1034, 4,
       "was unsuccessful (excessive packet loss  of 48 pkts/1000) - the next 4 probe attempts"},
      {"5 lost of 105 on a path that loses none at random: failed", 0, 1, 1, 5, 0, 0, 0, 1000, 4,
       "was unsuccessful (excessive packet loss  of 48 pkts/1000)"},
      {"5 lost of 105 on a path that loses 5 % at random, no queue: taken", 0, 1, 1, 5, 0, 0, 0.05,
       961, 0, "Confirmed rate probe, increasing send rate to"},
      {"5 lost of 105 before the path's random loss is known, no queue: taken", 0, 1, 1, 5, 0, 2000,
       -1, 961, 0, "Confirmed rate probe, increasing send rate to"},
      {"nothing lost, a queue of 10 ms grew: failed", 0, 1, 1, 0, 0, 10000, 0, 1000, 4,
       "was unsuccessful (the round trip grew 10000 us above its least) - the next 4 probe"},
      {"the rate came down while the probe ran: kept", 0, 1, 1, 0, 2, 0, -1, 1000, 2,
       "- the rate was decreased before the probe results were available"},
  };
  for (const Case& c : cases) {
    Judged j = judge([&](udptrans_session* a, udptrans_rate_interval* iv) {
      iv->flags |= UDPTRANS_SR_PROBE;
      iv->stalls = c.stalls;
      iv->losses = c.losses;
      shape(iv, 961, c.sustained, c.received);
      path(a, iv, c.queue_us, c.random_loss);
      a->sr_suppress = c.suppress_before;
    });
    EXPECT_EQ(j.interval, c.interval_after) << c.shows;
    EXPECT_EQ(j.suppress, c.suppress_after) << c.shows;
    EXPECT_EQ(j.probe_outstanding, 0) << c.shows << ": every outcome ends the probe";
    EXPECT_NE(j.texts.find(c.text), std::string::npos) << c.shows << "\n" << j.texts;
  }
}

TEST(UdptransRateControl, RegularIntervalDecreaseNamesItsOwnCause) {
  struct Case {
    const char* shows;
    int stalls;
    double received, sustained;
    int losses;
    int64_t queue_us;
    double random_loss;
    int64_t interval_after;
    int suppress_after;
    const char* text;
    int queued_before = 0;  // intervals before it that showed a queue, less those that did not
  };
  // Medium aggressiveness: the interval grows to 1000 / 0.93 us, or to
  // 1000 / 0.825 where a queue overflowed; 4 probes held back. Half a
  // second is five intervals of 100 ms.
  const Case cases[] = {
      {"sent at 75 % of its rate", 0, 1, 0.75, 0, 0, -1, 1076, 4,
       "Decreasing the send rate to 951296 bytes/second, (unsustainable send rate 75% of nominal) - the next 4"},
      {"half received", 0, 0.5, 1, 0, 0, -1, 1076, 4,
       "Decreasing the send rate to 951296 bytes/second, (low bandwidth 50%) - the next 4"},
      {"5 lost of 105 as a queue of 10 ms grew: the queue's decrease", 0, 1, 1, 5, 10000, 0.01,
       1213, 4,
       "Decreasing the send rate to 843776 bytes/second, (excessive packet loss of 48 pkts/1000) - the next 4"},
      {"2 lost of 102 as a queue of 10 ms grew on a clean path: lowered", 0, 1, 1, 2, 10000, 0,
       1213, 4, "(excessive packet loss of 20 pkts/1000)"},
      {"nothing lost, a queue of 10 ms for the fifth interval: lowered a little", 0, 1, 1, 0, 10000,
       0, 1076, 4,
       "Decreasing the send rate to 951296 bytes/second, (the round trip stayed 10000 us above its "
       "least for half a second) - the next 4",
       4},
      {"nothing lost, a queue of 10 ms for the fourth interval: kept", 0, 1, 1, 0, 10000, 0, 1000,
       0, "- the interval performance was acceptable", 3},
      {"nothing lost, a queue of 4 ms after four of 10 ms: kept", 0, 1, 1, 0, 4000, 0, 1000, 0,
       "- the interval performance was acceptable", 4},
      {"1 lost of 101 as a queue of 10 ms grew: one packet is no measure, kept", 0, 1, 1, 1, 10000,
       0, 1000, 0, "- the interval performance was acceptable"},
      {"5 lost of 105 as a queue grew on a path that loses 5 % at random: kept", 0, 1, 1, 5, 10000,
       0.05, 1000, 0, "- the packet loss is the path's own, no more than it loses at random"},
      {"5 lost of 105 on a path that loses none at random, no queue: lowered", 0, 1, 1, 5, 0, 0,
       1076, 4,
       "Decreasing the send rate to 951296 bytes/second, (excessive packet loss of 48 pkts/1000)"},
      {"5 lost of 105 on a path that loses 5 % at random, no queue: kept", 0, 1, 1, 5, 4000, 0.05,
       1000, 0, "- the packet loss is the path's own, no more than it loses at random"},
      {"held by a full window at 75 % of its rate: kept", 1, 1, 0.75, 0, 0, -1, 1000, 0,
       "- sending stalled during the interval"},
      {"held by a full window and half received: lowered all the same", 1, 0.5, 0.75, 0, 0, -1,
       1076, 4, "(low bandwidth "},
      {"held by a full window and 5 lost of 105 as a queue grew: lowered all the same", 1, 1, 0.75,
       5, 10000, 0, 1213, 4, "(excessive packet loss of 48 pkts/1000)"},
  };
  for (const Case& c : cases) {
    Judged j = judge([&](udptrans_session* a, udptrans_rate_interval* iv) {
      iv->stalls = c.stalls;
      iv->losses = c.losses;
      shape(iv, 1000, c.sustained, c.received);
      path(a, iv, c.queue_us, c.random_loss);
      a->sr_queued = c.queued_before;
    });
    EXPECT_EQ(j.interval, c.interval_after) << c.shows;
    EXPECT_EQ(j.suppress, c.suppress_after) << c.shows;
    EXPECT_NE(j.texts.find(c.text), std::string::npos) << c.shows << "\n" << j.texts;
  }
}

TEST(UdptransRateControl, ThePathsRandomLossIsLearntAlsoWhileTheRateComesDown) {
  // High aggressiveness (3 % tolerated above the path's random loss). The
  // first 20 intervals lose 1 %, every later one 8 %, and no queue grows:
  // the loss rose above the random loss learnt so far by more than the
  // tolerance and the rate came down, as it should where a short buffer
  // overflows; but only the intervals that kept the rate taught the random
  // loss, so it came down after every one for good. Every interval without
  // a queue teaches it: a few decreases, then the rate stays.
  Sim sim;
  sim.establish();
  udptrans_session* a = sim.session(0);
  set_option(a, UDPTRANS_OPT_SET_AGGRESSIVENESS, 2);
  Locked l(a);
  a->rate_unconfirmed = 0;
  a->send_interval_us = 100;
  a->sr_length_us = 100000;
  a->sr_rtt_floor_us = 20000;
  int lowered = 0, lowered_late = 0;
  for (int i = 0; i < 80; i++) {
    udptrans_rate_interval* iv = sent_interval(a, 1000);
    iv->losses = i < 20 ? 10 : 90;
    iv->rtt_least_us = 20500;
    shape(iv, a->send_interval_us, 1, 1);
    int64_t before = a->send_interval_us;
    udptrans_sr_evaluate(a, 1);
    if (a->send_interval_us > before) {
      lowered++;
      if (i >= 50) lowered_late++;
    }
  }
  EXPECT_GE(lowered, 1) << "the loss rose above the random loss learnt first";
  EXPECT_EQ(lowered_late, 0) << "lowered " << lowered << " times";
  EXPECT_NEAR(a->sr_random_loss, 0.083, 0.01);
}

TEST(UdptransRateControl, ProbesConfirmedInARowTakeDoublingSteps) {
  // Medium aggressiveness from 1000 us: 4 %, then 8, 16 and at most 25 %.
  struct Case {
    const char* shows;
    int streak;
    int64_t probe;
  };
  const Case cases[] = {
      {"first probe: the aggressiveness' own 4 %", 0, 961},
      {"after one confirmed: 8 %", 1, 925},
      {"after two: 16 %", 2, 862},
      {"after three: 25 %, no more", 3, 800},
      {"after many: still 25 %", 9, 800},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.establish();
    udptrans_session* a = sim.session(0);
    Locked l(a);
    a->rate_unconfirmed = 0;
    a->send_interval_us = 1000;
    a->sr_suppress = a->sr_probe_out = a->sr_await = 0;
    a->sr_probe_streak = c.streak;
    a->sr_cur = 0;
    udptrans_sr_start_interval(a);
    const udptrans_rate_interval* iv = &a->sr[0];
    ASSERT_TRUE(iv->flags & UDPTRANS_SR_PROBE) << c.shows;
    EXPECT_EQ(iv->send_interval_us, c.probe) << c.shows;
  }
  // The judgement keeps the count: a confirmed probe adds one, a failed one
  // (or any decrease) starts again from the own step.
  Judged confirmed = judge([](udptrans_session* a, udptrans_rate_interval* iv) {
    a->sr_probe_streak = 2;
    iv->flags |= UDPTRANS_SR_PROBE;
    shape(iv, 862, 1, 1);
  });
  EXPECT_EQ(confirmed.interval, 862);
  EXPECT_EQ(confirmed.probe_streak, 3);
  Judged failed = judge([](udptrans_session* a, udptrans_rate_interval* iv) {
    a->sr_probe_streak = 2;
    iv->flags |= UDPTRANS_SR_PROBE;
    iv->losses = 5;
    shape(iv, 862, 1, 1);
    path(a, iv, 0, 0);
  });
  EXPECT_EQ(failed.interval, 1000);
  EXPECT_EQ(failed.probe_streak, 0);
  Judged lowered = judge([](udptrans_session* a, udptrans_rate_interval* iv) {
    a->sr_probe_streak = 2;
    shape(iv, 1000, 1, 0.5);
  });
  EXPECT_EQ(lowered.interval, 1076);
  EXPECT_EQ(lowered.probe_streak, 0);
}

TEST(UdptransRateControl, MeasurementIsRepeatedAfterStallsOnlyForPeersOfVersionFiveOrBelow) {
  struct Case {
    const char* shows;
    int version, stalls, losses, burst;
    bool confirmed;
    int64_t interval_after;  // when confirmed
    const char* text;
  };
  const Case cases[] = {
      {"version 5, stalled: measured again", 5, 2, 0, 32, false, 0,
       "Will restart the measurement rate capture interval because sending stalled on the previous attempt"},
      {"version 7, stalled: the result stands", 7, 2, 0, 32, true, 1000,
       "The measured link rate was 1024000 bytes/second"},
      {"version 5, not stalled: the result stands", 5, 0, 0, 32, true, 1000,
       "The measured link rate was 1024000 bytes/second"},
      {"a burst of 32 that lost 3 (a lossy path): the rate of what came stands", 7, 0, 3, 32, true,
       1000, "The measured link rate was 1024000 bytes/second"},
      {"a burst of 32 that lost 9, over a quarter: measured again, smaller", 7, 0, 9, 32, false, 0,
       "Will restart the measurement rate capture interval with a smaller quick start burst"},
      {"a burst of 4 that lost over a quarter: the initial rate falls to 10 packets/s", 7, 0, 9, 4,
       true, 100000,
       "Decreasing the initial send rate to 10240 bytes/second, (excessive packet loss of 220 pkts/1000)"},
  };
  for (const Case& c : cases) {
    Judged j = judge([&](udptrans_session* a, udptrans_rate_interval* iv) {
      a->rate_unconfirmed = 1;
      a->sr_await = 1;
      a->sr_quickstart = c.burst;
      a->protocol_vers = c.version;
      iv->flags |= UDPTRANS_SR_MEASURE;
      iv->planned = 32;
      iv->stalls = c.stalls;
      iv->losses = c.losses;
      // Arrived at 1000 packets/s.
      shape(iv, 250, 1, 0.25);
    });
    EXPECT_EQ(j.unconfirmed, c.confirmed ? 0 : 1) << c.shows;
    if (c.confirmed) {
      EXPECT_EQ(j.interval, c.interval_after) << c.shows;
    }
    EXPECT_NE(j.texts.find(c.text), std::string::npos) << c.shows << "\n" << j.texts;
  }
}

// ---- Keep-alive ----

bool is_keepalive(const Bytes& b) { return b.size() == 1 && b[0] == UDPTRANS_TP_KEEPALIVE; }

// A peer that dies (a server killed) sends nothing more: the session that
// waits for it, receiving or sending, ends within seconds of the keep-alive
// period, never after minutes.
TEST(UdptransKeepAlive, APeerThatFallsSilentEndsTheSessionSoonAfterTheKeepAlivePeriod) {
  for (int side : {0, 1}) {
    SCOPED_TRACE(side == 0 ? "the waiting side receives" : "the waiting side sends");
    Sim sim;
    sim.establish();
    Bytes data = pattern(64 * 1024, 7), got;
    Route route;
    route.from = side == 0 ? 1 : 0;
    ASSERT_TRUE(transfer(sim, data, got, 10LL * 1000000, route));
    // From now on the other endpoint is gone: nothing of it arrives.
    int waiting = 0;
    bool dead = true;
    sim.link[1].drop = [&](const Bytes&, uint64_t) { return dead; };
    sim.link[0].drop = [&](const Bytes&, uint64_t) { return dead; };
    if (side == 1) {
      Bytes more = pattern(16 * 1024, 8);
      ASSERT_EQ(udptrans_send(sim.session(0), 0, more.data(), (int)more.size()), (int)more.size());
    }
    int keepalives = 0;
    sim.on_transmit = [&](int64_t, int from, const Bytes& b) {
      if (from == waiting && is_keepalive(b)) ++keepalives;
    };
    const int64_t silent_from = sim.now;
    udptrans_session* a = sim.session(waiting);
    ASSERT_TRUE(sim.run([&] { return a->terminate != 0; }, 60LL * 1000000));
    const int64_t took = sim.now - silent_from;
    EXPECT_EQ((int)ERRCODE_VALUE(a->error), ETIMEDOUT);
    EXPECT_EQ(keepalives, UDPTRANS_KEEPALIVE_PROBES);
    EXPECT_GE(took, UDPTRANS_KEEPALIVE_IDLE_US);
    EXPECT_LE(took, UDPTRANS_KEEPALIVE_IDLE_US +
                        (UDPTRANS_KEEPALIVE_PROBES + 1) * UDPTRANS_KEEPALIVE_MIN_INTERVAL_US +
                        100000)
        << "a few round trips past the keep-alive period";
  }
}

// A live peer that is only quiet answers the probes: nothing ends, and the
// answers are not answered again (two probing peers would bounce
// keepalives back and forth without end).
TEST(UdptransKeepAlive, AQuietLivePeerAnswersAndTheSessionStays) {
  Sim sim;
  sim.establish();
  // Only keepalives get through either way: each side hears nothing else.
  for (auto& link : sim.link) link.drop = [](const Bytes& b, uint64_t) { return !is_keepalive(b); };
  int keepalives = 0;
  sim.on_transmit = [&](int64_t, int, const Bytes& b) { keepalives += is_keepalive(b); };
  const int64_t minute = 60LL * 1000000;
  EXPECT_FALSE(
      sim.run([&] { return sim.session(0)->terminate || sim.session(1)->terminate; }, minute));
  EXPECT_EQ(sim.session(0)->state, UDPTRANS_CONNECTED);
  EXPECT_EQ(sim.session(1)->state, UDPTRANS_CONNECTED);
  EXPECT_GT(keepalives, 0);
  // A probe and its answer per side and keep-alive period at most.
  EXPECT_LE(keepalives, 4 * minute / UDPTRANS_KEEPALIVE_IDLE_US + 4);
}

// ---- Whole transfers ----

TEST(UdptransTransfer, TailPacketLostIsResentWithoutAnyNak) {
  Sim sim;
  Bytes data = pattern(20 * 1024, 3);
  uint64_t data_seen = 0;
  sim.link[0].drop = [&](const Bytes& b, uint64_t) { return is_data(b) && ++data_seen == 20; };
  sim.establish();
  Bytes got;
  ASSERT_TRUE(transfer(sim, data, got, 10LL * 1000000));
  EXPECT_EQ(got, data);
  EXPECT_GE(sim.session(0)->stats.packets_resent, 1u);
}

TEST(UdptransTransfer, EndsByteExactOverLossyAndDisorderlyLinks) {
  struct Case {
    const char* shows;
    double loss, reorder, duplicate;
    int burst_every;  // drop 20 datagrams in a row every this many; 0 none
  };
  const Case cases[] = {
      {"1 % loss both ways", 0.01, 0, 0, 0},
      {"5 % loss both ways", 0.05, 0, 0, 0},
      {"bursts of 20 lost", 0, 0, 0, 300},
      {"reordering and duplication", 0.01, 0.1, 0.05, 0},
  };
  for (const Case& c : cases) {
    Sim sim(11);
    faulty_links(sim, c.loss, c.reorder, c.duplicate);
    if (c.burst_every)
      sim.link[0].drop = [every = (uint64_t)c.burst_every](const Bytes&, uint64_t n) {
        return n % every >= every - 20;
      };
    sim.establish();
    {
      // What a user sets for a link known to lose: 10 % tolerated.
      Locked l(sim.session(0));
      sim.session(0)->loss_tolerance = 100;
    }
    Bytes data = pattern(300 * 1024, 5);
    Bytes got;
    EXPECT_TRUE(transfer(sim, data, got, 60LL * 1000000)) << c.shows << ": " << got.size();
    EXPECT_TRUE(got == data) << c.shows;
  }
}

// ---- Receipt and the socket's receive buffer ----

TEST(UdptransReceipt, WhatWaitsAtTheSocketIsTakenInBatchesAndArrivesByteExact) {
  // The receiver off the processor 20 ms of every 50: what arrived meanwhile
  // waits at its socket, and each read takes a batch of it, where one read
  // a datagram costs a system call each on a busy machine. The batch's
  // buffers go round again; a datagram kept by its connection must not.
  struct Case {
    const char* shows;
    double loss, reorder, duplicate;
  };
  const Case cases[] = {
      {"a clean link", 0, 0, 0},
      {"loss, reordering and duplicates", 0.01, 0.1, 0.05},
  };
  for (const Case& c : cases) {
    Sim sim(13);
    faulty_links(sim, c.loss, c.reorder, c.duplicate);
    sim.stalls[1] = {50000, 20000};
    sim.batched_reads[1] = true;
    sim.establish();
    {
      Locked l(sim.session(0));
      sim.session(0)->loss_tolerance = 100;
    }
    Bytes data = pattern(2 << 20, 9);
    Bytes got;
    EXPECT_TRUE(transfer(sim, data, got, 60LL * 1000000)) << c.shows << ": " << got.size();
    EXPECT_TRUE(got == data) << c.shows;
    EXPECT_EQ(sim.largest_read[1], UDPTRANS_RECV_BATCH) << c.shows;
  }
}

// What the kernel counts against a socket's receive buffer for one queued
// datagram of `size` bytes, read from a socket on loopback.
int64_t kernel_charge(size_t size) {
  const int kDatagrams = 16;
  int r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int w = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int64_t charge = -1;
  if (r >= 0 && w >= 0 && bind(r, (sockaddr*)&at, sizeof at) == 0 &&
      getsockname(r, (sockaddr*)&at, &len) == 0) {
    Bytes b(size, 'c');
    for (int i = 0; i < kDatagrams; i++)
      sendto(w, b.data(), b.size(), 0, (sockaddr*)&at, sizeof at);
    pollfd p = {r, POLLIN, 0};
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t info_len = sizeof info;
    if (poll(&p, 1, 5000) == 1 && getsockopt(r, SOL_SOCKET, SO_MEMINFO, info, &info_len) == 0)
      charge = info[SK_MEMINFO_RMEM_ALLOC] / kDatagrams;
  }
  if (r >= 0) close(r);
  if (w >= 0) close(w);
  return charge;
}

// A second at 16 MB/s across 200 ms of round trip: the
// receiver's window grows to most of a second of packets. What its socket was granted, as the
// kernel reports it and as the session's figures say, beside that window.
struct BufferRun {
  bool ran = false;
  int64_t socket_buffer = 0;  // SO_RCVBUF of the receiver's socket
  int64_t window = 0;         // the largest receive window, in packets
  udptrans_stats stats{};
};

BufferRun fast_far_transfer() {
  BufferRun out;
  Sim sim(17);
  for (auto& l : sim.link) {
    l.rate_bytes_per_s = 17000000;
    l.delay_us = 100000;
  }
  udptrans_session* a = sim.add_session(0);
  int32_t ceiling = 16000000;
  if (udptrans_cntrl(a, UDPTRANS_OPT_SET_RATE_CEILING, &ceiling) != 0) return out;
  sim.establish(1464);
  at_the_ceiling(sim);
  keep_sending(sim, 1, 20000);
  udptrans_session* b = sim.session(1);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (a->terminate || getsockopt(b->sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return out;
  out.ran = true;
  out.socket_buffer = granted;
  udptrans_get_session_stats(b, &out.stats);
  out.window = out.stats.largest_receive_window;
  return out;
}

int rmem_max() {
  int limit = 0;
  FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
  if (!f) return -1;
  if (fscanf(f, "%d", &limit) != 1) limit = -1;
  fclose(f);
  return limit;
}

TEST(UdptransReceiveBuffer, HoldsTheWholeReceiveWindowWhereTheSystemAllows) {
  // The peer may have a whole window on the way while the receiving thread
  // is off the processor; a socket that cannot hold it drops the rest, and
  // the peer takes the drops for congestion.
  const int64_t charge = kernel_charge(1464 + UDPTRANS_HEADER_SIZE);
  ASSERT_GT(charge, 0);
  if (geteuid() == 0) {
    BufferRun run = fast_far_transfer();
    ASSERT_TRUE(run.ran);
    EXPECT_GT(run.window, 5000) << "the window grew with the rate";
    EXPECT_GE(run.socket_buffer, run.window * charge)
        << "forced past net.core.rmem_max: " << run.window << " datagrams of " << charge
        << " bytes";
    EXPECT_EQ((int64_t)run.stats.recv_buffer_granted, run.socket_buffer);
    EXPECT_GE((int64_t)run.stats.recv_buffer_needed, run.window * charge);
  }
  // Without the privilege the system's limit holds, and the session's
  // figures say how far short it fell, which the server and the engine log.
  const int limit = rmem_max();
  ASSERT_GT(limit, 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(10);
    BufferRun run = fast_far_transfer();
    if (!run.ran) _exit(11);
    if (run.socket_buffer > 2 * (int64_t)limit) _exit(12);
    if ((int64_t)run.stats.recv_buffer_granted != run.socket_buffer) _exit(13);
    if ((int64_t)run.stats.recv_buffer_needed < run.window * charge) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 could not drop privileges, 11 the transfer failed, 12 granted past the limit, "
         "13 the figures miss the grant, 14 the need is not told";
}

// ---- Both sides through the handshake and path MTU ----

// Endpoint 0 calls endpoint 1, which accepts: transport connect, answer,
// handshake ack, path MTU with endpoint 1 as server (its session made here
// unless the test made it), then a connection from 0 to 1's listening
// connection. False when the session or the connection
// did not come up in time; cids are the calling and the accepted connection.
bool call_and_accept(Sim& sim, int cids[2]) {
  udptrans_session* b = sim.session(1) ? sim.session(1) : sim.add_session(1);
  {
    Locked l(b);
    udptrans_accept_listen(b);
  }
  udptrans_session* a = start_calling(sim);
  bool up = sim.run([&] { return a->state == UDPTRANS_CONNECTED && b->state == UDPTRANS_CONNECTED; },
                    60LL * 1000000);
  if (!up) return false;
  cids[0] = udptrans_create(a);
  if (cids[0] < 0 || udptrans_set_connection_mode(a, cids[0], 1) != 0) return false;
  udptrans_connect(a, cids[0], 0);
  cids[1] = -1;
  bool joined = sim.run(
      [&] {
        if (cids[1] < 0) cids[1] = udptrans_accept(b, 0);
        return cids[1] >= 0 && udptrans_connection_state(a, cids[0]) == UDPTRANS_CONN_CONNECTED;
      },
      10LL * 1000000);
  return joined && udptrans_set_connection_mode(b, cids[1], 1) == 0;
}

TEST(UdptransAcceptingSide, TransfersAfterTheRealHandshakeEndByteExactOverLossyLinks) {
  struct Case {
    const char* shows;
    bool upload;  // towards the accepting side
    double loss_up, loss_down;
    int max_datagram;  // the path's largest datagram both ways
    int drop_every;    // besides, every this many data packets of the transfer are lost; 0 none
  };
  const Case cases[] = {
      {"upload, clean link, path MTU to the largest probe", true, 0, 0, 65535, 0},
      {"upload, 5 % lost towards the accepting side", true, 0.05, 0, 65535, 0},
      {"upload, 2 % both ways and every 40th data packet, 1400-byte path", true, 0.02, 0.02, 1400, 40},
      {"download, 5 % lost from the accepting side", false, 0, 0.05, 65535, 0},
      {"download, 2 % both ways and every 40th data packet, 1400-byte path", false, 0.02, 0.02, 1400, 40},
  };
  for (const Case& c : cases) {
    Sim sim(23);
    for (int i = 0; i < 2; i++) {
      sim.link[i].rate_bytes_per_s = 5000000;
      sim.link[i].delay_us = 20000;
      sim.link[i].loss = i == 0 ? c.loss_up : c.loss_down;
      sim.link[i].max_datagram = (size_t)c.max_datagram;
    }
    int from = c.upload ? 0 : 1;
    uint64_t data_seen = 0;
    if (c.drop_every)
      sim.link[from].drop = [&, every = (uint64_t)c.drop_every](const Bytes& b, uint64_t) {
        return is_data(b) && ++data_seen % every == 0;
      };
    int cids[2];
    ASSERT_TRUE(call_and_accept(sim, cids))
        << c.shows << ": state " << sim.session(0)->state << "/" << sim.session(1)->state;
    udptrans_session* sender = sim.session(from);
    EXPECT_EQ(sim.session(0)->payload, sim.session(1)->payload) << c.shows;
    EXPECT_LE(sim.session(0)->payload + (int)UDPTRANS_HEADER_SIZE, c.max_datagram)
        << c.shows << ": a payload the path carries";
    EXPECT_GT(sim.session(1)->recv_bandwidth, 0) << c.shows << ": the accepting side announces a rate";
    EXPECT_GT(sim.session(1)->link_interval_us, 0) << c.shows << ": the accepting side's path estimate";
    {
      Locked l(sender);
      sender->loss_tolerance = 100;
    }
    Bytes data = pattern(200 * 1024, 9);
    Bytes got;
    Route route{from, cids[from], cids[1 - from]};
    EXPECT_TRUE(transfer(sim, data, got, 60LL * 1000000, route)) << c.shows << ": " << got.size();
    EXPECT_TRUE(got == data) << c.shows;
    if (c.loss_up > 0 || c.loss_down > 0) {
      EXPECT_GE(sender->stats.packets_resent, 1u) << c.shows;
    }
  }
}

TEST(UdptransAcceptingSide, EarlyOpenIsAgreedByBothSidesAndSavesTwoRoundTrips) {
  // 50 ms each way. With early open agreed the caller is connected at the
  // final path MTU probe and sends on its connection without waiting for the
  // answer; a peer of an older build neither sends nor echoes the flag (it
  // is taken out on the way here) and both get the old exchange.
  struct Case {
    const char* shows;
    bool caller_new, acceptor_new;
    bool agreed;
  };
  const Case cases[] = {
      {"both sides new: agreed", true, true, true},
      {"an older accepting side: not echoed, the old exchange", true, false, false},
      {"an older caller: not sent, the old exchange", false, true, false},
  };
  int64_t first_byte[3] = {0, 0, 0};
  for (size_t k = 0; k < 3; k++) {
    const Case& c = cases[k];
    Sim sim(41);
    for (int i = 0; i < 2; i++) {
      sim.link[i].delay_us = 50000;
      bool older = i == 0 ? !c.caller_new : !c.acceptor_new;
      if (older)
        sim.link[i].alter = [](Bytes& b) {
          if (b.size() >= 20 && b[0] == UDPTRANS_TP_CONNECT)
            b[19] &= (uint8_t)~UDPTRANS_CONNECT_FLAG_EARLY_OPEN;
        };
    }
    udptrans_session* b = sim.add_session(1);
    {
      Locked l(b);
      udptrans_accept_listen(b);
    }
    int64_t start = sim.now;
    udptrans_session* a = start_calling(sim);
    int cid = -1, accepted = -1;
    Bytes hello = pattern(3000, 17), got;
    std::vector<uint8_t> buf(65536);
    bool arrived = sim.run(
        [&] {
          if (cid < 0 && a->state == UDPTRANS_CONNECTED) {
            cid = udptrans_create(a);
            udptrans_set_connection_mode(a, cid, 1);
            udptrans_connect(a, cid, 0);
          }
          if (cid >= 0 && udptrans_connection_state(a, cid) == UDPTRANS_CONN_CONNECTED &&
              !hello.empty() &&
              udptrans_send(a, cid, hello.data(), (int)hello.size()) == (int)hello.size())
            hello.clear();
          if (accepted < 0) {
            accepted = udptrans_accept(b, 0);
            if (accepted >= 0) udptrans_set_connection_mode(b, accepted, 1);
          }
          int n = accepted >= 0 ? udptrans_recv(b, accepted, buf.data(), (int)buf.size()) : 0;
          if (n > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
          return got.size() >= 3000;
        },
        20LL * 1000000);
    ASSERT_TRUE(arrived) << c.shows;
    EXPECT_TRUE(got == pattern(3000, 17)) << c.shows;
    EXPECT_EQ(a->early_open, c.agreed ? 1 : 0) << c.shows;
    EXPECT_EQ(b->early_open, c.caller_new ? 1 : 0)
        << c.shows << ": the accepting side saw the flag or not";
    EXPECT_EQ(a->payload, b->payload) << c.shows;
    first_byte[k] = sim.now - start;
  }
  EXPECT_LE(first_byte[0] + 2 * 100000, first_byte[1]) << "two round trips of 100 ms saved";
  EXPECT_EQ(first_byte[1], first_byte[2]) << "the old exchange either way";
}

TEST(UdptransAcceptingSide, PathMtuEndsOnceTheLargestProbeIsBackThoughASmallerEchoWasLost) {
  // The echo of the first 528-byte probe is lost: the largest probe's echo
  // already says all there is, and waiting 200 ms more for the lost one cost
  // every such handshake on a lossy path.
  struct Case {
    const char* shows;
    bool lose_echo;
  };
  int64_t took[2] = {0, 0};
  const Case cases[] = {{"every echo back", false}, {"the first echo lost", true}};
  for (int k = 0; k < 2; k++) {
    Sim sim(43);
    bool lost = false;
    if (cases[k].lose_echo)
      sim.link[0].drop = [&](const Bytes& p, uint64_t) {
        bool echo = p.size() >= 8 && p[0] == UDPTRANS_TP_PMTU && p[1] == UDPTRANS_PMTU_ECHO;
        if (!echo || lost) return false;
        lost = true;
        return true;
      };
    int cids[2];
    int64_t start = sim.now;
    ASSERT_TRUE(call_and_accept(sim, cids)) << cases[k].shows;
    took[k] = sim.now - start;
    EXPECT_EQ(sim.session(1)->payload, 1464) << cases[k].shows;
    if (cases[k].lose_echo) {
      EXPECT_TRUE(lost);
    }
  }
  EXPECT_LT(took[1], took[0] + 50000)
      << "connected " << took[1] << " us after the call, against " << took[0];
}

TEST(UdptransAcceptingSide, SizesItsSocketBuffersWhenAPeerConnects) {
  // The accepting side kept the system's default receive buffer (about
  // 200 KB, a few ms of a fast link), so its socket overflowed whenever its
  // thread was late. A privileged server gets the size past the system's
  // limit; anyone else as much as the limit allows.
  int limit = 0;
  FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%d", &limit), 1);
  fclose(f);
  const int32_t want = limit + 65536;
  Sim sim(5);
  udptrans_session* b = sim.add_session(1);
  set_option(b, UDPTRANS_OPT_SET_RECV_BUFFER, want);
  int cids[2];
  ASSERT_TRUE(call_and_accept(sim, cids));
  int granted = 0;
  socklen_t len = sizeof granted;
  ASSERT_EQ(getsockopt(b->sock, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
  if (geteuid() == 0)
    EXPECT_GE(granted, want) << "forced past net.core.rmem_max " << limit;
  else
    EXPECT_GE(granted, limit) << "as much as net.core.rmem_max allows";
}

TEST(UdptransAcceptingSide, PathEstimateLeavesTheHandshakeRoundTripOut) {
  // The same 5 MB/s path, near and far: the echoes of the probes take a
  // round trip longer on the far one, which the caller's handshake sample
  // accounts for, so both give about the same link speed.
  struct Case {
    const char* shows;
    int64_t one_way_us;
  };
  const Case cases[] = {{"5 ms each way", 5000}, {"100 ms each way", 100000}};
  int32_t estimate[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    Sim sim(31);
    for (auto& l : sim.link) {
      l.rate_bytes_per_s = 5000000;
      l.delay_us = cases[i].one_way_us;
    }
    int cids[2];
    ASSERT_TRUE(call_and_accept(sim, cids)) << cases[i].shows;
    udptrans_session* caller = sim.session(0);
    udptrans_session* acceptor = sim.session(1);
    EXPECT_EQ(acceptor->handshake_rtt_us, caller->handshake_rtt_us) << cases[i].shows;
    EXPECT_GE(acceptor->handshake_rtt_us, 2 * cases[i].one_way_us) << cases[i].shows;
    estimate[i] = acceptor->recv_bandwidth;
    EXPECT_EQ(caller->send_interval_us, acceptor->link_interval_us)
        << cases[i].shows << ": the caller starts at the accepting side's estimate";
  }
  EXPECT_NEAR(estimate[1], estimate[0], estimate[0] * 0.25)
      << "packets/s near " << estimate[0] << ", far " << estimate[1];
}

// ---- The rate a whole transfer keeps ----

namespace rates {

// One transfer as the programs run it: both sides with the transfer
// library's settings (aggressiveness high, nothing else) or a ceiling,
// through the real handshake and path MTU, over a link of `mbit` each way
// with a queue of one bandwidth-delay product.
struct Path {
  double mbit;
  int rtt_ms;
  double loss;
  int32_t ceiling = 0;  // bytes/s, 0 none
};

struct Delivered {
  std::vector<double> mbit;  // file data delivered in each tenth of a second
  // Mean Mbit/s over [from, to) seconds after the connection was up.
  double mean(double from, double to) const {
    double sum = 0;
    int n = 0;
    for (size_t i = (size_t)(from * 10); i < mbit.size() && i < (size_t)(to * 10); i++, n++)
      sum += mbit[i];
    return n ? sum / n : 0;
  }
};

// Sends from endpoint `from` for `seconds`; `during` runs every tenth of a
// second with the time since the connection was up.
Delivered stream(Sim& sim, const Path& p, int from, int seconds,
                 const std::function<void(Sim&, double)>& during = {}) {
  int64_t rate = (int64_t)(p.mbit * 1e6 / 8);
  for (auto& l : sim.link) {
    l.rate_bytes_per_s = rate;
    l.delay_us = p.rtt_ms * 500;
    l.loss = p.loss;
    l.queue_bytes = (size_t)std::max<int64_t>(64000, rate * p.rtt_ms / 1000);
  }
  for (int i = 0; i < 2; i++) {
    udptrans_session* s = sim.add_session(i);
    set_option(s, UDPTRANS_OPT_SET_AGGRESSIVENESS, 2);
    if (p.ceiling) set_option(s, UDPTRANS_OPT_SET_RATE_CEILING, p.ceiling);
  }
  int cids[2];
  Delivered out;
  if (!call_and_accept(sim, cids)) return out;
  udptrans_session* a = sim.session(from);
  udptrans_session* b = sim.session(1 - from);
  Bytes data(16384, 'r');
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0, mark = 0;
  int64_t start = sim.now, next = start + 100000, stop = start + seconds * 1000000LL;
  sim.run(
      [&] {
        while (a->sq_len < 2000 &&
               udptrans_send(a, cids[from], data.data(), (int)data.size()) > 0) {
        }
        for (int n; (n = udptrans_recv(b, cids[1 - from], buf.data(), (int)buf.size())) > 0;)
          got += (uint64_t)n;
        if (sim.now >= next) {
          out.mbit.push_back((double)(got - mark) * 8 / 1e5);
          mark = got;
          next += 100000;
          if (during) during(sim, (double)(sim.now - start) / 1e6);
        }
        return sim.now >= stop;
      },
      seconds * 1000000LL + 1000000);
  return out;
}

}  // namespace rates

TEST(UdptransRateControl, TheProductsSettingsReachThePathsRateAtOnceAndKeepItThroughRandomLoss) {
  // Aggressiveness high and nothing else, as every transfer sends it: the
  // rate started at the path probes' estimate (a tenth of a long path's,
  // less on the accepting side, which sends downloads) and climbed by
  // probes for seconds, and loss at random above 3 % lowered it as if the
  // path were congested, until it crawled. Both ways, within the second
  // after the connection is up and in the second after.
  struct Case {
    const char* shows;
    rates::Path path;
    double first, after;  // shares of the link: [0.2 s, 1 s) and [1 s, 2 s)
  };
  const Case cases[] = {
      {"200 Mbit/s, 25 ms, 2 %", {200, 25, 0.02}, 0.7, 0.8},
      {"50 Mbit/s, 50 ms, 5 %", {50, 50, 0.05}, 0.5, 0.6},
      {"400 Mbit/s, 20 ms, clean", {400, 20, 0}, 0.7, 0.8},
      {"400 Mbit/s, 20 ms, clean, a ceiling no path reaches", {400, 20, 0, 2040000000}, 0.7, 0.8},
  };
  for (const Case& c : cases) {
    for (int from : {0, 1}) {
      Sim sim(47);
      rates::Delivered d = rates::stream(sim, c.path, from, 2);
      const char* way = from == 0 ? "upload" : "download";
      EXPECT_GE(d.mean(0.2, 1), c.first * c.path.mbit) << c.shows << ", " << way;
      EXPECT_GE(d.mean(1, 2), c.after * c.path.mbit) << c.shows << ", " << way;
    }
  }
}

TEST(UdptransRateControl, AQueueThatOverflowsBringsTheRateDownOnALossyPathToo) {
  // Loss at random is no longer congestion, but a queue that grows and
  // overflows still is: at 2 s the link's rate halves (a flow took the
  // other half) and the sender follows it down rather than keep the queue
  // full and lose a third of what it sends.
  for (int from : {0, 1}) {
    Sim sim(53);
    rates::Path path{200, 25, 0.02};
    uint64_t sent_at_3 = 0;
    rates::Delivered d = rates::stream(sim, path, from, 5, [&](Sim& s, double t) {
      if (t >= 2 && s.link[from].rate_bytes_per_s == 25000000)
        s.link[from].rate_bytes_per_s = 12500000;
      if (t >= 3 && sent_at_3 == 0) sent_at_3 = s.session(from)->stats.packets_sent + 1;
    });
    udptrans_session* sender = sim.session(from);
    ASSERT_GT(sent_at_3, 0u);
    double sent_mbit = (double)(sender->stats.packets_sent - sent_at_3) * 1464 * 8 / 1e6 / 2;
    EXPECT_LE(sent_mbit, 1.25 * 100) << (from ? "download" : "upload") << ": sent in the last 2 s";
    EXPECT_GE(d.mean(3, 5), 0.7 * 100) << (from ? "download" : "upload") << ": delivered";
  }
}

TEST(UdptransRateControl, ABurstTooFastToTimeIsTakenAsTheFastestRate) {
  // On loopback the kernel hands over a burst sent at once within one
  // microsecond: it had no span to time, and the receiver's figure stayed
  // the one from before it, the rate of the first few packets (a few hundred
  // a second), from which probes climbed for seconds.
  Sim sim;
  sim.link[0].rate_bytes_per_s = 0;  // no time on the wire
  sim.establish();
  udptrans_session* a = sim.session(0);
  {
    Locked l(sim.session(1));
    sim.session(1)->recv_bandwidth = 657;
  }
  Bytes data(64 * 1024, 'f');
  ASSERT_EQ(udptrans_send(a, 0, data.data(), (int)data.size()), (int)data.size());
  {
    Locked l(a);
    udptrans_update_rate_limits(a);
    udptrans_sr_start_interval(a);
    ASSERT_TRUE(a->sr[a->sr_cur].flags & UDPTRANS_SR_MEASURE);
    // A thread woken some time after the burst's time sends all of it in
    // one step, as a real one does.
    a->next_send_us = sim.now - UDPTRANS_CATCH_UP_US;
  }
  send_until_measured(sim, a);
  EXPECT_EQ(a->rate_unconfirmed, 0);
  EXPECT_LE(a->send_interval_us, 2) << "a packet every microsecond or two, not 657 a second";
}

TEST(UdptransRateControl, ABurstThatLostAFewPacketsStillMeasuresThePath) {
  // A lossy path loses some of most bursts (one of 32 or more at 5 % most
  // times): each loss halved the burst and measured again, down to a burst
  // of 4 and a start at 10 packets a second. The receiver times the packets
  // that came, and the last one's re-send, a round trip late, is no part of
  // the burst's run.
  struct Case {
    const char* shows;
    int lose;  // the burst's packet lost the first time it goes (0 the first)
  };
  const Case cases[] = {{"one of its middle lost", 10}, {"its last packet lost", 31}};
  for (const Case& c : cases) {
    Sim sim(59);
    udptrans_session* a = measuring_below_the_link(sim);
    int bursts = 0, in_burst = 0;
    bool lost = false;
    sim.link[0].drop = [&](const Bytes& b, uint64_t) {
      if (!is_data(b) || b[5] == 0 || lost) return false;
      if (b[5] == 1) {
        bursts++;
        in_burst = 0;
      }
      if (in_burst++ != c.lose) return false;
      lost = true;
      return true;
    };
    send_until_measured(sim, a);
    ASSERT_TRUE(lost) << c.shows;
    EXPECT_EQ(bursts, 1) << c.shows << ": measured once";
    EXPECT_LE(a->send_interval_us, a->min_send_interval_us * 11 / 10)
        << c.shows << ": at the path's rate";
  }
}

}  // namespace
