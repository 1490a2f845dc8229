/*
 * Derives a sequence number from a keyed hash of the peer's address and its connect, so that
 * checking one means computing it again instead of looking it up. make and holds both bring the
 * two keys up to date through rotate, then hash through sequence, which lays address and connect
 * out in one buffer for siphash24. The keys and the slot number are the only state that changes,
 * and both calls may change them.
 */
#include "server/udp_cookies.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/wire/udptrans_packet.h"

namespace brevanto::server {

namespace {

// Where a transport connect holds its attempt number, which its repeats change.
constexpr size_t kAttemptAt = 16;
// Family, port and address of the peer, ahead of the connect in what is hashed.
constexpr size_t kPeerBytes = 20;

// b must stay between 1 and 63: a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
  v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
  v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
  v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
}

uint64_t little_endian(const uint8_t* bytes, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// rotate divides by the slot, so zero or less becomes 1 ms.
UdpCookies::Clock::duration at_least_a_millisecond(std::chrono::milliseconds slot) {
  return slot.count() > 0 ? slot : std::chrono::milliseconds(1);
}

std::array<uint64_t, 2> random_key() {
  std::array<uint64_t, 2> key{};
  // A failed or short read draws the whole key again, each word from two draws.
  if (::getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    std::random_device device;
    for (uint64_t& word : key) word = (static_cast<uint64_t>(device()) << 32) | device();
  }
  return key;
}

// The peer's family, port and address, in a fixed layout.
void peer_bytes(const sockaddr_storage& peer, uint8_t out[kPeerBytes]) {
  // IPv4 fills only bytes 0 to 7; without the zeros the rest would be leftover stack bytes, and
  // the same peer would hash differently from call to call.
  std::memset(out, 0, kPeerBytes);
  std::memcpy(out, &peer.ss_family, sizeof peer.ss_family);
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    std::memcpy(out + 2, &v4.sin_port, 2);
    std::memcpy(out + 4, &v4.sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    std::memcpy(out + 2, &v6.sin6_port, 2);
    std::memcpy(out + 4, &v6.sin6_addr, 16);
  }
}

}  // namespace

uint64_t siphash24(const std::array<uint64_t, 2>& key, const uint8_t* bytes, size_t length) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
  const size_t whole = length - length % 8;
  for (size_t at = 0; at < whole; at += 8) {
    const uint64_t m = little_endian(bytes + at, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The one to seven bytes past the last whole word, or none, leave the top byte free for the
  // length: 45 bytes give 40 in words and 5 here.
  const uint64_t last =
      (static_cast<uint64_t>(length) << 56) | little_endian(bytes + whole, length % 8);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

UdpCookies::UdpCookies(std::chrono::milliseconds slot, Clock::time_point start)
    : slot_(std::chrono::duration_cast<std::chrono::milliseconds>(at_least_a_millisecond(slot))),
      start_(start),
      current_(random_key()),
      previous_(random_key()) {}

void UdpCookies::rotate(Clock::time_point now) {
  const int64_t number = now <= start_ ? 0 : (now - start_) / slot_;
  if (number <= slot_number_) return;
  // From slot 3 to 4 the current key lives on as the previous one. From 3 to 6 it is too old, so
  // both are drawn anew and no earlier sequence is matched by its key.
  previous_ = number == slot_number_ + 1 ? current_ : random_key();
  current_ = random_key();
  slot_number_ = number;
}

uint32_t UdpCookies::sequence(const Key& key, const sockaddr_storage& peer, const uint8_t* connect,
                              size_t length) {
  uint8_t bytes[kPeerBytes + UDPTRANS_MAX_PACKET];
  if (length > UDPTRANS_MAX_PACKET) length = UDPTRANS_MAX_PACKET;
  peer_bytes(peer, bytes);
  std::memcpy(bytes + kPeerBytes, connect, length);
  // Clears bytes 16 and 17 of the copy, not of the caller's connect, so repeats hash alike; a
  // shorter connect is left within its length.
  for (size_t i = kAttemptAt; i < kAttemptAt + 2 && i < length; ++i) bytes[kPeerBytes + i] = 0;
  const uint32_t initial_sq =
      static_cast<uint32_t>(siphash24(key, bytes, kPeerBytes + length)) & UDPTRANS_SEQ_MASK;
  // 0 would read as "no sequence chosen yet".
  return initial_sq != 0 ? initial_sq : 1;
}

uint32_t UdpCookies::make(const sockaddr_storage& peer, const uint8_t* connect, size_t length,
                          Clock::time_point now) {
  rotate(now);
  return sequence(current_, peer, connect, length);
}

bool UdpCookies::holds(uint32_t initial_sq, const sockaddr_storage& peer, const uint8_t* connect,
                       size_t length, Clock::time_point now) {
  // Must come before the comparison, or a key past its time would still count.
  rotate(now);
  return initial_sq == sequence(current_, peer, connect, length) ||
         initial_sq == sequence(previous_, peer, connect, length);
}

}  // namespace brevanto::server
