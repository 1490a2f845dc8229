// Reliable UDP sessions against a scripted peer on 127.0.0.1: the handshake,
// connections carrying data both ways, clean shutdown, and a peer that
// refuses, resets, redirects, stays silent or is impersonated.
#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <future>
#include <utility>
#include <string>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/transport/udptrans.h"
#include "tests/engine/transport/udptrans_peer.h"
#include "tests/engine/transport/udptrans_trace_lines.h"
#include "tests/support/wait.h"

namespace {

using namespace udptrans_test;
using brevanto::test::wait_until;

// Close to the wrap, so the peer's packets cross from 2^30 - 1 to 0.
const uint32_t kPeerInitialSq = 0x3FFFFFFE;
// Differs from the session's own connection 0, so a packet with source and target mixed up shows
// in the checks.
const int kPeerCid = 7;

// Port 0 lets the kernel choose a free port, so sessions do not collide. The peer learns the port
// from the sender of the connect.
int bound_udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof a);
  return fd;
}

// One row of an interface error table: a call that must fail with error.
struct ErrorCase {
  const char* shows;
  // May capture the test's locals by reference, since expect_errors runs it before it returns.
  std::function<int()> call;
  int error;  // 0: any error
};

// Runs the rows in order on whatever session their calls capture, so a row that changed the
// session would be felt by the rows after it.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    // Cleared so that an errno left by an earlier row cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.shows;
    if (c.error) {
      EXPECT_EQ(errno, c.error) << c.shows;
    }
  }
}

// Gives each test an idle session with a table of two connections. Session calls that block until
// the peer answers run on a second thread through std::async, while the test's own thread plays
// the peer step by step. A test that needs a connected session calls accept, then open_connection,
// in that order, because a connection cannot be created before the session is connected.
class UdptransSession : public testing::Test {
 protected:
  void SetUp() override {
    session_ = udptrans_session_create(bound_udp_socket(), 2, nullptr, nullptr, 1);
    ASSERT_NE(session_, nullptr);
  }
  // Ends whichever session the pointer holds by then; a test that replaces session_ has to end the
  // former one itself.
  void TearDown() override { udptrans_term(session_); }

  int option(int number) {
    int32_t v = 0;
    EXPECT_EQ(udptrans_cntrl(session_, number, &v), 0);
    return v;
  }
  // A failed ASSERT leaves just this helper, and the test goes on with the option unchanged.
  void set_option(int number, int32_t v) { ASSERT_EQ(udptrans_cntrl(session_, number, &v), 0); }

  // Connects on another thread; the result is 0 or the errno.
  std::future<int> connect_async(uint16_t port, int timeout_ms = 20000) {
    // The async policy forces a real thread. A deferred call would not start before get(), and the
    // peer would wait in vain for the connect. The future's destructor also waits for the call, so
    // a test that returns early still joins it before TearDown ends the session.
    return std::async(std::launch::async, [this, port, timeout_ms] {
      // errno belongs to the thread, so it is read here and handed over as the result.
      return udptrans_session_connect(session_, port, "127.0.0.1", nullptr, timeout_ms) == 0 ? 0
                                                                                            : errno;
    });
  }

  // Plays the accepting side of the handshake up to the connected session.
  // `flags`: more flags of the answer (0x0010: the peer agrees to prove its
  // resets and shutdowns).
  ConnectSeen accept(RawPeer& peer, int version, uint32_t win_size = 1000, uint32_t flags = 0) {
    // The connect blocks until the last step below, so its result is collected at the very end.
    std::future<int> connected = connect_async(peer.port());
    Bytes c = peer.expect(0x80);
    // The connect has its full length whatever version the peer is about to answer with.
    EXPECT_EQ(c.size(), 344u);
    ConnectSeen seen = parse_connect(c);
    peer.send_to_last(connect_answer(seen, version, kPeerInitialSq, win_size,
                                     (version >= 6 ? 0x0003 : 0x0001) | flags));
    Bytes handshake_ack = peer.expect(0x81);
    // The plain form, without the connect behind it, as the answer's flags did not ask for that.
    EXPECT_EQ(handshake_ack.size(), 20u);
    EXPECT_EQ(get16(handshake_ack, 2), 0u);
    EXPECT_EQ(get32(handshake_ack, 4), kPeerInitialSq);
    // For a version 5 peer this completes the handshake; from version 6 on, the payload size is
    // settled next.
    peer.send_to_last(ack2(0, kPeerInitialSq));
    if (version >= 6) {
      // An 8-byte header and 1400 bytes of payload make a datagram of 1408, the size the session
      // then reports and sends at most.
      Bytes probe(8 + 1400, 0);
      probe[0] = 0x88;
      probe[1] = 4;  // final: the chosen payload
      put16(probe, 2, 1);
      put16(probe, 4, 1400);
      peer.send_to_last(probe);
      Bytes echo = peer.expect(0x88);
      // The echo must be as long as the probe, which shows that the whole size got through.
      EXPECT_EQ(echo.size(), 1408u);
      EXPECT_EQ(echo[1], 6);
      peer.send_to_last(ack(1, kPeerInitialSq - 1, win_size));
    }
    // Waits for the connecting thread, so that the caller gets a session whose state no longer
    // changes under it.
    EXPECT_EQ(connected.get(), 0);
    return seen;
  }

  // Opens connection 0 to the peer's connection kPeerCid.
  void open_connection(RawPeer& peer, const ConnectSeen& seen) {
    // The first connection created gets slot 0, the id that the packets below carry.
    ASSERT_EQ(udptrans_create(session_), 0);
    // udptrans_connect waits for the peer's own connect packet, which this thread sends further
    // down.
    std::future<int> opened = std::async(std::launch::async, [this] {
      return udptrans_connect(session_, 0, kPeerCid) == 0 ? 0 : errno;
    });
    Bytes c = peer.expect_session(0);
    ASSERT_EQ(c.size(), 8u);
    // The connect takes the session's first sequence number, so its first data packet carries
    // initial_sq + 1.
    EXPECT_EQ(get32(c, 0), seen.initial_sq);
    EXPECT_EQ(c[6], 0);
    EXPECT_EQ(c[7], kPeerCid);
    // The peer's connect likewise uses up kPeerInitialSq, 0x3FFFFFFE. Its next packets must be
    // numbered 0x3FFFFFFF, then 0, then 1; tests that send more from the peer count on from there.
    peer.send_to_last(session_packet(kPeerInitialSq, 0, kPeerCid, 0));
    EXPECT_EQ(opened.get(), 0);
  }

