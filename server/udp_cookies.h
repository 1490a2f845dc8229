#pragma once
// The listening UDP socket's memory of the connects it answered, kept in the
// answers themselves. A connect is answered with an initial sequence that
// tells when it was made (kTimeBits: the tick of its slot, a slot being 256
// ticks) and carries a keyed hash of that time, of the connect and of the
// address and port it came from (the other 22 bits); nothing is kept. The
// peer's handshake ack names that sequence and brings the connect back
// (UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK). Only a peer that got the answer at
// that address knows the sequence, so a spoofed connect costs the server a
// hash and a datagram, and no rate of them pushes a real peer's handshake out
// of anything. Since the time is hashed too, the ack tells the server its
// own measure of the peer's round trip (from the answer to the ack), which a
// peer can lengthen only by waiting.
//
// The key is random, and a new one is drawn every slot: a sequence holds in
// the slot it was made in and the next, so an ack is taken for at least one
// slot after its answer and never after two. Used by one thread.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brevanto::server {

class UdpCookies {
 public:
  using Clock = std::chrono::steady_clock;
  // Leading bits of a sequence that name the tick of its slot it was made in.
  static constexpr int kTimeBits = 8;

  explicit UdpCookies(std::chrono::milliseconds slot, Clock::time_point start = Clock::now());

  // The initial sequence (30 bits, never 0) that answers `connect` from `peer` at `now`.
  uint32_t make(const sockaddr_storage& peer, const uint8_t* connect, size_t length,
                Clock::time_point now);
  // When make gave `initial_sq` for `connect` from `peer`, to a tick (never
  // later than it did), provided that was in the slot of `now` or the one
  // before; else nothing. The connect's attempt number, which its repeats
  // change, does not count.
  std::optional<Clock::time_point> made_at(uint32_t initial_sq, const sockaddr_storage& peer,
                                           const uint8_t* connect, size_t length,
                                           Clock::time_point now);
  bool holds(uint32_t initial_sq, const sockaddr_storage& peer, const uint8_t* connect,
             size_t length, Clock::time_point now) {
    return made_at(initial_sq, peer, connect, length, now).has_value();
  }

 private:
  using Key = std::array<uint64_t, 2>;
  void rotate(Clock::time_point now);
  static uint32_t sequence(const Key& key, uint32_t tick, const sockaddr_storage& peer,
                           const uint8_t* connect, size_t length);

  std::chrono::milliseconds slot_;
  Clock::duration tick_;
  Clock::time_point start_;
  int64_t slot_number_ = 0;
  Key current_{}, previous_{};
};

// SipHash-2-4 of `bytes` under the 128-bit `key`; the cookies' keyed hash.
uint64_t siphash24(const std::array<uint64_t, 2>& key, const uint8_t* bytes, size_t length);

}  // namespace brevanto::server
