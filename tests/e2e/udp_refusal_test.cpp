// A UDP connect and the ICMP "port unreachable" reports that reach it: a
// report written by another host about the server's address ends nothing,
// and a refusal by the server itself is tried again before it ends the
// connect. A relay on 127.0.0.3 at the server's port stands in the way of
// every UDP flow, holding each datagram for a while each way where a round
// trip is asked for, and a raw ICMP socket writes or watches the reports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"

namespace brevanto::test {
namespace {

constexpr char kRelayAddress[] = "127.0.0.3";
constexpr char kStrangerAddress[] = "127.0.0.2";

sockaddr_in address_of(const char* ip, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, ip, &where.sin_addr);
  return where;
}

uint16_t internet_checksum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

enum class Reports {
  kForged,   // a stranger reports the relay unreachable for each transport connect
  kGenuine,  // the relay starts only after the kernel refused a first datagram
};

using Clock = std::chrono::steady_clock;

// Relays each flow (by its sender's address) through a socket of its own to
// the server on 127.0.0.1, and back, each datagram `delay` later.
class ReportingRelay {
 public:
  ReportingRelay(uint16_t port, Reports reports, std::chrono::milliseconds delay)
      : port_(port), reports_(reports), delay_(delay) {
    raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw_ < 0) {
      unavailable_ = std::string("no raw ICMP socket: ") + std::strerror(errno);
      return;
    }
    // Bound, it writes as the stranger; unbound, it reads every ICMP message.
    const sockaddr_in stranger = address_of(kStrangerAddress, 0);
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if ((reports_ == Reports::kForged &&
         bind(raw_, reinterpret_cast<const sockaddr*>(&stranger), sizeof stranger) != 0) ||
        front_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      unavailable_ = std::string("no relay sockets: ") + std::strerror(errno);
      return;
    }
    if (reports_ == Reports::kForged && !bind_front()) return;
    thread_ = std::thread([this] { run(); });
  }
  ~ReportingRelay() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const auto& [from, fd] : flows_) close(fd);
    for (int fd : {raw_, front_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  ReportingRelay(const ReportingRelay&) = delete;
  ReportingRelay& operator=(const ReportingRelay&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  int reports_forged() const { return forged_; }
  bool refusal_seen() const { return refusal_seen_; }

 private:
  bool bind_front() {
    const sockaddr_in where = address_of(kRelayAddress, port_);
    if (bind(front_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return true;
    unavailable_ = std::string("cannot bind the relay on 127.0.0.3: ") + std::strerror(errno);
    return false;
  }

  // "Port unreachable" about a datagram from `sender` to the relay, as if
  // written by a router on the way.
  void forge_report(const sockaddr_in& sender, const uint8_t* datagram, size_t length) {
    uint8_t packet[8 + 20 + 8 + 8] = {};
    packet[0] = ICMP_DEST_UNREACH;
    packet[1] = ICMP_PORT_UNREACH;
    iphdr quoted{};
    quoted.version = 4;
    quoted.ihl = 5;
    quoted.tot_len = htons(static_cast<uint16_t>(20 + 8 + length));
    quoted.ttl = 64;
    quoted.protocol = IPPROTO_UDP;
    quoted.saddr = sender.sin_addr.s_addr;
    quoted.daddr = address_of(kRelayAddress, 0).sin_addr.s_addr;
    std::memcpy(packet + 8, &quoted, sizeof quoted);
    udphdr udp{};
    udp.source = sender.sin_port;
    udp.dest = htons(port_);
    udp.len = htons(static_cast<uint16_t>(8 + length));
    std::memcpy(packet + 28, &udp, sizeof udp);
    std::memcpy(packet + 36, datagram, length < 8 ? length : 8);
    const uint16_t sum = internet_checksum(packet, sizeof packet);
    std::memcpy(packet + 2, &sum, sizeof sum);
    const sockaddr_in to = address_of("127.0.0.1", 0);
    if (sendto(raw_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(sizeof packet))
      forged_++;
  }

  // Whether the ICMP message read is the kernel's refusal of a datagram to
  // the relay's address and port.
  bool is_refusal_of_the_relay(const uint8_t* packet, ssize_t length) const {
    if (length < 20) return false;
    const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (static_cast<size_t>(length) < header + 8 + 20 + 8) return false;
    const uint8_t* icmp = packet + header;
    if (icmp[0] != ICMP_DEST_UNREACH || icmp[1] != ICMP_PORT_UNREACH) return false;
    iphdr quoted;
    std::memcpy(&quoted, icmp + 8, sizeof quoted);
    udphdr udp;
    std::memcpy(&udp, icmp + 8 + quoted.ihl * 4, sizeof udp);
    return quoted.daddr == address_of(kRelayAddress, 0).sin_addr.s_addr && ntohs(udp.dest) == port_;
  }

  void from_front() {
    uint8_t datagram[4096];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = recvfrom(front_, datagram, sizeof datagram, 0,
                               reinterpret_cast<sockaddr*>(&sender), &length);
    if (n <= 0) return;
    const uint32_t key = ntohs(sender.sin_port);
    auto flow = flows_.find(key);
    if (flow == flows_.end()) {
      int upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in server = address_of("127.0.0.1", port_);
      if (upstream < 0 ||
          connect(upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (upstream >= 0) close(upstream);
        return;
      }
      flow = flows_.emplace(key, upstream).first;
      senders_[upstream] = sender;
    }
    // At once, where the server's answer takes the relay's round trip.
    if (reports_ == Reports::kForged && datagram[0] == kTransportConnect)
      forge_report(sender, datagram, static_cast<size_t>(n));
    hold(flow->second, server_address(), datagram, static_cast<size_t>(n));
  }

  void from_upstream(int upstream) {
    uint8_t datagram[4096];
    const ssize_t n = recv(upstream, datagram, sizeof datagram, 0);
    if (n <= 0) return;
    hold(front_, senders_[upstream], datagram, static_cast<size_t>(n));
  }

  static sockaddr_in server_address() { return address_of("127.0.0.1", 0); }

  // Sends the datagram from `fd` to `to` (no port: `fd` is connected) once
  // the relay's delay is over.
  void hold(int fd, const sockaddr_in& to, const uint8_t* datagram, size_t length) {
    held_.push_back(
        {Clock::now() + delay_, fd, to, std::vector<uint8_t>(datagram, datagram + length)});
    release();
  }

  void release() {
    while (!held_.empty() && held_.front().due <= Clock::now()) {
      const Held& h = held_.front();
      if (h.to.sin_port == 0)
        (void)!send(h.fd, h.bytes.data(), h.bytes.size(), 0);
      else
        (void)!sendto(h.fd, h.bytes.data(), h.bytes.size(), 0,
                      reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
      held_.pop_front();
    }
  }

  // Until the next held datagram is due, at most a second.
  int wait_ms() const {
    if (held_.empty()) return 1000;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
  }

  void from_raw() {
    uint8_t packet[4096];
    const ssize_t n = recv(raw_, packet, sizeof packet, 0);
    if (refusal_seen_ || !is_refusal_of_the_relay(packet, n)) return;
    refusal_seen_ = bind_front();
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {raw_, POLLIN, 0}, {front_, POLLIN, 0}};
      for (const auto& [key, fd] : flows_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), wait_ms()) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      release();
      if (fds[1].revents & POLLIN) from_raw();
      if (fds[2].revents & POLLIN) from_front();
      for (size_t i = 3; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) from_upstream(fds[i].fd);
    }
  }

  struct Held {
    Clock::time_point due;
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
  };
  static constexpr uint8_t kTransportConnect = 0x80;

  const uint16_t port_;
  const Reports reports_;
  const std::chrono::milliseconds delay_;
  std::deque<Held> held_;  // in order of their due time (one delay for all)
  int raw_ = -1;
  int front_ = -1;
  int stop_[2] = {-1, -1};
  std::string unavailable_;
  std::map<uint32_t, int> flows_;       // sender's port -> upstream socket
  std::map<int, sockaddr_in> senders_;  // upstream socket -> sender
  std::atomic<int> forged_{0};
  std::atomic<bool> refusal_seen_{false};
  std::thread thread_;
};

struct ReportCase {
  const char* what;
  Reports reports;
  // The relay's delay each way: a round trip in which a second report of a
  // stranger would come before the server's answer.
  std::chrono::milliseconds delay;
};
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.what; }

class UdpConnectReports : public E2eTest, public ::testing::WithParamInterface<ReportCase> {};

// The upload goes through either way: a stranger's reports are not the
// server's, however many come before its answer, and the server's one
// refusal is followed by another attempt.
TEST_P(UdpConnectReports, DoNotEndTheTransferOnTheirOwn) {
  ReportingRelay relay(server_->port(), GetParam().reports, GetParam().delay);
  if (!relay.unavailable().empty()) GTEST_SKIP() << relay.unavailable();
  const std::filesystem::path source = work_ / "src" / "one.bin";
  write_file(source, seeded_bytes(100 * 1000, 31));
  EngineJob upload = job("upload", "/reported", {source.string()});
  upload.properties["allow_udp"] = "yes";
  upload.url_list =
      std::string("yzqwan://localhost@") + kRelayAddress + ":" + std::to_string(server_->port());
  EngineRun run(upload);
  EngineAttempt attempt = run.attempt();
  ASSERT_EQ(attempt.completion, SESSION_EXIT_SUCCESS) << attempt.messages << server_->log();
  EXPECT_EQ(file_sha256(stored("reported/one.bin")), file_sha256(source));
  if (GetParam().reports == Reports::kForged)
    EXPECT_GE(relay.reports_forged(), 2) << "each flow's connects were reported";
  else
    EXPECT_TRUE(relay.refusal_seen());
}

INSTANTIATE_TEST_SUITE_P(Both, UdpConnectReports,
                         ::testing::Values(ReportCase{"forged_by_a_stranger", Reports::kForged,
                                                      std::chrono::milliseconds(300)},
                                           ReportCase{"first_attempt_refused_by_the_server",
                                                      Reports::kGenuine,
                                                      std::chrono::milliseconds(0)}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brevanto::test