  // Yields an empty string for an end of data and for an error alike, so callers gather pieces
  // until they have the length they expect.
  std::string read_some(int cid) {
    char buf[4096];
    int n = udptrans_recv(session_, cid, buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
  }

  udptrans_session* session_ = nullptr;
};

TEST_F(UdptransSession, ConnectsCarriesDataBothWaysAndShutsDownCleanly) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 5);
  // The session offers version 7 and settles for the 5 that the peer answers with.
  EXPECT_EQ(seen.version, 7);
  EXPECT_EQ(seen.tgt_port, peer.port());
  EXPECT_EQ(seen.tag.size(), 32u) << "a random tag the answer must echo";
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_CONNECTED);
  open_connection(peer, seen);

  ASSERT_EQ(udptrans_send(session_, 0, "hello", 5), 5);
  Bytes data = peer.expect_session(1);
  // Sequence numbers have 30 bits. Should the session have started at 0x3FFFFFFF, adding 1 gives
  // 0x40000000, which the mask turns into 0.
  EXPECT_EQ(get32(data, 0), (seen.initial_sq + 1) & 0x3FFFFFFF);
  EXPECT_EQ(std::string(data.begin() + 8, data.end()), "hello");

  // The peer's sequence numbers cross the wrap: 0x3FFFFFFF, then 0.
  peer.send_to_last(session_packet(0x3FFFFFFF, 1, kPeerCid, 0, "wor"));
  // Continues the same text under number 0. Were the wrap mishandled, this packet would look far
  // older than the one before it.
  peer.send_to_last(session_packet(0, 1, kPeerCid, 0, "ld"));
  std::string got;
  // The first read may return just "wor", so the pieces are joined until five bytes are there.
  ASSERT_TRUE(wait_until([&] {
    got += read_some(0);
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "world");

  // Destroying the connection tells the peer with a session packet of type 2 that is all header.
  ASSERT_EQ(udptrans_destroy(session_, 0), 0);
  Bytes shutdown = peer.expect_session(2);
  EXPECT_EQ(shutdown.size(), 8u);
  // The session shuts down only once everything it sent is acknowledged.
  peer.send_to_last(ack(1, get32(shutdown, 0), 128));
  // Disconnecting waits for the peer's own shutdown, which this thread sends below, so the call
  // needs its own thread.
  std::future<int> closed = std::async(std::launch::async, [this] {
    return udptrans_session_disconnect(session_, -1) == 0 ? 0 : errno;
  });
  ASSERT_EQ(peer.expect(0x85).size(), 1u);
  peer.send_to_last(Bytes{0x85});
  EXPECT_EQ(closed.get(), 0);
  // A session that was connected ends here and not in the idle state, to which a failed connect
  // returns.
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_TERMINATING);
}

TEST_F(UdptransSession, PathMtuDeterminationSetsThePeersPayload) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 7);
  EXPECT_EQ(seen.flags & 0x0002, 0x0002u) << "path MTU discovery is offered";
  // The 1400 bytes that accept's probe settled, plus the 8-byte header.
  EXPECT_EQ(option(UDPTRANS_OPT_GET_DATAGRAM_SIZE), 1408);
  open_connection(peer, seen);
  std::string big(3000, 'z');
  // Takes three packets, with 1400, 1400 and 200 bytes of data. The call accepts all 3000 at once,
  // before the peer has acknowledged any.
  ASSERT_EQ(udptrans_send(session_, 0, big.data(), (int)big.size()), 3000);
  EXPECT_EQ(peer.expect_session(1).size(), 1408u);
}

TEST_F(UdptransSession, SmallWritesShareOnePacketWhileItWaits) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 5, 2);  // room for two unacknowledged packets
  open_connection(peer, seen);
  // The connection's connect packet is still unacknowledged, so this one is the second of the two
  // that the window allows.
  ASSERT_EQ(udptrans_send(session_, 0, "a", 1), 1);
  EXPECT_EQ(peer.expect_session(1).size(), 9u);
  // The window is full now: these wait in the queue and coalesce.
  ASSERT_EQ(udptrans_send(session_, 0, "0123456789", 10), 10);
  // Queued behind the ten bytes above. Once the ack for "a" opens the window, both writes leave as
  // one packet of 8 + 30 = 38 bytes.
  ASSERT_EQ(udptrans_send(session_, 0, "abcdefghijklmnopqrst", 20), 20);
  peer.send_to_last(ack(1, (seen.initial_sq + 1) & 0x3FFFFFFF, 2));
  // Skips the first packet's resends, should the ack be slow.
  Bytes data = peer.expect_matching(
      [&](const Bytes& b) { return b[0] < 0x80 && b.size() > 9 && b[4] == 1; }, std::chrono::seconds(20));
  // The joined text must keep the order of the writes, with nothing between them.
  EXPECT_EQ(std::string(data.begin() + 8, data.end()), "0123456789abcdefghijklmnopqrst");
}

TEST_F(UdptransSession, ConnectFailsWithConnectionRefusedWhenThePeerResets) {
  RawPeer peer;
  std::future<int> connected = connect_async(peer.port());
  ASSERT_FALSE(peer.expect(0x80).empty());
  peer.send_to_last(Bytes{0x86});
  EXPECT_EQ(connected.get(), ECONNREFUSED);
  // A refused connect leaves the session reusable; the redirect test connects again after such a
  // refusal.
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_IDLE);
}

