#pragma once
// The listening UDP socket's memory of the connects it answered, kept in the
// answers themselves. A connect is answered with an initial sequence that is
// a keyed hash of the connect and of the address and port it came from, all
// 30 bits of it, and nothing is kept; the peer's handshake ack names that
// sequence and brings the connect back
// (UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK). Only a peer that got the answer at
// that address knows the sequence, so a spoofed connect costs the server a
// hash and a datagram, no rate of them pushes a real peer's handshake out of
// anything, and a spoofed ack holds with a chance of 2^-30 under each key.
// (The time of the answer is not in it: the listener measures the peer's
// round trip with a probe of its own once the peer is proven.)
//
// The key is random, and a new one is drawn every slot: a sequence holds in
// the slot it was made in and the next, so an ack is taken for at least one
// slot after its answer and never after two. Used by one thread.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brevanto::server {

class UdpCookies {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UdpCookies(std::chrono::milliseconds slot, Clock::time_point start = Clock::now());

  // The initial sequence (30 bits, never 0) that answers `connect` from `peer` at `now`.
  uint32_t make(const sockaddr_storage& peer, const uint8_t* connect, size_t length,
                Clock::time_point now);
  // Whether `initial_sq` is what make gave for `connect` from `peer` in the
  // slot of `now` or the one before. The connect's attempt number, which
  // its repeats change, does not count.
  bool holds(uint32_t initial_sq, const sockaddr_storage& peer, const uint8_t* connect,
             size_t length, Clock::time_point now);

 private:
  using Key = std::array<uint64_t, 2>;
  void rotate(Clock::time_point now);
  static uint32_t sequence(const Key& key, const sockaddr_storage& peer, const uint8_t* connect,
                           size_t length);

  std::chrono::milliseconds slot_;
  Clock::time_point start_;
  int64_t slot_number_ = 0;
  Key current_{}, previous_{};
};

// SipHash-2-4 of `bytes` under the 128-bit `key`; the cookies' keyed hash.
uint64_t siphash24(const std::array<uint64_t, 2>& key, const uint8_t* bytes, size_t length);

}  // namespace brevanto::server
