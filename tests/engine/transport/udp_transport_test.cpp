// The UDP entry of the transport table against an accepting reliable UDP
// session of our own on 127.0.0.1: the handshake and path MTU run for real
// on both sides, and bytes cross through the "udp_transport" BIO.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/bio_transport.h"
#include "engine/transport/udp_transport.h"
#include "engine/transport/udptrans.h"
#include "engine/wire/udptrans_packet.h"
#include "tests/engine/transport/udptrans_trace_lines.h"
#include "tests/support/refusing_port.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/wait.h"

using brevanto::test::Latch;
using brevanto::test::wait_until;

namespace {

// A UDP port served the way the transfer server serves it: a listening
// socket hears the first transport connect, and a session on a socket bound
// to the same port and connected to the peer accepts it and echoes every
// byte of the connection the peer opens.
class EchoPeer {
 public:
  EchoPeer() {
    listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    socklen_t length = sizeof address_;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoPeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      if (session_) udptrans_session_abort_accept(session_);
    }
    thread_.join();
    if (answering_.joinable()) answering_.join();
    close(listen_fd_);
  }
  int port() const { return ntohs(address_.sin_port); }
  // Sends `bytes` from the peer's port, not from its session: a datagram a
  // host off the path forges "from" this peer.
  void forge(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
    sendto(listen_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }
  // The target host the first transport connect named, once `heard` is open.
  std::string target_host() const { return target_host_; }
  // The peer dies without a word, as a killed server: its session's socket
  // takes and sends nothing more.
  void fall_silent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_fd_ >= 0) shutdown(session_fd_, SHUT_RDWR);
  }
  // As a restarted server: the session is gone, and the listening socket
  // answers what comes for it with a reset, proven by echoing the caller's
  // challenge when asked to.
  void forget_the_session() {
    fall_silent();
    answering_ = std::thread([this] {
      ended.wait();
      uint8_t packet[2048];
      while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(listen_fd_, packet, sizeof packet, 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
        uint8_t challenge[UDPTRANS_PROOF_SIZE], reset[UDPTRANS_PROVEN_SIZE] = {UDPTRANS_TP_RESET};
        size_t size = 1;
        if (n <= 0 || packet[0] == UDPTRANS_TP_RESET) continue;
        if (packet[0] == UDPTRANS_TP_CHALLENGE &&
            udptrans_proven_decode(packet, (size_t)n, challenge))
          size = udptrans_proven_encode(UDPTRANS_TP_RESET, challenge, reset);
        sendto(listen_fd_, reset, size, 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  Latch heard;
  Latch accepted;
  Latch ended;  // the peer's session is closed

 private:
  void serve() {
    uint8_t packet[2048];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = -1;
    while (!stop_) {
      pollfd p = {listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      n = recvfrom(listen_fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                   &from_length);
      if (n >= 344 && packet[0] == 0x80) break;
    }
    if (stop_) return;
    target_host_ = std::string(reinterpret_cast<const char*>(packet + 152));
    heard.open();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    bind(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    connect(fd, reinterpret_cast<sockaddr*>(&from), from_length);
    udptrans_session* s = udptrans_session_create(fd, 2, nullptr, nullptr, 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session_ = s;
      session_fd_ = s ? fd : -1;
      if (stop_ && s) udptrans_session_abort_accept(s);
    }
    int cid = -1;
    if (s && udptrans_session_accept(s, packet, (size_t)n, reinterpret_cast<sockaddr*>(&from),
                                from_length, 10000) == 0)
      cid = udptrans_accept(s, 10000);
    if (cid >= 0) {
      accepted.open();
      char buffer[4096];
      int got;
      while ((got = udptrans_recv(s, cid, buffer, sizeof buffer)) > 0)
        if (udptrans_send(s, cid, buffer, got) != got) break;
      // As the transfer server ends a session: the caller hears the shutdown.
      udptrans_session_disconnect(s, -1);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session_ = nullptr;
      session_fd_ = -1;
    }
    if (s) udptrans_term(s);
    ended.open();
  }

  int listen_fd_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  udptrans_session* session_ = nullptr;  // guarded by mutex_
  int session_fd_ = -1;                  // guarded by mutex_
  std::thread answering_;
  std::string target_host_;
};

class UdpTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (waiter_.joinable()) {
      ops_->abort_events_wait(handle_);
      waiter_.join();
    }
    if (handle_ != nullptr) ops_->destroy(handle_);
  }

  void* create(const std::string& relay_host, int relay_port, const std::string& server,
               int server_port) {
    udp_options options{};
    snprintf(options.server_host, sizeof options.server_host, "%s", server.c_str());
    options.server_port = server_port;
    handle_ = ops_->create(relay_host.c_str(), relay_port, &options, 0, nullptr, nullptr,
                           recorder_.sinks());
    return handle_;
  }

  // Reads what the BIO delivers until `size` bytes came, within the bound.
  std::string read_all(BIO* bio, size_t size) {
    std::string got;
    char buffer[4096];
    wait_until([&] {
      int n;
      while ((n = BIO_read(bio, buffer, sizeof buffer)) > 0) got.append(buffer, (size_t)n);
      return got.size() >= size;
    });
    return got;
  }

  // The peer outlives the handle: TearDown closes it while the peer still
  // answers, as a server does (closing towards a peer that has vanished
  // waits out the whole close bound).
  std::optional<EchoPeer> peer_;
  const transport_ops* ops_ = udp_get_ops();
  brevanto::test::SinksRecorder recorder_;
  void* handle_ = nullptr;
  // The waiter's callbacks count here until TearDown ends them: a count in a
  // test's own frame would be written after the frame is gone.
  std::atomic<int> incoming_calls_{0};
  std::thread waiter_;
};

TEST(UdpTransportTable, HoldsTheUdpOperationsInSlotOrder) {
  const transport_ops* ops = udp_get_ops();
  EXPECT_STREQ(ops->name, "udp");
  EXPECT_EQ(ops->create, &udp_create);
  EXPECT_EQ(ops->connect, &udp_connect);
  EXPECT_EQ(ops->get_bio, &udp_get_bio);
  EXPECT_EQ(ops->wait_for_events, &udp_wait_for_events);
  EXPECT_EQ(ops->destroy, &udp_destroy);
  EXPECT_EQ(ops->get_stats, &udp_get_stats);
}

TEST_F(UdpTransportTest, WithoutAnOptionsRecordNothingIsCreated) {
  EXPECT_EQ(ops_->create("127.0.0.1", 1, nullptr, 0, nullptr, nullptr, recorder_.sinks()), nullptr);
  EXPECT_TRUE(recorder_.raised(41508, "server='127.0.0.1'"));
}

// The sender's rate-control settings of the options record reach the session:
// its trace, dumped when the handle goes, says what was set.
TEST(UdpTransportOptions, AggressivenessAndLossToleranceReachTheSessionOnlyWhenGiven) {
  struct Case {
    const char* shows;
    int32_t aggressiveness_set, aggressiveness, loss_tolerance;
    bool expect_aggressiveness, expect_tolerance;
  };
  const Case cases[] = {
      {"both given", 1, 2, 100, true, true},
      {"low is a setting too", 1, 0, 0, true, false},
      {"none given: the session keeps its defaults", 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    udptrans_test::TraceLines lines;
    brevanto::test::SinksRecorder recorder;
    udp_options options{};
    snprintf(options.server_host, sizeof options.server_host, "127.0.0.1");
    options.server_port = 9;
    options.aggressiveness_set = c.aggressiveness_set;
    options.aggressiveness = c.aggressiveness;
    options.loss_tolerance = c.loss_tolerance;
    void* handle = udp_create("127.0.0.1", 9, &options, 2, &udptrans_test::TraceLines::collect, &lines,
                              recorder.sinks());
    ASSERT_NE(handle, nullptr) << c.shows;
    udp_destroy(handle);
    const char* level = c.aggressiveness == 2 ? "high" : "low";
    const std::string text = lines.joined();
    EXPECT_EQ(text.find(std::string("aggressivness has been set to ") + level) != std::string::npos,
              c.expect_aggressiveness)
        << c.shows << "\n" << text;
    EXPECT_EQ(text.find("packet loss tolerance has been set to 100 packets/1000") != std::string::npos,
              c.expect_tolerance)
        << c.shows << "\n" << text;
  }
}

TEST_F(UdpTransportTest, OperationsBeforeTheConnectAreRefusedByName) {
  ASSERT_NE(create("127.0.0.1", 9, "127.0.0.1", 9), nullptr);
  EXPECT_EQ(ops_->get_bio(handle_), nullptr);
  EXPECT_EQ(ops_->register_incoming_callback(handle_, [](void*) {}, nullptr), 0);
  EXPECT_EQ(ops_->get_incoming_pending(handle_), -1);
  EXPECT_EQ(ops_->feign_outgoing_event(handle_), 0);
  EXPECT_EQ(ops_->unregister_incoming_callback(handle_), 1);
  for (const char* api : {"api='udp_get_bio'", "api='udp_register_incoming_callback'",
                          "api='udp_get_incoming_pending'", "api='udp_feign_outgoing_event'"})
    EXPECT_TRUE(recorder_.raised(41507, api)) << api;
  EXPECT_FALSE(recorder_.raised(41507, "api='udp_unregister_incoming_callback'"));
  // A fresh handle has eleven zero counters.
  transport_stats stats;
  memset(&stats, 0xff, sizeof stats);
  EXPECT_EQ(ops_->get_stats(handle_, &stats), 1);
  EXPECT_EQ(stats.packets_sent, 0u);
  EXPECT_EQ(stats.bytes_accepted, 0u);
}

TEST_F(UdpTransportTest, BytesCrossBothWaysAndTheIncomingCallbackRuns) {
  EchoPeer& peer = peer_.emplace();
  ASSERT_NE(create("127.0.0.1", peer.port(), "127.0.0.1", peer.port()), nullptr);
  sockaddr_storage local{};
  ASSERT_EQ(ops_->connect(handle_, &local, 10000), 1) << testing::PrintToString(recorder_.ids());
  EXPECT_NE(reinterpret_cast<sockaddr_in&>(local).sin_port, 0);
  BIO* bio = ops_->get_bio(handle_);
  ASSERT_NE(bio, nullptr);
  EXPECT_TRUE(peer.accepted.wait());

  std::atomic<int>& calls = incoming_calls_;
  auto on_incoming = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
  ASSERT_EQ(ops_->register_incoming_callback(handle_, on_incoming, &calls), 1);
  waiter_ = std::thread([this] { ops_->wait_for_events(handle_); });

  // More than one datagram's worth, so that the stream is cut and put together again.
  std::string sent(10000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = (char)('a' + i % 26);
  size_t written = 0;
  ASSERT_TRUE(wait_until([&] {
    int n = BIO_write(bio, sent.data() + written, (int)(sent.size() - written));
    if (n > 0) written += (size_t)n;
    return written == sent.size();
  }));
  // The echo waits unread until the callback has announced it: a reader
  // that drained it first would leave the callback nothing to announce.
  EXPECT_TRUE(wait_until([&] { return calls.load() > 0; }));
  EXPECT_EQ(read_all(bio, sent.size()), sent);

  transport_stats stats{};
  ASSERT_EQ(ops_->get_stats(handle_, &stats), 1);
  EXPECT_GT(stats.packets_sent, 0u);
  EXPECT_GT(stats.packets_received, 0u);
  BIO_free(bio);
}

// Two ends of ours agree to prove their resets and shutdowns: one-byte ones
// forged "from" either end's address and port, as a sweep of every port
// sends them when it hits the right one, end nothing; the connection still
// echoes and the session still shuts down cleanly.
TEST_F(UdpTransportTest, ResetsAndShutdownsForgedFromEitherEndEndNothing) {
  EchoPeer& peer = peer_.emplace();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  socklen_t length = sizeof own;
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
  udptrans_session* s = udptrans_session_create(fd, 2, nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  struct End {
    udptrans_session* s;
    int fd;
    ~End() {
      udptrans_term(s);
      close(fd);
    }
  } end{s, fd};
  ASSERT_EQ(udptrans_session_connect(s, (uint16_t)peer.port(), "127.0.0.1", nullptr, 10000), 0);
  int cid = udptrans_create(s);
  ASSERT_GE(cid, 0);
  ASSERT_EQ(udptrans_connect(s, cid, 0), 0);
  ASSERT_TRUE(peer.accepted.wait());
  auto echoed = [&](const std::string& text) {
    if (udptrans_send(s, cid, text.data(), (int)text.size()) != (int)text.size()) return false;
    std::string got;
    char buffer[64];
    while (got.size() < text.size()) {
      int n = udptrans_recv(s, cid, buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, (size_t)n);
    }
    return got == text;
  };
  ASSERT_TRUE(echoed("before"));

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons((uint16_t)peer.port());
  for (uint8_t type : {0x86, 0x85}) {
    peer.forge({type}, own);
    // From the caller's own socket: the accepting side sees its peer's address and port.
    sendto(fd, &type, 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  }
  // The echo crosses both ways after the forged datagrams.
  EXPECT_TRUE(echoed("after"));
  EXPECT_EQ(udptrans_session_state(s), UDPTRANS_CONNECTED);
  EXPECT_EQ(udptrans_session_disconnect(s, 5000), 0);
}

// A server that dies during a transfer is named as the cause: one that
// stopped answering by the time its silence ended the session, one that
// came back without the session by its reset; neither is an internal
// error. The channel still learns of the end through its callback.
TEST_F(UdpTransportTest, AServerThatStopsAnsweringOrForgetsTheSessionIsNamed) {
  struct Case {
    const char* shows;
    bool restarted;
    unsigned id;
    const char* text;
  };
  const Case cases[] = {
      {"silent", false, 60065, "type='server' host='127.0.0.1' sec='"},
      {"restarted", true, 41149, "type='UDP' server='127.0.0.1'"},
  };
  for (const Case& c : cases) {
    brevanto::test::SinksRecorder recorder;
    EchoPeer peer;
    udp_options options{};
    snprintf(options.server_host, sizeof options.server_host, "127.0.0.1");
    options.server_port = peer.port();
    void* handle =
        ops_->create("127.0.0.1", peer.port(), &options, 0, nullptr, nullptr, recorder.sinks());
    ASSERT_NE(handle, nullptr) << c.shows;
    sockaddr_storage local{};
    ASSERT_EQ(ops_->connect(handle, &local, 10000), 1) << c.shows;
    BIO* bio = ops_->get_bio(handle);
    ASSERT_NE(bio, nullptr) << c.shows;
    ASSERT_TRUE(peer.accepted.wait()) << c.shows;
    std::atomic<int> calls{0};
    auto on_incoming = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    ASSERT_EQ(ops_->register_incoming_callback(handle, on_incoming, &calls), 1);
    std::thread waiter([&] { ops_->wait_for_events(handle); });
    if (c.restarted) {
      peer.forget_the_session();
      ASSERT_TRUE(peer.ended.wait()) << c.shows;
      // Something for the session to send: the restarted server answers it.
      BIO_write(bio, "after", 5);
    } else {
      peer.fall_silent();
    }
    // The keep-alive gives up on a silent peer within about ten seconds.
    EXPECT_TRUE(wait_until([&] { return recorder.raised(c.id); }, std::chrono::seconds(60)))
        << c.shows << ": " << testing::PrintToString(recorder.ids());
    EXPECT_EQ(recorder.text_of(c.id).find(c.text), 0u) << c.shows << ": " << recorder.text_of(c.id);
    EXPECT_FALSE(recorder.raised(41506)) << c.shows << ": " << recorder.text_of(41506);
    EXPECT_TRUE(wait_until([&] { return calls.load() > 0; })) << c.shows;
    waiter.join();
    if (!c.restarted) {
      int seconds =
          atoi(recorder.text_of(c.id).substr(recorder.text_of(c.id).find("sec='") + 5).c_str());
      EXPECT_GE(seconds, 4) << c.shows << ": silent at least the keep-alive's idle time";
    }
    BIO_free(bio);
    ops_->destroy(handle);
  }
}

TEST_F(UdpTransportTest, AServerBehindARelayIsNamedWhileDatagramsGoToTheRelay) {
  EchoPeer& relay = peer_.emplace();
  // The server's name resolves nowhere: only the host map can reach it.
  ASSERT_NE(create("127.0.0.1", relay.port(), "transfer.invalid", relay.port()), nullptr);
  sockaddr_storage local{};
  ASSERT_EQ(ops_->connect(handle_, &local, 10000), 1) << testing::PrintToString(recorder_.ids());
  ASSERT_TRUE(relay.heard.wait());
  EXPECT_EQ(relay.target_host(), "transfer.invalid");
  BIO* bio = ops_->get_bio(handle_);
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(BIO_write(bio, "ping", 4), 4);
  EXPECT_EQ(read_all(bio, 4), "ping");
  BIO_free(bio);
}

TEST_F(UdpTransportTest, ASilentPortFailsTheConnectWith41502) {
  brevanto::test::RefusingPort silent(SOCK_DGRAM);
  int port = silent.port();
  ASSERT_NE(create("127.0.0.1", port, "127.0.0.1", port), nullptr);
  sockaddr_storage local{};
  EXPECT_EQ(ops_->connect(handle_, &local, 300), 0);
  EXPECT_NE(recorder_.text_of(41502).find("server='127.0.0.1' port='" + std::to_string(port) + "'"),
            std::string::npos)
      << recorder_.text_of(41502);
}

TEST_F(UdpTransportTest, AbortConnectEndsAConnectWithoutDeadlineAtOnce) {
  brevanto::test::RefusingPort silent(SOCK_DGRAM);
  int port = silent.port();
  ASSERT_NE(create("127.0.0.1", port, "127.0.0.1", port), nullptr);
  Latch done;
  std::atomic<int> result{-1};
  std::thread connecting([&] {
    sockaddr_storage local{};
    result = ops_->connect(handle_, &local, -1);
    done.open();
  });
  ASSERT_TRUE(wait_until([&] {
    ops_->abort_connect(handle_);
    return done.is_open();
  }));
  connecting.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