TEST_F(UdptransSession, ConnectGivesUpAfterItsAttemptsToASilentPeer) {
  RawPeer peer;
  // Three attempts at short intervals, so the failure comes from the schedule and not from the
  // 20-second limit of the connect.
  ASSERT_EQ(udptrans_set_connect_schedule(session_, 20, 3), 0);
  // By the time get() returns, all attempts are over and their datagrams wait in the peer's
  // socket, which is why a bound of 0 is enough below.
  EXPECT_EQ(connect_async(peer.port()).get(), ETIMEDOUT);
  for (uint32_t attempt = 0; attempt < 3; attempt++) {
    Bytes c = peer.expect(0x80, std::chrono::milliseconds(0));
    ASSERT_FALSE(c.empty());
    // Attempts are numbered from 0, so the peer can tell a repetition from the first connect.
    EXPECT_EQ(parse_connect(c).cnct_sq, attempt);
  }
  Bytes more = peer.receive(std::chrono::milliseconds(0));
  EXPECT_TRUE(more.empty()) << "no fourth attempt: " << (more.empty() ? 0 : (int)more[0]);
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_IDLE);
}

TEST_F(UdptransSession, AbortedConnectEndsWithTimedOut) {
  RawPeer peer;
  std::future<int> connected = connect_async(peer.port());
  // Seeing the connect first makes sure that the abort meets an attempt under way and not a
  // session that is still idle.
  ASSERT_FALSE(peer.expect(0x80).empty());
  udptrans_session_abort_connect(session_);
  // An abort reports the same error as a peer that stays silent.
  EXPECT_EQ(connected.get(), ETIMEDOUT);
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_IDLE);
}

// An accept aborted from another thread before it began (the thread that
// would accept is not there yet) ends at once, and so does every later one:
// the abort is not lost while the session is idle.
TEST_F(UdptransSession, AcceptsAbortedBeforeTheyBeginEndAtOnce) {
  RawPeer peer;
  // Declared outside the block because the captured bytes are used after the session that sent
  // them is gone.
  Bytes connect;
  {
    // A real connect, caught by a peer that never answers it.
    udptrans_session* caller = udptrans_session_create(bound_udp_socket(), 2, nullptr, nullptr, 1);
    ASSERT_NE(caller, nullptr);
    std::future<int> connected = std::async(std::launch::async, [&] {
      return udptrans_session_connect(caller, peer.port(), "127.0.0.1", nullptr, 20000);
    });
    connect = peer.expect(0x80);
    udptrans_session_abort_connect(caller);
    // Joins the connecting thread before the session under it is ended. The result does not matter
    // here, as the connect served just to obtain its bytes.
    connected.get();
    udptrans_term(caller);
  }
  ASSERT_FALSE(connect.empty());
  // Names the peer's socket as the place the connect came from, so an answer sent by mistake would
  // land where the last check looks.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(peer.port());

  // Comes before either accept is called, so nobody is waiting that it could wake; the session has
  // to remember it.
  udptrans_session_abort_accept(session_);
  // Bounds shorter than the test's: an accept that missed the abort times out.
  errno = 0;
  EXPECT_EQ(udptrans_session_accept(session_, connect.data(), connect.size(),
                                    reinterpret_cast<sockaddr*>(&from), sizeof from, 3000),
            -1);
  EXPECT_EQ(errno, ECONNABORTED);
  errno = 0;
  EXPECT_EQ(udptrans_accept(session_, 3000), -1);
  EXPECT_EQ(errno, ECONNABORTED);
  EXPECT_TRUE(peer.receive(std::chrono::milliseconds(0)).empty()) << "the peer got an answer";
}

TEST(UdptransTracing, AnAbortDumpsTheRingThroughTheTraceFunction) {
  TraceLines trace;
  // The trace object is passed by address and declared first, so it outlives the session that
  // writes to it.
  udptrans_session* s = udptrans_session_create(bound_udp_socket(), 1, TraceLines::collect, &trace, 1);
  ASSERT_NE(s, nullptr);
  int32_t mask = 0x0040;  // states
  ASSERT_EQ(udptrans_cntrl(s, UDPTRANS_OPT_SET_TRACE_MASK, &mask), 0);
  RawPeer peer;
  // A single short attempt; with nobody answering, the connect can run on this thread and still
  // end soon.
  ASSERT_EQ(udptrans_set_connect_schedule(s, 20, 1), 0);
  EXPECT_EQ(udptrans_session_connect(s, peer.port(), "127.0.0.1", nullptr, 20000), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Read before the session is ended, so the lines found come from the failed connect and not from
  // the clean-up.
  std::string all = trace.joined();
  EXPECT_NE(all.find("The session state is now connecting\n"), std::string::npos) << all;
  EXPECT_NE(all.find("The session state is now terminating\n"), std::string::npos) << all;
  EXPECT_NE(all.find("UDP transport aborted: "), std::string::npos) << all;
  udptrans_term(s);
}

TEST_F(UdptransSession, RedirectMovesTheConnectToAnotherPortOnlyWhenAccepted) {
  // Both peers are bound from the start, so a connect that strays to the wrong port is queued
  // there and does not vanish.
  RawPeer first, second;
  Bytes redirect(8, 0);
  redirect[0] = 0x87;
  // The redirect names the port to go to at offset 4 and the one it comes from at offset 6.
  put16(redirect, 2, 0);
  put16(redirect, 4, second.port());
  put16(redirect, 6, first.port());

  // Not accepted: the redirect is dropped and the connect goes on to the first port.
  ASSERT_EQ(udptrans_set_connect_schedule(session_, 50, 3), 0);
  // With repetitions 50 ms apart, the second attempt soon shows where the session sends after the
  // redirect.
  std::future<int> refused = connect_async(first.port());
  ASSERT_FALSE(first.expect(0x80).empty());
  first.send_to_last(redirect);
  Bytes again = first.expect(0x80);
  ASSERT_FALSE(again.empty());
  // Attempt 1 reaching the first port shows that the redirect changed neither the target nor the
  // count.
  EXPECT_EQ(parse_connect(again).cnct_sq, 1u);
  // Ends the first half early and puts the session back to idle, so that it can connect again
  // below.
  first.send_to_last(Bytes{0x86});
  EXPECT_EQ(refused.get(), ECONNREFUSED);

  set_option(UDPTRANS_OPT_SET_ACCEPT_REDIRECT, 1);
  std::future<int> connected = connect_async(first.port());
  Bytes c = first.expect(0x80);
  ASSERT_FALSE(c.empty());
  // The session announces in its connect that it follows redirects.
  EXPECT_EQ(parse_connect(c).flags & 0x0004, 0x0004u);
  first.send_to_last(redirect);
  Bytes moved = second.expect(0x80);
  ASSERT_FALSE(moved.empty());
  ConnectSeen seen = parse_connect(moved);
  // The connect is written anew for its new target and not merely sent to another port.
  EXPECT_EQ(seen.tgt_port, second.port());
  // Built from the moved connect, so that the ports in the answer match the second peer.
  second.send_to_last(connect_answer(seen, 5, kPeerInitialSq, 100));
  ASSERT_FALSE(second.expect(0x81).empty());
  second.send_to_last(ack2(0, kPeerInitialSq));
  EXPECT_EQ(connected.get(), 0);
}

TEST_F(UdptransSession, AnswersAndResetsFromAnotherPortAreIgnored) {
  RawPeer peer, spoofer;
  std::future<int> connected = connect_async(peer.port());
  Bytes c = peer.expect(0x80);
  ASSERT_FALSE(c.empty());
  ConnectSeen seen = parse_connect(c);
  // The spoofer has received nothing that it could answer, so it needs the session's port from the
  // connect the real peer saw.
  uint16_t session_port = (uint16_t)seen.src_port;
  // Even knowing the tag, another port neither answers nor refuses.
  spoofer.send_to_port(connect_answer(seen, 5, 12345, 100), session_port);
  // Sent ahead of the real answer: a session that believed it would fail with a refusal, and one
  // that took the spoofed answer would acknowledge 12345.
  spoofer.send_to_port(Bytes{0x86}, session_port);
  peer.send_to_last(connect_answer(seen, 5, kPeerInitialSq, 1000));
  Bytes handshake_ack = peer.expect(0x81);
  ASSERT_FALSE(handshake_ack.empty());
  EXPECT_EQ(get32(handshake_ack, 4), kPeerInitialSq) << "the spoofed answer was not applied";
  peer.send_to_last(ack2(0, kPeerInitialSq));
  // A connected session shows that both spoofed packets were dropped without spoiling the
  // handshake.
  ASSERT_EQ(connected.get(), 0);

  open_connection(peer, seen);
  // The same again after the handshake, where a reset from the real peer would end the session.
  spoofer.send_to_port(Bytes{0x86}, session_port);
  spoofer.send_to_port(Bytes{0x85}, session_port);
  // Data that still reaches the peer shows that neither packet ended the session.
  ASSERT_EQ(udptrans_send(session_, 0, "still here", 10), 10);
  Bytes data = peer.expect_session(1);
  EXPECT_EQ(std::string(data.begin() + 8, data.end()), "still here");
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_CONNECTED);
}

