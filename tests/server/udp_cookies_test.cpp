// The initial sequences the UDP listener answers a connect with instead of
// remembering it: only the answer's own sequence, for the same connect from
// the same address and port, within its slot and the next, is taken back.

#include "server/udp_cookies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/udp_connect.h"

namespace brevanto::test {
namespace {

using server::UdpCookies;
using std::chrono::milliseconds;

sockaddr_storage peer_at(const char* address, uint16_t port) {
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  inet_pton(AF_INET, address, &v4.sin_addr);
  return peer;
}

sockaddr_storage peer6_at(const char* address, uint16_t port) {
  sockaddr_storage peer{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &v6.sin6_addr);
  return peer;
}

// The reference vector of the hash's authors: key 00..0f, message 00..0e.
TEST(UdpCookies, KeyedHashGivesTheReferenceValue) {
  const std::array<uint64_t, 2> key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<uint8_t> message(15);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(server::siphash24(key, message.data(), message.size()), 0xa129ca6149be45e5ULL);
}

TEST(UdpCookies, OnlyTheAnswersOwnSequenceForTheSameConnectAndPeerHoldsForTwoSlots) {
  const milliseconds slot(10000);
  const auto start = UdpCookies::Clock::now();
  const std::vector<uint8_t> connect = transport_connect(7, 4000, "localhost");
  const sockaddr_storage peer = peer_at("127.0.0.1", 5000);
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> changed = connect;
    changed[at] = value;
    return changed;
  };
  struct Case {
    const char* what;
    milliseconds made, checked;  // after the start
    sockaddr_storage from;
    std::vector<uint8_t> connect;
    uint32_t offset;  // added to the sequence the answer gave
    bool holds;
  } cases[] = {
      {"the answer's own sequence at once", milliseconds(0), milliseconds(0), peer, connect, 0,
       true},
      {"a repeat of the connect: only its attempt number differs", milliseconds(0),
       milliseconds(100), peer, with(17, 3), 0, true},
      {"made late in a slot, back early in the next", milliseconds(9900), milliseconds(10100), peer,
       connect, 0, true},
      {"made early in a slot, back late in the next", milliseconds(0), milliseconds(19900), peer,
       connect, 0, true},
      {"two slots later: an old answer", milliseconds(9900), milliseconds(20000), peer, connect, 0,
       false},
      {"a guess one off", milliseconds(0), milliseconds(0), peer, connect, 1, false},
      {"from another address", milliseconds(0), milliseconds(0), peer_at("127.0.0.2", 5000),
       connect, 0, false},
      {"from another port", milliseconds(0), milliseconds(0), peer_at("127.0.0.1", 5001), connect,
       0, false},
      {"from an IPv6 peer", milliseconds(0), milliseconds(0), peer6_at("::1", 5000), connect, 0,
       false},
      {"another connect: its initial sequence", milliseconds(0), milliseconds(0), peer, with(7, 2),
       0, false},
      {"another connect: its target port", milliseconds(0), milliseconds(0), peer, with(23, 1), 0,
       false},
      {"another connect: its tag", milliseconds(0), milliseconds(0), peer, with(281, 'x'), 0,
       false},
      {"another connect: its flags", milliseconds(0), milliseconds(0), peer, with(19, 0x22), 0,
       false},
  };
  for (const Case& c : cases) {
    UdpCookies cookies(slot, start);
    const uint32_t made = cookies.make(peer, connect.data(), connect.size(), start + c.made);
    EXPECT_NE(made, 0u) << c.what;
    EXPECT_EQ(made & ~0x3FFFFFFFu, 0u) << c.what << ": a 30-bit sequence";
    EXPECT_EQ(cookies.holds(made + c.offset, c.from, c.connect.data(), c.connect.size(),
                            start + c.checked),
              c.holds)
        << c.what;
  }
}

// The key is drawn per process, and again every slot: a sequence seen once
// tells nothing of the next slot's, nor of another server's.
TEST(UdpCookies, KeysAreRandomAndChangeEverySlot) {
  const milliseconds slot(1000);
  const auto start = UdpCookies::Clock::now();
  const std::vector<uint8_t> connect = transport_connect(7, 4000, "localhost");
  const sockaddr_storage peer = peer_at("127.0.0.1", 5000);
  UdpCookies one(slot, start), other(slot, start);
  const uint32_t first = one.make(peer, connect.data(), connect.size(), start);
  EXPECT_NE(other.make(peer, connect.data(), connect.size(), start), first);
  EXPECT_EQ(one.make(peer, connect.data(), connect.size(), start + milliseconds(999)), first)
      << "the key changed within its slot";
  EXPECT_NE(one.make(peer, connect.data(), connect.size(), start + slot), first);
}

// All 30 bits of a sequence are the keyed hash, nothing set aside for a
// time: a guess holds with a chance of 2^-30 under each key. Any bit of it
// changed does not hold, and the answers to as many peers at one instant
// spread over every value of its leading byte.
TEST(UdpCookies, EveryBitOfASequenceIsTheHash) {
  const milliseconds slot(10000);
  const auto start = UdpCookies::Clock::now();
  const std::vector<uint8_t> connect = transport_connect(7, 4000, "localhost");
  UdpCookies cookies(slot, start);
  const sockaddr_storage peer = peer_at("127.0.0.1", 5000);
  const uint32_t made = cookies.make(peer, connect.data(), connect.size(), start);
  for (int bit = 0; bit < 30; ++bit)
    EXPECT_FALSE(cookies.holds(made ^ (1u << bit), peer, connect.data(), connect.size(), start))
        << "bit " << bit;
  std::set<uint32_t> leading;
  for (uint16_t port = 1024; port < 1024 + 4096; ++port)
    leading.insert(cookies.make(peer_at("127.0.0.1", port), connect.data(), connect.size(),
                                start + milliseconds(port % 1000)) >>
                   22);
  EXPECT_GE(leading.size(), 250u) << "the leading byte tells something else than the hash";
}

}  // namespace
}  // namespace brevanto::test
