/*
 * Checks conversions between binary IPv4/IPv6 addresses, socket addresses and text, and the lookup
 * of the current user's name. The IPv6 helpers build an address from 16-bit groups and print it
 * through both the tested code and the C library, so the two texts can be compared. Fixed tables
 * cover the edge cases, and a seeded random loop covers many more and parses each text back.
 * Refusal tests fill output buffers with a marker byte first, so that a write on failure shows.
 */
#include "engine/runtime/addr_text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// An IPv6 address as raw bytes in network order, the form that inet_ntop and inet_pton use.
struct Bytes16 {
  unsigned char b[16];
};

// Stores each group high byte first, so 0xfe80 becomes the bytes 0xfe, 0x80. Groups left out at
// the end stay zero. At most eight may be given, since nothing stops a ninth from being written
// past the array.
Bytes16 words(std::initializer_list<unsigned> groups) {
  Bytes16 out{};
  int i = 0;
  for (unsigned g : groups) {
    out.b[2 * i] = (unsigned char)(g >> 8);
    out.b[2 * i + 1] = (unsigned char)g;
    ++i;
  }
  return out;
}

// A null result becomes a visible text, because building a std::string from a null pointer is
// undefined. A refused address then fails the comparison with a readable message.
std::string ntop6(const Bytes16& a) {
  char text[INET6_ADDRSTRLEN];
  const char* r = addr_ntop(AF_INET6, a.b, text, sizeof text);
  return r != nullptr ? r : "<null>";
}

// Needs no null check: the family is known and INET6_ADDRSTRLEN has room for the longest IPv6 text
// with its NUL.
std::string system_ntop6(const Bytes16& a) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a.b, text, sizeof text);
}