// An accepting side that kept nothing of our connect asks for it back: every
// handshake ack then carries it as it was sent. Without the ask (an older
// server) the handshake acks are the plain 20 bytes (accept() holds that).
TEST_F(UdptransSession, HandshakeAcksBringTheConnectBackWhenTheAnswerAsksForIt) {
  RawPeer peer;
  std::future<int> connected = connect_async(peer.port());
  Bytes c = peer.expect(0x80);
  ASSERT_EQ(c.size(), 344u);
  // The request in the answer below is the same flag, so both sides have to set it.
  EXPECT_EQ(get16(c, 18) & 0x0020, 0x0020u) << "the connect offers to bring itself back";
  ConnectSeen seen = parse_connect(c);
  peer.send_to_last(connect_answer(seen, 5, kPeerInitialSq, 1000, 0x0001 | 0x0020));
  // The ack2 is held back until after the loop, which makes the session repeat its handshake ack.
  for (int ack = 1; ack <= 2; ++ack) {  // the first and a repetition
    Bytes handshake_ack = peer.expect(0x81);
    // The usual 20 bytes with the 344 of the connect behind them, 364 in all.
    ASSERT_EQ(handshake_ack.size(), 20u + 344u) << "handshake ack " << ack;
    EXPECT_EQ(get32(handshake_ack, 4), kPeerInitialSq);
    // Compared byte by byte, so a connect built anew with a different field would fail.
    EXPECT_EQ(Bytes(handshake_ack.begin() + 20, handshake_ack.end()), c)
        << "handshake ack " << ack << " carries the connect as sent";
  }
  peer.send_to_last(ack2(0, kPeerInitialSq));
  EXPECT_EQ(connected.get(), 0);
}

TEST_F(UdptransSession, AnswerWithoutOurTagIsIgnored) {
  RawPeer peer;
  ASSERT_EQ(udptrans_set_connect_schedule(session_, 50, 2), 0);
  std::future<int> connected = connect_async(peer.port());
  Bytes c = peer.expect(0x80);
  ASSERT_FALSE(c.empty());
  ConnectSeen seen = parse_connect(c);
  // The rest of the answer is right, so the tag alone decides. The answer must be of version 7, as
  // connect_answer leaves no room for a tag below that.
  seen.tag = "guessed";
  peer.send_to_last(connect_answer(seen, 7, kPeerInitialSq, 100));
  // The ignored answer does not end the connect, which runs through its two attempts as if the
  // peer were silent.
  EXPECT_EQ(connected.get(), ETIMEDOUT);
}

TEST_F(UdptransSession, PeerResetWhileConnectedFailsReaders) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 5);
  open_connection(peer, seen);
  // The reset may come before or after this read begins to wait; the outcome has to be the same
  // either way.
  std::future<int> read = std::async(std::launch::async, [this] {
    char buf[16];
    return udptrans_recv(session_, 0, buf, sizeof buf) < 0 ? errno : 0;
  });
  peer.send_to_last(Bytes{0x86});
  // An error and not an end of data, so a reader can tell a broken session from a finished one.
  EXPECT_EQ(read.get(), ECONNRESET);
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_TERMINATING);
}

