/*
 * Builds and reads datagrams as byte vectors with big-endian fields at fixed offsets, and
 * exchanges them with a session over loopback. A test takes the session's connect with
 * expect(0x80), turns it into a ConnectSeen with parse_connect and hands that to connect_answer,
 * which mirrors its ports and names and echoes its tag. Each received datagram updates the stored
 * sender, and send_to_last answers there, so a test must receive something before it uses that
 * call. A first byte of 0x80 or more is a control type; below that it is the top of a session
 * packet's sequence number.
 */
#pragma once
// A scripted reliable-UDP peer for tests: a raw UDP socket on 127.0.0.1 that
// reads what the session sends and answers with bytes laid out by hand, so
// that the session's own encoder never checks itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace udptrans_test {

using Bytes = std::vector<uint8_t>;

// The vector must already reach at + 1. Higher bits are cut off: 0x12345 is stored as 23 45.
inline void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = (uint8_t)(v >> 8);
  b[at + 1] = (uint8_t)v;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
inline uint32_t get16(const Bytes& b, size_t at) { return (uint32_t)(b[at] << 8 | b[at + 1]); }
inline uint32_t get32(const Bytes& b, size_t at) {
  // Each cast comes before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// What a session's transport connect said.
struct ConnectSeen {
  int version = 0;
  uint32_t payload = 0, initial_sq = 0, win_size = 0, cnct_sq = 0, flags = 0, src_port = 0,
           tgt_port = 0;
  std::string src_host, tgt_host, tag;
};

// Reads fixed offsets without a length check, so the caller must pass a full connect; the tag
// alone may be missing and then stays empty.
inline ConnectSeen parse_connect(const Bytes& b) {
  ConnectSeen c;
  c.version = b[1];
  c.payload = get16(b, 2);
  c.initial_sq = get32(b, 4);
  c.win_size = get32(b, 8);
  c.cnct_sq = get16(b, 16);
  c.flags = get16(b, 18);
  c.src_port = get16(b, 20);
  c.tgt_port = get16(b, 22);
  c.src_host = std::string((const char*)&b[24]);
  c.tgt_host = std::string((const char*)&b[152]);
  if (b.size() >= 344) c.tag = std::string((const char*)&b[280]);
  return c;
}

// The accepting side's answer to a connect.
inline Bytes connect_answer(const ConnectSeen& seen, int version, uint32_t initial_sq,
                            uint32_t win_size, uint32_t flags = 0x0001, uint32_t payload = 1024) {
  Bytes b(version >= 7 ? 344 : 280, 0);
  b[0] = 0x80;
  b[1] = (uint8_t)version;
  put16(b, 2, payload);
  put32(b, 4, initial_sq);
  put32(b, 8, win_size);
  put32(b, 12, 4000);
  put16(b, 16, 0);
  put16(b, 18, flags);
  // The answer is written from the peer's side, so the connect's target port becomes its source,
  // and the host names change places likewise.
  put16(b, 20, seen.tgt_port);
  put16(b, 22, seen.src_port);
  // The names go in without their terminator, which the zeroed buffer supplies as long as each is
  // shorter than its 128-byte field.
  memcpy(&b[24], seen.tgt_host.c_str(), seen.tgt_host.size());
  memcpy(&b[152], seen.src_host.c_str(), seen.src_host.size());
  if (version >= 7) memcpy(&b[280], seen.tag.c_str(), seen.tag.size());
  return b;
}

// With sq within 30 bits the first byte stays below 0x80, which is what expect_session looks for.
// "wor" gives 8 + 3 = 11 bytes.
inline Bytes session_packet(uint32_t sq, int type, int src, int tgt, const std::string& data = "") {
  Bytes b(8 + data.size(), 0);
  put32(b, 0, sq);
  b[4] = (uint8_t)type;
  b[6] = (uint8_t)src;
  b[7] = (uint8_t)tgt;
  memcpy(b.data() + 8, data.data(), data.size());
  return b;
}

inline Bytes ack2(uint32_t ack_sq, uint32_t next_data_sq) {
  Bytes b(8, 0);
  b[0] = 0x83;
  put16(b, 2, ack_sq);
  put32(b, 4, next_data_sq);
  return b;
}

inline Bytes ack(uint32_t ack_sq, uint32_t data_sq, uint32_t win_size) {
  Bytes b(20, 0);
  b[0] = 0x81;
  put16(b, 2, ack_sq);
  put32(b, 4, data_sq);
  put32(b, 8, 20000);
  put32(b, 12, win_size);
  put32(b, 16, 4000);
  return b;
}

class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { close(fd_); }
  // A copy would close the same descriptor twice.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t port() const { return port_; }

  // The next datagram within the bound (empty on time-out); remembers its sender.
  Bytes receive(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)bound.count()) != 1) return {};
    Bytes b(4096);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, (sockaddr*)&from, &len);
    if (n < 0) return {};
    b.resize((size_t)n);
    last_from_ = from;
    return b;
  }

  // The next datagram that matches, skipping others (empty on time-out).
  template <typename Match>
  Bytes expect_matching(Match match, std::chrono::milliseconds bound) {
    // One deadline covers the whole search, so datagrams that do not match cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // poll takes a negative time as no limit; zero still picks up a datagram that is already
      // queued.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      Bytes b = receive(left);
      // Testing for empty first lets a matcher read b[0] unchecked.
      if (b.empty() || match(b)) return b;
    }
  }

  // The next datagram whose first byte is type.
  Bytes expect(uint8_t type, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return expect_matching([type](const Bytes& b) { return b[0] == type; }, bound);
  }

  // The next session packet of a type.
  Bytes expect_session(int dg_type, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return expect_matching(
        [dg_type](const Bytes& b) { return b[0] < 0x80 && b.size() >= 8 && b[4] == dg_type; },
        bound);
  }

  // Goes to the sender of the latest datagram received, even one that expect_matching skipped.
  void send_to_last(const Bytes& b) {
    sendto(fd_, b.data(), b.size(), 0, (sockaddr*)&last_from_, sizeof last_from_);
  }
  // Reaches a session that has sent this socket nothing, as a spoofing peer must.
  void send_to_port(const Bytes& b, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, b.data(), b.size(), 0, (sockaddr*)&a, sizeof a);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in last_from_{};
};

}  // namespace udptrans_test