// In fe80:0:0:0:abc:def0:0:10, for example, the run of three zero groups becomes "::", while the
// lone zero further on is printed as 0. Hex digits come out in lower case without leading zeros.
TEST(AddrText, Ipv6TextShortensTheLongestZeroRun) {
  const struct {
    Bytes16 address;
    const char* text;
  } cases[] = {
      {words({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {words({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {words({1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1"},  // the longer run
      {words({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},  // the first of two equal runs
      {words({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {words({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {words({0xfe80, 0, 0, 0, 0x0abc, 0xDEF0, 0, 0x10}), "fe80::abc:def0:0:10"},
      {words({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}), "::ffff:10.1.2.3"},  // IPv4-mapped
      {words({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::1.2.3.4"},  // IPv4-compatible
      {words({0, 0, 0, 0, 0, 0xfffe, 0x0a01, 0x0203}), "::fffe:a01:203"},
      {words({0, 0, 0, 0, 0, 1, 0x0a01, 0x0203}), "::1:a01:203"},
      {words({1, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}), "1::ffff:a01:203"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntop6(c.address), c.text);
    // Holds the table itself to the C library, so a wrong expectation can't pass unnoticed.
    EXPECT_EQ(system_ntop6(c.address), c.text);
  }
}

TEST(AddrText, Ipv6TextMatchesTheSystemForManyAddresses) {
  // The fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Half of the groups are drawn from this list, where three of the seven entries are zero.
  // Uniform 16-bit values would hardly ever produce the zero runs that shortening depends on.
  const unsigned choices[] = {0, 0, 0, 1, 0xffff, 0xabc, 0x1000};
  for (int round = 0; round < 20000; ++round) {
    Bytes16 a;
    for (int g = 0; g < 8; ++g) {
      unsigned w = (rng() & 1) ? choices[rng() % 7] : (rng() & 0xffff);
      a.b[2 * g] = (unsigned char)(w >> 8);
      a.b[2 * g + 1] = (unsigned char)w;
    }
    std::string ours = ntop6(a);
    ASSERT_EQ(ours, system_ntop6(a));
    // The text must also parse back to the same 16 bytes, which catches a shortened form that lost
    // or moved a group.
    Bytes16 back{};
    ASSERT_EQ(addr_pton(AF_INET6, ours.c_str(), back.b), 1) << ours;
    ASSERT_EQ(memcmp(back.b, a.b, 16), 0) << ours;
  }
}

TEST(AddrText, TextThatDoesNotFitIsRefusedWithEnospc) {
  const unsigned char v4[4] = {255, 255, 255, 255};
  char out[64];
  memset(out, '#', sizeof out);
  errno = 0;
  // The text has 15 characters and needs a sixteenth byte for its NUL, so 15 is the largest size
  // that must fail and 16 the smallest that must work.
  EXPECT_EQ(addr_ntop(AF_INET, v4, out, 15), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(addr_ntop(AF_INET, v4, out, 16), out);
  EXPECT_STREQ(out, "255.255.255.255");

  Bytes16 mapped = words({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203});
  errno = 0;
  EXPECT_EQ(addr_ntop(AF_INET6, mapped.b, out, strlen("::ffff:10.1.2.3")), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(addr_ntop(AF_INET6, mapped.b, out, strlen("::ffff:10.1.2.3") + 1), nullptr);
}

TEST(AddrText, OtherFamiliesAreRefusedWithEafnosupport) {
  unsigned char bytes[16] = {};
  char out[64];
  errno = 0;
  EXPECT_EQ(addr_ntop(AF_UNIX, bytes, out, sizeof out), nullptr);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  errno = 0;
  // An unsupported family gives -1 with errno set, distinct from the 0 that malformed text gives.
  EXPECT_EQ(addr_pton(AF_UNIX, "1.2.3.4", bytes), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

// Every text is checked against inet_pton as well, except the rows where our
// rules knowingly differ from glibc: IPv4 parts with leading zeros are
// accepted as decimal, and an IPv6 group may have more than four digits when
// its value fits 16 bits.
struct PtonCase {
  int family;
  const char* text;
  // The expected return value: 1 for a parsed address, 0 for malformed text.
  int result;
  bool same_as_glibc;
};

const PtonCase kPtonCases[] = {
    {AF_INET, "10.1.2.3", 1, true},
    {AF_INET, "0.0.0.0", 1, true},
    {AF_INET, "255.255.255.255", 1, true},
    {AF_INET, "010.001.002.003", 1, false},  // leading zeros: 10.1.2.3, not octal
    {AF_INET, "1.2.3", 0, true},
    {AF_INET, "1.2.3.256", 0, true},
    {AF_INET, "1.2.3.4.5", 0, true},
    {AF_INET, "1..2.3", 0, true},
    {AF_INET, "1.2.3.", 0, true},
    {AF_INET, ".1.2.3", 0, true},
    {AF_INET, "1.2.3.4 ", 0, true},
    {AF_INET, " 1.2.3.4", 0, true},
    {AF_INET, "1.2.3.-4", 0, true},
    {AF_INET, "0x1.2.3.4", 0, true},
    {AF_INET, "", 0, true},
    {AF_INET, "1000.2.3.4", 0, true},
    {AF_INET6, "::", 1, true},
    {AF_INET6, "::1", 1, true},
    {AF_INET6, "1::", 1, true},
    {AF_INET6, "1:2:3:4:5:6:7:8", 1, true},
    {AF_INET6, "FE80::AbC:def0", 1, true},
    {AF_INET6, "1:0:0:1::1", 1, true},
    {AF_INET6, "::ffff:10.1.2.3", 1, true},
    {AF_INET6, "::10.1.2.3", 1, true},
    {AF_INET6, "1:2:3:4:5:6:1.2.3.4", 1, true},
    {AF_INET6, "1:2:3:4:5::1.2.3.4", 1, true},
    {AF_INET6, "::ffff:010.1.2.3", 1, false},  // leading zeros in the IPv4 tail
    {AF_INET6, "00001::", 1, false},           // five digits, value fits 16 bits
    {AF_INET6, "10000::", 0, true},            // value above 16 bits
    {AF_INET6, "1:2:3:4:5:6:7:1.2.3.4", 0, true},  // IPv4 tail after seven groups
    {AF_INET6, "1:2:3:4:5:6:7", 0, true},
    {AF_INET6, "1:2:3:4:5:6:7:8:9", 0, true},
    {AF_INET6, "1:2:3:4:5:6:7:8::", 0, true},
    {AF_INET6, "1:2:3:4:5:6:7::8", 0, true},  // "::" must stand for a zero group
    {AF_INET6, "1::2::3", 0, true},
    {AF_INET6, ":::", 0, true},
    {AF_INET6, ":1::", 0, true},
    {AF_INET6, "1::2:", 0, true},
    {AF_INET6, "1:::2", 0, true},
    {AF_INET6, "::ffff:1.2.3", 0, true},
    {AF_INET6, "::ffff:1.2.3.4.5", 0, true},
    {AF_INET6, "::1.2.3.4:5", 0, true},
    {AF_INET6, "::g", 0, true},
    {AF_INET6, "1.2.3.4", 0, true},
    {AF_INET6, "", 0, true},
    {AF_INET6, ":", 0, true},
    {AF_INET6, "::1 ", 0, true},
};

TEST(AddrText, TextToAddressFollowsInetPton) {
  for (const PtonCase& c : kPtonCases) {
    unsigned char ours[16];
    // A marker fill, so that the bytes a refused text must leave alone can be recognised.
    memset(ours, 0xA5, sizeof ours);
    int r = addr_pton(c.family, c.text, ours);
    EXPECT_EQ(r, c.result) << c.text;
    if (r != 1) {
      for (unsigned char byte : ours) EXPECT_EQ(byte, 0xA5) << "output written for " << c.text;
    }
    if (!c.same_as_glibc) continue;
    unsigned char theirs[16];
    memset(theirs, 0xA5, sizeof theirs);
    ASSERT_EQ(inet_pton(c.family, c.text, theirs), r) << c.text;
    // An IPv4 address fills just the first 4 bytes. Refused texts are compared too, and then both
    // buffers must still hold the marker.
    EXPECT_EQ(memcmp(ours, theirs, c.family == AF_INET ? 4 : 16), 0) << c.text;
  }
}

TEST(AddrText, LeadingZerosReadAsDecimal) {
  unsigned char v4[4];
  ASSERT_EQ(addr_pton(AF_INET, "010.001.002.003", v4), 1);
  // Read as octal, the leading "010" would give 8 instead of 10.
  const unsigned char want[4] = {10, 1, 2, 3};
  EXPECT_EQ(memcmp(v4, want, 4), 0);
}

TEST(AddrText, SocketAddressRoundTrip) {
  struct sockaddr_storage storage;
  // The nonzero fill makes the zero checks below meaningful: the port, flow info and scope id must
  // be cleared by the call, not be zero by chance.
  memset(&storage, 0x5A, sizeof storage);
  ASSERT_EQ(sockaddr_from_text("10.1.2.3", (struct sockaddr*)&storage, AF_INET), 0);
  const auto* in4 = (const struct sockaddr_in*)&storage;
  EXPECT_EQ(in4->sin_family, AF_INET);
  EXPECT_EQ(in4->sin_port, 0);
  EXPECT_EQ(ntohl(in4->sin_addr.s_addr), 0x0A010203u);
  // sockaddr_to_text is given no buffer length, so the caller must provide the room.
  char text[ADDR_TEXT_SIZE];
  ASSERT_EQ(sockaddr_to_text((const struct sockaddr*)&storage, text), 0);
  EXPECT_STREQ(text, "10.1.2.3");

  memset(&storage, 0x5A, sizeof storage);
  ASSERT_EQ(sockaddr_from_text("fe80::1", (struct sockaddr*)&storage, AF_INET6), 0);
  const auto* in6 = (const struct sockaddr_in6*)&storage;
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_EQ(in6->sin6_port, 0);
  EXPECT_EQ(in6->sin6_flowinfo, 0u);
  EXPECT_EQ(in6->sin6_scope_id, 0u);
  ASSERT_EQ(sockaddr_to_text((const struct sockaddr*)&storage, text), 0);
  EXPECT_STREQ(text, "fe80::1");
}

TEST(AddrText, SocketAddressRefusesOtherFamiliesAndBadTexts) {
  struct sockaddr_storage storage;
  memset(&storage, 0x5A, sizeof storage);
  errno = 0;
  EXPECT_EQ(sockaddr_from_text("10.1.2.3", (struct sockaddr*)&storage, AF_UNIX), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(sockaddr_from_text("10.1.2", (struct sockaddr*)&storage, AF_INET), -1);
  EXPECT_EQ(sockaddr_from_text("10.1.2.3", (struct sockaddr*)&storage, AF_INET6), -1);
  // One scan after the three refused calls shows that none of them touched the structure, not even
  // its family field.
  const unsigned char* raw = (const unsigned char*)&storage;
  for (size_t i = 0; i < sizeof storage; ++i) ASSERT_EQ(raw[i], 0x5A) << i;

  struct sockaddr_un local;
  memset(&local, 0, sizeof local);
  local.sun_family = AF_UNIX;
  char text[ADDR_TEXT_SIZE];
  errno = 0;
  EXPECT_EQ(sockaddr_to_text((const struct sockaddr*)&local, text), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

// The size argument goes both ways. For a five-letter name, passing 5 returns 0 and sets it to 6,
// the room needed with the NUL; passing 6 returns 1 and sets it to 5, the length without it.
TEST(AddrText, UserNameIsCopiedOnlyWhenItFits) {
  struct passwd* entry = getpwuid(getuid());
  if (entry == nullptr) GTEST_SKIP() << "the current user has no password entry";
  // Copied because getpwuid returns static storage that a later lookup may overwrite.
  std::string name = entry->pw_name;
  int len = (int)name.size();

  char out[256];
  memset(out, '#', sizeof out);
  int size = len;  // no room for the NUL
  EXPECT_EQ(get_current_user_name(out, &size), 0);
  EXPECT_EQ(size, len + 1);
  EXPECT_EQ(out[0], '#');

  size = len + 1;
  EXPECT_EQ(get_current_user_name(out, &size), 1);
  EXPECT_EQ(size, len);
  EXPECT_EQ(std::string(out), name);
}

}  // namespace