// A shutdown or reset of 9 bytes: its type, then the value it carries.
Bytes proven(uint8_t type, uint32_t first, uint32_t second) {
  Bytes b(9, 0);
  b[0] = type;
  // The receiver's initial sequence comes first, at bytes 1 to 4, then the sender's at 5 to 8. A
  // packet from the peer thus holds (own, kPeerInitialSq), and one from the session the reverse.
  put32(b, 1, first);
  put32(b, 5, second);
  return b;
}

// Once the peer's answer agrees to it (flag 0x0010), a transport reset or
// shutdown ends the session only when it proves it belongs there: it carries
// the receiver's and the sender's initial sequence, which only the two ends
// of the handshake know, or (a reset) echoes the challenge the session sent
// for a reset that did not prove itself. A host off the path that sweeps
// ports with one-byte resets "from" the peer's address ends nothing.
TEST_F(UdptransSession, WithResetProofAgreedOnlyAProvenResetOrShutdownEndsTheSession) {
  // What the packet does to the session: nothing, a failure of its readers, or an orderly end of
  // data.
  enum class Ends { no, reset, shutdown };
  struct Case {
    const char* shows;
    // What the peer sends, given the session's initial sequence.
    std::function<Bytes(uint32_t own)> sent;
    bool challenged;  // the session asks for a proof
    Ends ends;
  } cases[] = {
      {"a bare reset is challenged, not honoured", [](uint32_t) { return Bytes{0x86}; }, true,
       Ends::no},
      {"a bare shutdown is ignored", [](uint32_t) { return Bytes{0x85}; }, false, Ends::no},
      {"a reset with the sequences swapped is challenged",
       [](uint32_t own) { return proven(0x86, kPeerInitialSq, own); }, true, Ends::no},
      {"a shutdown with a guessed proof is ignored",
       [](uint32_t own) { return proven(0x85, own + 1, kPeerInitialSq); }, false, Ends::no},
      {"a reset of the wrong length is challenged",
       [](uint32_t own) {
         // The proof itself is right; the packet is wrong just by its length, 10 bytes in place of
         // 9.
         Bytes b = proven(0x86, own, kPeerInitialSq);
         b.push_back(0);
         return b;
       },
       true, Ends::no},
      {"a reset with the proof ends the session",
       [](uint32_t own) { return proven(0x86, own, kPeerInitialSq); }, false, Ends::reset},
      {"a shutdown with the proof ends reading",
       [](uint32_t own) { return proven(0x85, own, kPeerInitialSq); }, false, Ends::shutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // A case may end its session, so each begins with a fresh one. TearDown ends the last.
    udptrans_term(session_);
    session_ = udptrans_session_create(bound_udp_socket(), 4, nullptr, nullptr, 1);
    ASSERT_NE(session_, nullptr);
    RawPeer peer;
    // Version 7 with the extra flag 0x0010, the peer's agreement without which bare resets would
    // still count.
    ConnectSeen seen = accept(peer, 7, 1000, 0x0010);
    EXPECT_EQ(seen.flags & 0x0010, 0x0010u) << "the connect offers the proof";
    open_connection(peer, seen);
    // One read is left waiting for the whole case, and its result tells the three outcomes apart:
    // 4 for the four bytes of "here", ECONNRESET after a reset, 0 after a shutdown.
    std::future<int> read = std::async(std::launch::async, [this] {
      char buf[16];
      int n = udptrans_recv(session_, 0, buf, sizeof buf);
      return n < 0 ? errno : n;
    });
    peer.send_to_last(c.sent(seen.initial_sq));
    if (c.challenged) {
      // The challenge is taken off the socket here, so the check for stray challenges below does
      // not meet it.
      EXPECT_EQ(peer.expect(0x89).size(), 9u);
    }
    switch (c.ends) {
      case Ends::no: {
        // Still carrying data both ways, and no challenge on the way unless asked for.
        ASSERT_EQ(udptrans_send(session_, 0, "still", 5), 5);
        // Matches a challenge as well as data, so an unwanted one is not skipped. It would have 9
        // bytes, while "still" makes 8 + 5 = 13.
        Bytes next = peer.expect_matching(
            [](const Bytes& b) { return b[0] == 0x89 || (b[0] < 0x80 && b[4] == 1); },
            std::chrono::seconds(20));
        EXPECT_EQ(next.size(), 13u) << "the data, not a challenge";
        // The peer's first data packet, number 0x3FFFFFFF; it also releases the waiting read.
        peer.send_to_last(session_packet(kPeerInitialSq + 1, 1, kPeerCid, 0, "here"));
        EXPECT_EQ(read.get(), 4);
        EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_CONNECTED);
        break;
      }
      case Ends::reset:
        EXPECT_EQ(read.get(), ECONNRESET);
        EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_TERMINATING);
        break;
      case Ends::shutdown: {
        // Answered with the session's own proof.
        Bytes answer = peer.expect(0x85);
        // The session is the sender now, so the peer's initial sequence comes first.
        EXPECT_EQ(answer, proven(0x85, kPeerInitialSq, seen.initial_sq));
        EXPECT_EQ(read.get(), 0);
        // The peer has closed but the session has not yet been disconnected from this side, so it
        // waits in this state and does not terminate.
        EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_CLOSE_WAIT);
        break;
      }
    }
  }
}

// A server that restarted has no session to prove a reset with: its listener
// echoes the challenge, which a host off the path never sees, and the echo
// ends the session at once. A reset of another value does not.
TEST_F(UdptransSession, AResetEchoingTheChallengeEndsTheSession) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 7, 1000, 0x0010);
  open_connection(peer, seen);
  // Without a proof it ends nothing, but it draws out the challenge that the rest of the test
  // needs.
  peer.send_to_last(Bytes{0x86});
  Bytes challenge = peer.expect(0x89);
  ASSERT_EQ(challenge.size(), 9u);
  Bytes wrong = challenge;
  // A reset is made from the challenge by changing the type byte and keeping the eight bytes of
  // its value.
  wrong[0] = 0x86;
  // Flips a single bit in the last byte, the smallest difference from the right value.
  wrong[8] ^= 1;
  peer.send_to_last(wrong);
  Bytes echo = challenge;
  echo[0] = 0x86;
  peer.send_to_last(echo);
  // No call is blocked on this session, so its state is polled until the echo has been handled.
  ASSERT_TRUE(wait_until([&] { return udptrans_session_state(session_) == UDPTRANS_TERMINATING; }));
  EXPECT_EQ(udptrans_session_error(session_), ECONNRESET);
}

// The session's own disconnect proves its shutdowns when agreed, and sends
// them bare to a peer that did not agree (an older one).
TEST_F(UdptransSession, ShutdownsCarryTheProofOnlyWhenThePeerAgreed) {
  for (uint32_t flags : {0x0000u, 0x0010u}) {
    SCOPED_TRACE(flags);
    // Whether proofs are used is settled in the handshake, so each round needs a new session.
    udptrans_term(session_);
    session_ = udptrans_session_create(bound_udp_socket(), 4, nullptr, nullptr, 1);
    ASSERT_NE(session_, nullptr);
    RawPeer peer;
    ConnectSeen seen = accept(peer, 7, 1000, flags);
    std::future<int> closed = std::async(std::launch::async, [this] {
      return udptrans_session_disconnect(session_, 2000) == 0 ? 0 : errno;
    });
    Bytes shutdown = peer.expect(0x85);
    EXPECT_EQ(shutdown, flags ? proven(0x85, kPeerInitialSq, seen.initial_sq) : Bytes{0x85});
    // The peer's reply puts the session's sequence first, the mirror image of what it received; in
    // the other round a single byte does.
    peer.send_to_last(flags ? proven(0x85, seen.initial_sq, kPeerInitialSq) : Bytes{0x85});
    EXPECT_EQ(closed.get(), 0);
  }
}

TEST_F(UdptransSession, PeerShutdownIsAnsweredAndEndsReading) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 5);
  open_connection(peer, seen);
  // A reader waiting in select learns of the end, as one in a blocking read does.
  int abort_flag = 0;
  // The mask lives on the waiting thread, so it is returned together with the result code.
  std::future<std::pair<int, uint32_t>> waiting = std::async(std::launch::async, [&] {
    // Bit 0 stands for connection 0.
    uint32_t read_mask = 1;
    int rc = udptrans_select(session_, &read_mask, nullptr, 20000, &abort_flag);
    return std::make_pair(rc, read_mask);
  });
  peer.send_to_last(Bytes{0x85});
  // One byte without a proof, because this peer did not agree to proofs in its answer.
  EXPECT_EQ(peer.expect(0x85).size(), 1u);
  ASSERT_TRUE(wait_until([&] { return udptrans_session_state(session_) == UDPTRANS_CLOSE_WAIT; }));
  EXPECT_EQ(waiting.get(), std::make_pair(0, 1u)) << "the connection reads as ended";
  char buf[8];
  // The end of data stays readable: the read returns 0 at once, and would again report the end
  // that the select announced.
  EXPECT_EQ(udptrans_recv(session_, 0, buf, sizeof buf), 0);
  // Succeeds although the peer sends nothing more, since its shutdown has already arrived.
  EXPECT_EQ(udptrans_session_disconnect(session_, 0), 0);
  EXPECT_EQ(udptrans_session_state(session_), UDPTRANS_TERMINATING);
}

TEST_F(UdptransSession, ConnectWithoutWaitingCompletesInTheBackground) {
  RawPeer peer;
  // A time limit of 0 starts the handshake and returns; the outcome shows later in the session's
  // state.
  ASSERT_EQ(udptrans_session_connect(session_, peer.port(), "127.0.0.1", nullptr, 0), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  // A connect under way already occupies the session, so a second one is turned down without
  // disturbing the first.
  EXPECT_EQ(udptrans_session_connect(session_, peer.port(), "127.0.0.1", nullptr, 0), -1);
  EXPECT_EQ(errno, EISCONN);
  Bytes c = peer.expect(0x80);
  ASSERT_FALSE(c.empty());
  peer.send_to_last(connect_answer(parse_connect(c), 5, kPeerInitialSq, 100));
  ASSERT_FALSE(peer.expect(0x81).empty());
  peer.send_to_last(ack2(0, kPeerInitialSq));
  // Nothing waits for the handshake here, so the state is polled until the ack2 has been handled.
  EXPECT_TRUE(wait_until([&] { return udptrans_session_state(session_) == UDPTRANS_CONNECTED; }));
}

TEST_F(UdptransSession, UnsupportedVersionIsAnsweredWithAReset) {
  RawPeer peer;
  ASSERT_EQ(udptrans_set_connect_schedule(session_, 50, 2), 0);
  std::future<int> connected = connect_async(peer.port());
  ASSERT_FALSE(peer.expect(0x80).empty());
  // Version 2 in a packet of three bytes, far shorter than a real answer, so the session has to
  // judge the version before it needs the other fields.
  peer.send_to_last(Bytes{0x80, 2, 0});
  EXPECT_EQ(peer.expect(0x86).size(), 1u);
  // The reset goes to the peer alone. The connect itself goes on to its second attempt and fails
  // when that gets no answer either.
  EXPECT_EQ(connected.get(), ETIMEDOUT);
}

TEST_F(UdptransSession, PeerPacketsThatWantAnAnswerGetOne) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 5);
  open_connection(peer, seen);
  // Fills slot 1, so the connect below meets a slot that exists but is not waiting for one.
  ASSERT_EQ(udptrans_create(session_), 1);  // created, never connected

  peer.send_to_last(Bytes{0x84});
  EXPECT_EQ(peer.expect(0x84).size(), 1u) << "keepalive answered";

  // A connect for a slot that is not connecting is refused with a session reset.
  peer.send_to_last(session_packet(0x3FFFFFFF, 0, 9, 1));
  // The packet came from 9 to slot 1, so the refusal of type 3 carries source 1 and target 9.
  Bytes reset = peer.expect_session(3);
  ASSERT_EQ(reset.size(), 8u);
  EXPECT_EQ(reset[6], 1);
  EXPECT_EQ(reset[7], 9);

  // A target beyond the table is dropped, and delivery goes on behind it.
  peer.send_to_last(session_packet(0, 0, 9, 5));
  // Numbered 1, after the dropped packet's 0. It can be delivered in order just if the dropped one
  // still counted as received.
  peer.send_to_last(session_packet(1, 1, kPeerCid, 0, "after"));
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    got += read_some(0);
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "after");
}

TEST_F(UdptransSession, DisconnectGivesUpOnASilentPeerAfterItsRetries) {
  RawPeer peer;
  // The peer takes part in the handshake and then sends nothing more.
  accept(peer, 5);
  EXPECT_EQ(udptrans_session_disconnect(session_, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Counted after the disconnect has returned, when both datagrams are already queued, so a bound
  // of 0 finds them.
  int shutdowns = 0;
  while (!peer.expect(0x85, std::chrono::milliseconds(0)).empty()) shutdowns++;
  EXPECT_EQ(shutdowns, 2) << "linger 0 still sends the shutdown twice";
}

TEST_F(UdptransSession, InterfaceErrorsOnAnIdleSession) {
  int abort_flag = 0;
  // Names connection 0, so that in the row without an abort flag the missing flag is what the call
  // objects to.
  uint32_t mask = 1;
  int32_t v = 0;
  expect_errors({
      {"disconnect of an idle session", [&] { return udptrans_session_disconnect(session_, 0); }, ENOTCONN},
      {"unknown option", [&] { return udptrans_cntrl(session_, 33, &v); }, EINVAL},
      {"option without a value", [&] { return udptrans_cntrl(session_, 2, nullptr); }, EINVAL},
      {"connection before the session connects", [&] { return udptrans_create(session_); }, ENETDOWN},
      {"connect of a slot never created", [&] { return udptrans_connect(session_, 0, 1); }, EINVAL},
      {"read of a slot never created", [&] { char b[4]; return udptrans_recv(session_, 0, b, 4); }, EINVAL},
      {"select without masks", [&] { return udptrans_select(session_, nullptr, nullptr, 0, &abort_flag); }, EINVAL},
      {"select without an abort flag", [&] { return udptrans_select(session_, &mask, nullptr, 0, nullptr); }, EINVAL},
      {"interrupt without an abort flag", [&] { return udptrans_select_interrupt(session_, nullptr); }, EINVAL},
      {"mode of a slot never created", [&] { return udptrans_set_connection_mode(session_, 0, 1); }, EINVAL},
      {"pending bytes of a negative id", [&] { return udptrans_get_connection_pending(session_, -1); }, EINVAL},
      {"destroy of a slot never created", [&] { return udptrans_destroy(session_, 0); }, EINVAL},
      {"connect to an empty host name", [&] { return udptrans_session_connect(session_, 1, "", nullptr, 0); }, 0},
  });
}

TEST_F(UdptransSession, InterfaceErrorsOnAConnectedSession) {
  RawPeer peer;
  accept(peer, 5);
  // Both slots are taken but neither is connected. That fills the table for the ENOMEM row and
  // gives the others a slot that exists without being ready.
  ASSERT_EQ(udptrans_create(session_), 0);
  ASSERT_EQ(udptrans_create(session_), 1);
  int abort_flag = 0;
  // Differs from the value in force, so a refused option that was applied after all would show in
  // the last check.
  int32_t v = 500;
  expect_errors({
      {"a second session connect", [&] { return udptrans_session_connect(session_, 1, "127.0.0.1", nullptr, 0); }, EISCONN},
      {"datagram size while connected", [&] { return udptrans_cntrl(session_, UDPTRANS_OPT_SET_DATAGRAM_SIZE, &v); }, EISCONN},
      {"receive buffer while connected", [&] { return udptrans_cntrl(session_, UDPTRANS_OPT_SET_RECV_BUFFER, &v); }, EISCONN},
      {"a full connection table", [&] { return udptrans_create(session_); }, ENOMEM},
      {"remote id beyond one byte", [&] { return udptrans_connect(session_, 0, 256); }, EINVAL},
      {"send on a connection not yet connected", [&] { return udptrans_send(session_, 0, "x", 1); }, EINVAL},
      {"read on a connection not yet connected", [&] { char b[4]; return udptrans_recv(session_, 0, b, 4); }, EINVAL},
      {"pending bytes before connecting", [&] { return udptrans_get_connection_pending(session_, 0); }, EINVAL},
      {"mode above 1", [&] { return udptrans_set_connection_mode(session_, 0, 2); }, EINVAL},
      {"select on a connection not yet connecting", [&] { uint32_t m = 1; return udptrans_select(session_, &m, nullptr, 10, &abort_flag); }, EBADF},
  });
  // The 1024 bytes of payload in the version 5 answer plus the 8-byte header; had the refused 500
  // been taken, it would show here.
  EXPECT_EQ(option(UDPTRANS_OPT_GET_DATAGRAM_SIZE), 1032) << "a refused option changes nothing";
}

TEST_F(UdptransSession, NonBlockingReadsAndSelectAborts) {
  RawPeer peer;
  ConnectSeen seen = accept(peer, 5);
  open_connection(peer, seen);
  // In this mode a read with nothing to return fails with EAGAIN and does not wait.
  ASSERT_EQ(udptrans_set_connection_mode(session_, 0, 1), 0);
  char buf[8];
  EXPECT_EQ(udptrans_recv(session_, 0, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Raised before the select begins, as if the interrupt had come first.
  int abort_flag = 1;
  uint32_t rd = 1, wr = 1;
  // An abort gives 1 and not 0, clears both masks so that no connection looks ready, and lowers
  // the flag for the next call.
  EXPECT_EQ(udptrans_select(session_, &rd, &wr, 0, &abort_flag), 1);
  EXPECT_EQ(rd, 0u);
  EXPECT_EQ(wr, 0u);
  EXPECT_EQ(abort_flag, 0);

  // A select without a time-out ends on its interrupt, whether it came
  // before the select began to wait (0) or woke it (1).
  rd = 1;
  // Shares rd and abort_flag with this thread by reference, so they are left alone until get() has
  // joined it, except through the interrupt.
  std::future<int> waiting = std::async(std::launch::async, [&] {
    return udptrans_select(session_, &rd, nullptr, -1, &abort_flag);
  });
  int woken = udptrans_select_interrupt(session_, &abort_flag);
  EXPECT_TRUE(woken == 0 || woken == 1);
  EXPECT_EQ(waiting.get(), 1);

  // Data makes the connection readable.
  peer.send_to_last(session_packet(0x3FFFFFFF, 1, kPeerCid, 0, "ping"));
  rd = 1;
  wr = 0;
  // Lowered again, so that this select ends on the data and not on a leftover abort.
  abort_flag = 0;
  EXPECT_EQ(udptrans_select(session_, &rd, nullptr, 20000, &abort_flag), 0);
  EXPECT_EQ(rd, 1u);
  // The select took nothing: all four bytes are still there to read.
  EXPECT_EQ(udptrans_get_connection_pending(session_, 0), 4);
  EXPECT_EQ(read_some(0), "ping");
}

TEST_F(UdptransSession, OptionsAreClampedToTheirRanges) {
  struct Case {
    const char* shows;
    // One option number writes the value and another reads back what the session made of it.
    int set, value, get;
    int expected;
  } cases[] = {
      {"tiny datagram size", 13, 100, 12, 344},
      {"datagram size as given", 13, 1500, 12, 1500},
      {"datagram size above a packet", 13, 4000, 12, 2048},
      {"rate ceiling below its minimum", 5, 5000, 6, 10200},
      {"floor above the ceiling raises the ceiling", 7, 20000, 6, 20000},
      {"receive queue above its maximum", 21, 1000, 20, 500},
      {"receive queue below its minimum", 21, 0, 20, 10},
      {"send queue above its maximum", 23, 1000, 22, 35},
      {"send queue below its minimum", 23, 0, 22, 1},
      {"aggressiveness below low", 10, -3, 11, 0},
      {"aggressiveness above high", 10, 9, 11, 2},
      {"burst quantum above 10 ms", 19, 50, 18, 10},
      {"tickle threshold below 1", 29, 0, 28, 1},
      {"tickle period above 60", 31, 100, 30, 60},
      {"receive buffer below 32 KiB", 15, 1000, 14, 32768},
      {"any non-zero value accepts redirection", 25, 7, 24, 1},
  };
  // The rows share one session, so their order matters. The row before the floor leaves the
  // ceiling at 10200, and a floor of 20000 then lifts it to 20000.
  for (const Case& c : cases) {
    set_option(c.set, c.value);
    EXPECT_EQ(option(c.get), c.expected) << c.shows;
  }
}

// The default of 20 turns into 30 at aggressiveness 2 without being set itself.
TEST_F(UdptransSession, LossToleranceFollowsAggressivenessUntilSet) {
  EXPECT_EQ(option(UDPTRANS_OPT_GET_LOSS_TOLERANCE), 20);
  set_option(UDPTRANS_OPT_SET_AGGRESSIVENESS, 2);
  EXPECT_EQ(option(UDPTRANS_OPT_GET_LOSS_TOLERANCE), 30);
  // Goes beyond the allowed range on purpose: 900 is held to 500, which also differs from both
  // values derived above.
  set_option(UDPTRANS_OPT_SET_LOSS_TOLERANCE, 900);
  EXPECT_EQ(option(UDPTRANS_OPT_GET_LOSS_TOLERANCE), 500);
}

}  // namespace

namespace {

// Fails each lookup at once and leaves the result pointer alone, as there is nothing to free.
int no_such_name(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  return EAI_NONAME;
}

// The rows pin the matching rules. "*" takes any name, "*." stands for exactly one label, so
// "a.b.example" and "example" both fail, and a full pattern also takes its first label alone, in
// either case, but not a part of it such as "ho".
TEST(UdptransHostMap, PatternsChooseWhichNamesGoToTheirAddress) {
  struct Case {
    const char* pattern;
    const char* name;
    bool mapped;
  } cases[] = {
      {"*", "anything.at.all", true},
      {"*.example", "host.example", true},
      {"*.example", "example", false},
      {"*.example", "a.b.example", false},
      {"host.domain", "HOST", true},
      {"host.domain", "host.domain", true},
      {"host.domain", "hostx", false},
      {"host.domain", "ho", false},
  };
  // Unmapped names must not reach a real name server.
  resolver_lookup_fn old = resolver_set_lookup(no_such_name);
  // Shared by all rows, so a mapped row has to take its own datagrams off the socket before the
  // next one looks.
  RawPeer peer;
  for (const Case& c : cases) {
    udptrans_session* s = udptrans_session_create(bound_udp_socket(), 1, nullptr, nullptr, 1);
    ASSERT_NE(s, nullptr);
    udptrans_host_map_entry entry{};
    snprintf(entry.pattern, sizeof entry.pattern, "%s", c.pattern);
    sockaddr_in* to = (sockaddr_in*)&entry.address;
    to->sin_family = AF_INET;
    to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The entry brings its own port, which replaces the 9 given to the connect below; otherwise
    // the peer would hear nothing.
    to->sin_port = htons(peer.port());
    // The option call takes an int32_t pointer whatever the option, so the entry is passed through
    // a cast.
    ASSERT_EQ(udptrans_cntrl(s, UDPTRANS_OPT_ADD_HOST_MAP, (int32_t*)&entry), 0);
    errno = 0;
    // Returns -1 in both cases, as a limit of 0 does not wait. A mapped name leaves EINPROGRESS in
    // errno, and an unmapped one fails in the lookup with another error.
    EXPECT_EQ(udptrans_session_connect(s, 9, c.name, nullptr, 0), -1);
    EXPECT_EQ(errno == EINPROGRESS, c.mapped) << c.pattern << " / " << c.name;
    if (c.mapped) {
      EXPECT_FALSE(peer.expect(0x80).empty()) << c.name;
      // Stops the handshake half-way. There is no connected peer to shut down with, so the session
      // sends a reset.
      EXPECT_EQ(udptrans_session_disconnect(s, 0), 0);
      EXPECT_FALSE(peer.expect(0x86).empty()) << "the mapped peer hears the reset";
    }
    udptrans_term(s);
  }
  // Puts the former lookup back, so that later tests in the same process do not get the failing
  // one.
  resolver_set_lookup(old);
}

}  // namespace
