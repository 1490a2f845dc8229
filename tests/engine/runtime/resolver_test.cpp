/*
 * Drives the host-name resolver with sources the tests control: injected lookup functions, hosts
 * files in private network namespaces, a NetBIOS responder on its own thread and a provider that
 * makes up the host name. The lookups are plain functions, so call counts, results and errno pass
 * through globals that the fixture resets before each test. Failed calls are judged by the error
 * code they leave behind, read directly after the call. The tests of local names first build the
 * published lists with load_local_host_identity and then ask is_local_host. NetBIOS packets are
 * also checked byte by byte, apart from the network.
 */
#include "engine/runtime/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/netbios.h"
#include "engine/runtime/netinfo.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::PrivateNetns;
using brevanto::test::TempDir;
using brevanto::test::wait_until;

// ---- Injected lookups (plain functions: the resolver takes a function pointer) ----

std::atomic<int> g_lookup_calls{0};
// Atomic, because the resolver runs lookups on a thread of its own while the test writes these
// from the main thread.
std::atomic<int> g_lookup_result{EAI_NONAME};
std::atomic<int> g_lookup_errno{0};

// Fails with whatever result the test has chosen and counts the attempt, which is how the retry
// tests see the number of rounds.
int failing_lookup(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  g_lookup_calls++;
  *result = nullptr;
  // errno belongs to a thread, so it is set here, on the thread that runs the lookup. The
  // EAI_SYSTEM case checks that it is carried over to the caller.
  errno = g_lookup_errno.load();
  return g_lookup_result.load();
}

// The system's own lookup, counted.
int counted_system_lookup(const char* host, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result) {
  // Counting before the real call lets a test prove that a definite answer was asked for once.
  g_lookup_calls++;
  return getaddrinfo(host, service, hints, result);
}

// Points to a latch on the stack of the running test. The test has to wait for g_silent_returned
// before it ends, or the blocked lookup would use a destroyed latch.
Latch* g_release_silent = nullptr;
std::atomic<int> g_silent_returned{0};

// Answers only when the test lets it go, long after any caller gave up.
int silent_lookup(const char*, const char* service, const struct addrinfo*, struct addrinfo** result) {
  g_lookup_calls++;
  g_release_silent->wait(std::chrono::seconds(120));
  struct addrinfo hints = {};
  // A numeric address needs no name service, yet the list still comes from getaddrinfo and can be
  // released like a real answer.
  hints.ai_flags = AI_NUMERICHOST;
  int rc = getaddrinfo("127.0.0.1", service, &hints, result);  // freed by the resolver
  // Raised last, so a count of 1 means the lookup is done with the latch and has its answer.
  g_silent_returned++;
  return rc;
}

// Names of one test host, resolved by a table; anything else is unknown.
int table_lookup(const char* host, const char* service, const struct addrinfo* hints,
                 struct addrinfo** result) {
  g_lookup_calls++;
  const char* address = nullptr;
  // Host names are compared without case, because tests use spellings such as "Build-PC7".
  if (strcasecmp(host, "build-pc7.example.test") == 0) address = "10.200.0.5";
  if (strcasecmp(host, "dual.example.test") == 0) address = "fd00::5";
  if (!address) return EAI_NONAME;
  // The copy keeps the family and socket type the resolver asked for and replaces just the flags,
  // so the table's address is parsed and not looked up.
  struct addrinfo numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST;
  return getaddrinfo(address, service, &numeric, result);
}

// Builds the expected code: the plain value marked as a socket error, so that it can be compared
// with last_socket_error.
uint32_t socket_error(uint32_t value) { return errcode_make(value, ERRCODE_KIND_SOCKET); }
// Reads errno of the calling thread, so use it directly after the failed call, before another call
// can change errno.
uint32_t last_socket_error() { return errcode_from_errno(ERRCODE_KIND_SOCKET); }

// A slot of any other family gives an empty text, so an unfilled slot fails the comparison with an
// address.
std::string slot_text(const struct sockaddr_storage& slot) {
  char text[INET6_ADDRSTRLEN] = "";
  if (slot.ss_family == AF_INET)
    inet_ntop(AF_INET, &((const sockaddr_in&)slot).sin_addr, text, sizeof text);
  else if (slot.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &((const sockaddr_in6&)slot).sin6_addr, text, sizeof text);
  return text;
}

// The port as it sits in the slot: two bytes, high byte first.
int slot_port_bytes(const struct sockaddr_storage& slot) {
  const unsigned char* p = slot.ss_family == AF_INET
                               ? (const unsigned char*)&((const sockaddr_in&)slot).sin_port
                               : (const unsigned char*)&((const sockaddr_in6&)slot).sin6_port;
  // Working on the bytes also checks their order. Port 8080 is 0x1F90, so the slot must hold 0x1F
  // and 0x90: 31 * 256 + 144 = 8080.
  return (p[0] << 8) | p[1];
}

std::vector<std::string> published_names() {
  char names[32][RESOLVER_NAME_SIZE];
  int count = resolver_local_host_names(names, 32);
  // The returned count is cut to the 32 rows of the array, so a larger count cannot read past its
  // end.
  return std::vector<std::string>(names, names + std::min(count, 32));
}

std::vector<std::string> published_addresses() {
  char addresses[64][RESOLVER_NAME_SIZE];
  int count = resolver_local_host_addresses(addresses, 64);
  // Cut to the 64 rows for the same reason as in published_names.
  return std::vector<std::string>(addresses, addresses + std::min(count, 64));
}

// Compares exactly, case included, unlike is_local_host. The published names must therefore have
// the expected spelling.
bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Gives each test an initialised resolver. The overrides a test makes live outside the fixture
// object, so TearDown has to take them back.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(resolver_init(), 1);
    // Counts and results left by an earlier test would otherwise leak into this one.
    g_lookup_calls = 0;
    g_lookup_result = EAI_NONAME;
    g_lookup_errno = 0;
  }
  void TearDown() override {
    // Takes back the lookup, time bound, cluster file and provider before the cleanup, since a
    // setting left in place would reach the next test of the same process. A new override used by
    // a test needs its own line here.
    resolver_set_lookup(nullptr);
    resolver_set_time_bound_ms(2000);
    resolver_set_cluster_conf_path(nullptr);
    netinfo_set_provider(nullptr);
    resolver_cleanup();
  }
};

// ---- keyword_lookup ----

const keyword_entry kOptions[] = {
    {"verbose", 1, 10}, {"version", 4, 11}, {"quiet", 2, 12}, {"query", 3, 13}, {"", 0, 0},
    {"after-end", 1, 99},
};

// A text matches a keyword when it is a prefix of it and has at least the entry's minimum length;
// the first match gives the result, which is the entry's index. "ver" stops at "verbose", minimum
// 1, and never gets to "version", which asks for 4. "que" differs from "quiet" in its third letter
// and so reaches "query" at index 3.
TEST(KeywordLookup, AbbreviationsDownToTheMinimumLengthEarlierEntriesWin) {
  struct Case {
    const char* text;
    int index;
    const char* shows;
  } cases[] = {
      {"v", 0, "one letter is enough for the first entry"},
      {"ver", 0, "an earlier entry wins over a later one that also matches"},
      {"vers", 1, "the later entry once the text leaves the earlier one"},
      {"ver", 0, "same text, same answer"},
      {"version", 1, "the full keyword"},
      {"q", -1, "shorter than every minimum"},
      {"qu", 2, "quiet at its minimum of 2"},
      {"que", 3, "query at its minimum of 3"},
      {"quiet", 2, "the full keyword"},
      {"quieter", -1, "a text longer than the keyword never matches"},
      {"Verbose", -1, "comparison is case-sensitive"},
      {"", -1, "the empty text matches nothing"},
      {"after-end", -1, "entries after the end marker are never read"},
      {"x", -1, "no keyword at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyword_lookup(c.text, kOptions), c.index) << c.text << ": " << c.shows;
}

// Each table has its end marker at index 1 and a matching "beta" at index 2, so a walk that ran on
// would return 2 instead of -1. In the last two tables the marker itself is spelled "beta", which
// shows that a minimum of 0 or below ends the walk before the keyword is compared.
TEST(KeywordLookup, EveryKindOfEndMarkerStopsTheWalk) {
  const keyword_entry empty_keyword[] = {{"alpha", 1, 1}, {"", 1, 2}, {"beta", 1, 3}, {nullptr, 0, 0}};
  const keyword_entry null_keyword[] = {{"alpha", 1, 1}, {nullptr, 1, 2}, {"beta", 1, 3}, {nullptr, 0, 0}};
  const keyword_entry zero_minimum[] = {{"alpha", 1, 1}, {"beta", 0, 2}, {"beta", 1, 3}, {nullptr, 0, 0}};
  const keyword_entry negative_minimum[] = {{"alpha", 1, 1}, {"beta", -1, 2}, {"beta", 1, 3}, {nullptr, 0, 0}};
  for (const keyword_entry* table : {empty_keyword, null_keyword, zero_minimum, negative_minimum}) {
    EXPECT_EQ(keyword_lookup("al", table), 0);
    EXPECT_EQ(keyword_lookup("beta", table), -1);
  }
}

// ---- Numeric texts and names to slots ----

TEST_F(ResolverTest, NumericTextsFillOneSlotWithoutAskingTheResolver) {
  // With this lookup installed, a numeric text that was passed on by mistake would fail and be
  // counted.
  resolver_set_lookup(failing_lookup);
  struct Case {
    const char* host;
    int family;
    int port;
    int slot_family;
    const char* address;
  } cases[] = {
      {"10.0.0.1", AF_INET6, 8080, AF_INET, "10.0.0.1"},  // the family does not restrict numeric text
      {"10.0.0.1", 0, 33001, AF_INET, "10.0.0.1"},
      {"::1", AF_INET, 443, AF_INET6, "::1"},
      {"fd00::17", 0, 1, AF_INET6, "fd00::17"},
      {"010.001.002.003", AF_INET, 65535, AF_INET, "10.1.2.3"},
  };
  for (const Case& c : cases) {
    struct sockaddr_storage slots[4];
    // Filling with 0xAA makes sure that the checked fields were written and were not zero by
    // chance.
    memset(slots, 0xAA, sizeof slots);
    ASSERT_EQ(resolve_host_addresses(c.host, c.family, c.port, SOCK_STREAM, 10, 100, slots, 4), 1) << c.host;
    EXPECT_EQ(slots[0].ss_family, c.slot_family) << c.host;
    EXPECT_EQ(slot_text(slots[0]), c.address) << c.host;
    EXPECT_EQ(slot_port_bytes(slots[0]), c.port) << c.host << ": port in network order";
  }
  EXPECT_EQ(g_lookup_calls.load(), 0);
}

TEST_F(ResolverTest, LocalhostResolvesToLoopbackSlotsOfTheAskedFamilyWithThePort) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});  // a failed look-up would fall back to broadcasts
  struct sockaddr_storage slots[8];
  int found = resolve_host_addresses("localhost", AF_INET, 4711, SOCK_STREAM, 10, 100, slots, 8);
  ASSERT_GE(found, 1) << errcode_text(last_socket_error());
  for (int i = 0; i < found; i++) {
    EXPECT_EQ(slots[i].ss_family, AF_INET);
    // rfind with position 0 can match only at the start, so this tests for the prefix "127." and
    // accepts any loopback address of that range.
    EXPECT_EQ(slot_text(slots[i]).rfind("127.", 0), 0u) << slot_text(slots[i]);
    EXPECT_EQ(slot_port_bytes(slots[i]), 4711);
  }
  // Each address once, even for "any socket type" where the system lists one
  // entry per socket type.
  found = resolve_host_addresses("localhost", AF_INET, 80, 0, 10, 100, slots, 8);
  ASSERT_GE(found, 1);
  for (int i = 1; i < found; i++) EXPECT_NE(slot_text(slots[i]), slot_text(slots[0]));
}

TEST_F(ResolverTest, ResultsStopAtTheSlotCount) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});  // a failed look-up would fall back to broadcasts
  struct sockaddr_storage slots[2];
  // The second slot is never offered to the call. Zeroed beforehand, its family would change if
  // the call wrote too far.
  memset(slots, 0, sizeof slots);
  EXPECT_EQ(resolve_host_addresses("localhost", 0, 80, SOCK_DGRAM, 10, 100, slots, 1), 1);
  EXPECT_EQ(slots[1].ss_family, 0) << "nothing written past the last slot";
}

TEST_F(ResolverTest, BadArgumentsFailWithEinval) {
  struct sockaddr_storage slot;
  // The result 0 also stands for an unsuccessful lookup, so the error code is what tells bad
  // arguments apart. A null host, an empty host and a slot count of 0 are all refused.
  EXPECT_EQ(resolve_host_addresses(nullptr, 0, 80, SOCK_STREAM, 10, 100, &slot, 1), 0);
  EXPECT_EQ(last_socket_error(), socket_error(EINVAL));
  EXPECT_EQ(resolve_host_addresses("", 0, 80, SOCK_STREAM, 10, 100, &slot, 1), 0);
  EXPECT_EQ(resolve_host_addresses("localhost", 0, 80, SOCK_STREAM, 10, 100, &slot, 0), 0);
  EXPECT_EQ(last_socket_error(), socket_error(EINVAL));
}

// This entry point returns EAI codes and a linked list like the system call, and the caller
// releases the list with freeaddrinfo. The service is passed as text and must appear in each entry
// as a port in network order.
TEST_F(ResolverTest, GetaddrinfoKeepsTheSystemContractForAnswersItGets) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  ASSERT_EQ(resolver_getaddrinfo("localhost", "8443", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  for (struct addrinfo* p = list; p; p = p->ai_next) {
    EXPECT_EQ(p->ai_family, AF_INET);
    EXPECT_EQ(p->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(ntohs(((sockaddr_in*)p->ai_addr)->sin_port), 8443);
  }
  freeaddrinfo(list);
}

// ---- Time bound ----

TEST_F(ResolverTest, ALookupThatNeverAnswersGivesHostNotFoundWithinTheBound) {
  Latch release;
  // The latch must be published before the lookup is installed, since the lookup uses the pointer
  // without checking it.
  g_release_silent = &release;
  g_silent_returned = 0;
  resolver_set_lookup(silent_lookup);
  resolver_set_time_bound_ms(200);
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  auto start = std::chrono::steady_clock::now();
  int rc = resolver_getaddrinfo("dead-dns.example.test", "80", &hints, &list);
  auto waited = std::chrono::steady_clock::now() - start;
  // A time-out is reported as an unknown name and not as EAI_AGAIN, the result that
  // resolve_host_addresses would retry.
  EXPECT_EQ(rc, EAI_NONAME);
  EXPECT_EQ(list, nullptr);
  // The bound is 200 ms. The lower limit leaves some room for timing, while the upper one leaves
  // plenty for a slow machine and is still far below the 120 seconds the lookup may wait.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the caller must not wait for the lookup";
  EXPECT_EQ(g_lookup_calls.load(), 1);
  EXPECT_EQ(g_silent_returned.load(), 0) << "the lookup was still blocked when the caller returned";
  // The late answer is thrown away by the resolver thread (the leak checker
  // would see it otherwise).
  release.open();
  // This wait also protects the latch, which goes out of scope at the end of the test while the
  // lookup thread may still be using it.
  EXPECT_TRUE(wait_until([] { return g_silent_returned.load() == 1; }));
}

TEST_F(ResolverTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});  // a failed look-up would fall back to broadcasts
  const int kThreads = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &good] {
      for (int round = 0; round < 5; round++) {
        struct sockaddr_storage slot;
        // Each call has a port of its own: thread 7 in round 4 asks for 1000 + 70 + 4 = 1074. An
        // answer handed to the wrong caller therefore shows up as a wrong port.
        int port = 1000 + t * 10 + round;
        // The slot is read only after the call has reported one address, as it is uninitialised
        // until then.
        if (resolve_host_addresses("localhost", AF_INET, port, SOCK_STREAM, 10, 100, &slot, 1) == 1 &&
            slot_port_bytes(slot) == port)
          good++;
        // The answer is not used. The call makes readers of the local-host lists run at the same
        // time as the lookups.
        is_local_host("localhost");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 5 rounds make 40 good answers.
  EXPECT_EQ(good.load(), kThreads * 5);
}

// ---- Resolver errors ----
// Tests whose look-ups may fail run in a private network namespace: a failure
// falls back to NetBIOS broadcasts.

TEST_F(ResolverTest, ResolverResultsMapToEngineSocketErrors) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  resolver_set_lookup(failing_lookup);
  struct Case {
    // Each case gives the result of the lookup, the errno it leaves and the engine value expected.
    // The errno matters just for EAI_SYSTEM, where it becomes the error itself.
    int rc;
    int sys_errno;
    uint32_t value;
  } cases[] = {
      {EAI_AGAIN, 0, ERRCODE_TRY_AGAIN},     {EAI_FAIL, 0, ERRCODE_NO_RECOVERY},
      {EAI_FAMILY, 0, EPFNOSUPPORT},         {EAI_MEMORY, 0, ENOMEM},
      {EAI_NODATA, 0, ERRCODE_NO_DATA},      {EAI_NONAME, 0, ERRCODE_HOST_NOT_FOUND},
      {EAI_SYSTEM, ENETDOWN, ENETDOWN},      // errno of the resolver thread reaches the caller
      {EAI_SERVICE, 0, EINVAL},              {EAI_BADFLAGS, 0, EINVAL},
  };
  for (const Case& c : cases) {
    g_lookup_result = c.rc;
    g_lookup_errno = c.sys_errno;
    struct sockaddr_storage slot;
    // Two retries with a 1 ms wait keep the EAI_AGAIN case short, as it is the one result here
    // that is tried again.
    EXPECT_EQ(resolve_host_addresses("nowhere.example.test", 0, 80, SOCK_STREAM, 2, 1, &slot, 1), 0);
    EXPECT_EQ(last_socket_error(), socket_error(c.value)) << gai_strerror(c.rc);
  }
}

TEST_F(ResolverTest, OnlyTemporaryFailuresAreRetried) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  resolver_set_lookup(failing_lookup);
  struct Case {
    int rc;
    int retries;
    int wait_ms;
    // For EAI_AGAIN the number of calls is retries + 1: 3 gives 4, 0 gives 1 and -1 gives none. A
    // wait of 0 ms does not switch the retries off, and EAI_NONAME ends after the first call.
    int calls;
  } cases[] = {
      {EAI_AGAIN, 3, 1, 4},  {EAI_AGAIN, 3, 0, 4},  {EAI_AGAIN, 0, 1, 1},
      {EAI_NONAME, 3, 1, 1}, {EAI_AGAIN, -1, 1, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case, because the expected counts are not cumulative.
    g_lookup_calls = 0;
    g_lookup_result = c.rc;
    struct sockaddr_storage slot;
    EXPECT_EQ(resolve_host_addresses("nowhere.example.test", 0, 80, SOCK_STREAM, c.retries, c.wait_ms, &slot, 1), 0);
    EXPECT_EQ(g_lookup_calls.load(), c.calls) << gai_strerror(c.rc) << " retries " << c.retries;
  }
  // Looks at the error of the last case, the one with -1 retries. That case has to stay at the end
  // of the table.
  EXPECT_EQ(last_socket_error(), socket_error(EINVAL)) << "no call made at all";
}

// The system resolver reads only the namespace's own hosts file, so the name
// is definitely unknown rather than unreachable: host not found, asked once.
TEST_F(ResolverTest, ANameThatNoSourceKnowsFailsWithHostNotFound) {
  PrivateNetns files_only;
  files_only.hosts = "127.0.0.1 localhost\n";
  // With files as the sole source, the name service gives a definite no and cannot report a
  // temporary failure, which would be retried.
  files_only.nsswitch = "hosts: files\n";
  RUN_IN_PRIVATE_NETNS(files_only);
  resolver_set_lookup(counted_system_lookup);
  struct sockaddr_storage slot;
  EXPECT_EQ(resolve_host_addresses("no-such-host.invalid", 0, 80, SOCK_STREAM, 10, 100, &slot, 1), 0);
  EXPECT_EQ(last_socket_error(), socket_error(ERRCODE_HOST_NOT_FOUND));
  EXPECT_EQ(g_lookup_calls.load(), 1) << "a definite answer is not retried";
}

// Same silent lookup as in the test of resolver_getaddrinfo, now through resolve_host_addresses.
// Ten retries are allowed, but the time-out counts as final, so the caller waits for one bound of
// 100 ms and not for eleven.
TEST_F(ResolverTest, ALookupThatNeverAnswersEndsInHostNotFound) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  Latch release;
  g_release_silent = &release;
  g_silent_returned = 0;
  resolver_set_lookup(silent_lookup);
  resolver_set_time_bound_ms(100);
  struct sockaddr_storage slot;
  EXPECT_EQ(resolve_host_addresses("dead-dns.example.test", 0, 80, SOCK_STREAM, 10, 100, &slot, 1), 0);
  EXPECT_EQ(last_socket_error(), socket_error(ERRCODE_HOST_NOT_FOUND));
  EXPECT_EQ(g_lookup_calls.load(), 1) << "a time-out is not retried";
  release.open();
  // As above, the lookup has to be finished before the local latch is destroyed.
  EXPECT_TRUE(wait_until([] { return g_silent_returned.load() == 1; }));
}

// ---- sock_open_for_host ----

TEST_F(ResolverTest, SockOpenForHostOpensAnUnconnectedCloseOnExecSocket) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});  // a failed look-up would fall back to broadcasts
  struct sockaddr_storage address;
  // Returns the descriptor and stores the resolved address, port included, for the caller to
  // connect to later. The caller owns the descriptor and closes it.
  int fd = sock_open_for_host("localhost", AF_INET, SOCK_STREAM, 5555, &address);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(address.ss_family, AF_INET);
  EXPECT_EQ(slot_port_bytes(address), 5555);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  // A socket without a peer makes getpeername fail with ENOTCONN, which proves that no connection
  // was made.
  EXPECT_EQ(getpeername(fd, (struct sockaddr*)&peer, &length), -1);
  EXPECT_EQ(errno, ENOTCONN);
  close(fd);

  // Without a host the socket is bound locally instead. Port 0 lets the system choose, and
  // `address` must then hold the port it really got.
  fd = sock_open_for_host(nullptr, AF_INET, SOCK_DGRAM, 0, &address);
  ASSERT_GE(fd, 0);
  int type = 0;
  // getsockopt reads the length as the size of the buffer, so the value left by getpeername has to
  // be replaced.
  length = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_NE(slot_port_bytes(address), 0) << "bound to a port the system chose";
  close(fd);

  // A raw socket type is refused with -1 and EINVAL, so there is no descriptor to close here.
  EXPECT_EQ(sock_open_for_host("localhost", 0, SOCK_RAW, 1, &address), -1);
  EXPECT_EQ(last_socket_error(), socket_error(EINVAL));
}

// ---- NetBIOS packets ----

TEST(NetbiosName, FirstLabelUpperCasePaddedWithBlanksAndSuffixZero) {
  struct Case {
    const char* host;
    const char* name15;
  } cases[] = {
      {"build-pc7.corp.example", "BUILD-PC7      "},
      {"build-pc7", "BUILD-PC7      "},
      {"averyveryverylonghostname.example", "AVERYVERYVERYLO"},
      {"", "               "},
      {".leading-dot", "               "},
  };
  // A NetBIOS name has 16 bytes: 15 for the text and one suffix. "build-pc7" has 9 characters and
  // gets six blanks; a longer label is cut at 15. A host that is empty or starts with a dot has an
  // empty first label and becomes all blanks.
  for (const Case& c : cases) {
    unsigned char name[NETBIOS_NAME_SIZE];
    netbios_make_name(c.host, name);
    EXPECT_EQ(std::string((const char*)name, 15), c.name15) << c.host;
    EXPECT_EQ(name[15], 0x00) << c.host;
  }
}

TEST(NetbiosQuery, RequestBytesForAHostName) {
  unsigned char name[NETBIOS_NAME_SIZE];
  netbios_make_name("build-pc7.corp.example", name);
  unsigned char request[NETBIOS_QUERY_SIZE];
  // 50 bytes are the 12 of the header, a length byte, 32 letters, the end of the name and 4 for
  // type and class. Each of the 16 name bytes becomes two letters, one per half byte added to 'A':
  // 'B' is 0x42 and gives 'E' and 'C', a blank is 0x20 and gives "CA", and the zero suffix gives
  // "AA".
  ASSERT_EQ(netbios_build_query(name, 0x1234, request), 50);
  const unsigned char expected[50] = {
      0x12, 0x34, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
      0x20,                                                                    // label length 32
      'E', 'C', 'F', 'F', 'E', 'J', 'E', 'M', 'E', 'E', 'C', 'N',              // B U I L D -
      'F', 'A', 'E', 'D', 'D', 'H',                                            // P C 7
      'C', 'A', 'C', 'A', 'C', 'A', 'C', 'A', 'C', 'A', 'C', 'A',              // six blanks
      'A', 'A',                                                                // suffix 0x00
      0x00,                                                                    // end of name
      0x00, 0x20, 0x00, 0x01,                                                  // NB, IN
  };
  EXPECT_EQ(memcmp(request, expected, sizeof expected), 0);
}

TEST(NetbiosQuery, TransactionIdsAreFifteenBitRandomValues) {
  bool differ = false;
  uint16_t first = 0;
  ASSERT_EQ(netbios_new_transaction_id(&first), 0);
  for (int i = 0; i < 64; i++) {
    uint16_t id = 0;
    ASSERT_EQ(netbios_new_transaction_id(&id), 0);
    // The top bit must stay clear, so ids lie between 0 and 0x7FFF.
    EXPECT_EQ(id & 0x8000, 0);
    // One id different from the first is enough. That 64 random values all equal it is too
    // unlikely to matter.
    differ = differ || id != first;
  }
  EXPECT_TRUE(differ);
}

// A positive answer for `host` with id 0x4321 and address 192.0.2.77.
std::vector<unsigned char> answer_for(const char* host) {
  unsigned char name[NETBIOS_NAME_SIZE];
  netbios_make_name(host, name);
  unsigned char query[NETBIOS_QUERY_SIZE];
  // The answer repeats the name in the same encoding as the question, so a query is built first
  // and its first 46 bytes are reused.
  netbios_build_query(name, 0x4321, query);
  const unsigned char rest[] = {
      0x00, 0x20, 0x00, 0x01,  // NB, IN
      0x00, 0x04, 0x93, 0xE0,  // time to live
      0x00, 0x06,              // resource data length
      0x00, 0x00,              // NetBIOS flags
      192,  0,    2,    77,    // address
  };
  // 46 bytes of header and name plus 16 of resource record make 62. The data length sits at
  // offsets 54 and 55 and the address at 58 to 61, which the tests below rely on when they patch
  // single bytes.
  unsigned char bytes[46 + sizeof rest];
  memcpy(bytes, query, 46);  // the question's header and name
  memcpy(bytes + 46, rest, sizeof rest);
  bytes[2] = 0x85;  // response, authoritative, recursion desired
  bytes[3] = 0x00;
  bytes[5] = 0x00;  // no question
  bytes[7] = 0x01;  // one answer
  return std::vector<unsigned char>(bytes, bytes + sizeof bytes);
}

TEST(NetbiosAnswer, AcceptedOnlyWhenItAnswersTheNameAndIdAsked) {
  unsigned char name[NETBIOS_NAME_SIZE];
  netbios_make_name("build-pc7.corp.example", name);
  // Built from the short name, while the parser is asked about "build-pc7.corp.example". Both give
  // the same NetBIOS name, because only the first label counts.
  const std::vector<unsigned char> good = answer_for("build-pc7");
  ASSERT_EQ(good.size(), 62u);

  struct Case {
    const char* shows;
    std::vector<unsigned char> data;
    uint16_t id;
    bool accepted;
  };
  // Copies the good answer and applies one change, so a rejected case is rejected for that change
  // alone.
  auto with = [&](std::function<void(std::vector<unsigned char>&)> change) {
    std::vector<unsigned char> data = good;
    change(data);
    return data;
  };
  // The changed offsets are those of the packet: 2 and 3 hold the flags, 5 and 7 the low bytes of
  // the question and answer counts, 12 the label length, 45 the end of the name and 55 the low
  // byte of the data length. The value 0xA8 keeps the response bit but sets opcode 5. Extra bytes
  // after the 62 are allowed, a missing one is not.
  std::vector<Case> cases = {
      {"the answer asked for", good, 0x4321, true},
      {"longer datagram", with([](auto& d) { d.insert(d.end(), 12, 0); }), 0x4321, true},
      {"other transaction id", good, 0x4322, false},
      {"answer about another name", answer_for("other-pc"), 0x4321, false},
      {"truncated to 61 bytes", with([](auto& d) { d.pop_back(); }), 0x4321, false},
      {"empty", {}, 0x4321, false},
      {"not a response", with([](auto& d) { d[2] = 0x05; }), 0x4321, false},
      {"other opcode", with([](auto& d) { d[2] = 0xA8; }), 0x4321, false},
      {"broadcast flag set", with([](auto& d) { d[3] = 0x10; }), 0x4321, false},
      {"negative result code", with([](auto& d) { d[3] = 0x03; }), 0x4321, false},
      {"question count above 0", with([](auto& d) { d[5] = 1; }), 0x4321, false},
      {"no answer", with([](auto& d) { d[7] = 0; }), 0x4321, false},
      {"label length 31", with([](auto& d) { d[12] = 31; }), 0x4321, false},
      {"a second label", with([](auto& d) { d[45] = 3; }), 0x4321, false},
      {"resource data of 5 bytes", with([](auto& d) { d[55] = 5; }), 0x4321, false},
  };
  for (const Case& c : cases) {
    struct in_addr address;
    address.s_addr = 0;
    EXPECT_EQ(netbios_parse_answer(c.data.data(), c.data.size(), c.id, name, &address), c.accepted ? 1 : 0)
        << c.shows;
    // The address means something only when the answer was accepted, so rejected cases stop at the
    // return value.
    if (c.accepted) {
      char text[INET_ADDRSTRLEN];
      EXPECT_STREQ(inet_ntop(AF_INET, &address, text, sizeof text), "192.0.2.77") << c.shows;
    }
  }
}

// ---- NetBIOS fallback on a private network ----

const char kDecoyAddress[] = "10.137.0.66";

// Answers NetBIOS queries on UDP port 137 of the private namespace: first with
// the decoys, then with the real answer for `host` (unless none is given).
class NetbiosResponder {
 public:
  NetbiosResponder(const char* host, const char* address, bool decoys) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(NETBIOS_NAME_PORT);
    // Binding happens before the thread starts, so once the constructor returns, bound() is final
    // and queries wait in the socket even if the thread is not running yet.
    bound_ = fd_ >= 0 && bind(fd_, (struct sockaddr*)&any, sizeof any) == 0;
    // The strings are copied into the thread, so it does not depend on the caller's pointers. A
    // null host turns into the empty string, which serve takes as "send no real answer".
    thread_ = std::thread([this, host = std::string(host ? host : ""), address = std::string(address),
                           decoys] { serve(host, address, decoys); });
  }
  ~NetbiosResponder() {
    // The order matters: the flag ends the loop, join waits for it, and the descriptor is closed
    // last so that the thread never polls a closed one.
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int queries() const { return queries_.load(); }

 private:
  void serve(const std::string& host, const std::string& address, bool decoys) {
    while (!stop_ && bound_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again soon, so the destructor does not hang
      // when no query comes.
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char query[NETBIOS_DATAGRAM_MAX];
      struct sockaddr_in from;
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd_, query, sizeof query, 0, (struct sockaddr*)&from, &length);
      // A query has exactly 50 bytes. Anything else that reaches the port is neither answered nor
      // counted.
      if (n != NETBIOS_QUERY_SIZE) continue;
      // Counted before anything is sent, so a caller that has received an answer finds its query
      // in the count.
      queries_++;
      // The decoys point elsewhere, so taking one would give a wrong address.
      std::vector<unsigned char> wrong_name = answer("decoy-pc", query, kDecoyAddress);
      // Names the right host but points to the decoy address. Flipping the lowest bit of the id
      // below makes it an answer to some other question.
      std::vector<unsigned char> wrong_id = answer(host.empty() ? "winbox" : host.c_str(), query, kDecoyAddress);
      wrong_id[1] ^= 0x01;
      // The decoys are sent ahead of the real answer, so a resolver that took the first datagram
      // would end up with the wrong address.
      if (decoys) {
        send(from, wrong_name);
        send(from, wrong_id);
      }
      if (!host.empty()) send(from, answer(host.c_str(), query, address));
    }
  }
  static std::vector<unsigned char> answer(const char* host, const unsigned char* query,
                                           const std::string& address) {
    std::vector<unsigned char> a = answer_for(host);
    // answer_for uses a fixed id, so the two id bytes are taken from the query being answered.
    a[0] = query[0];
    a[1] = query[1];
    // The four address bytes start at offset 58 of the packet.
    inet_pton(AF_INET, address.c_str(), a.data() + 58);
    return a;
  }
  void send(const struct sockaddr_in& to, const std::vector<unsigned char>& data) {
    sendto(fd_, data.data(), data.size(), 0, (const struct sockaddr*)&to, sizeof to);
  }

  int fd_ = -1;
  // Written only in the constructor before the thread starts, so the thread can read it without a
  // lock.
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  // Raised by the responder thread and read by the test, hence atomic.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST_F(ResolverTest, NetbiosFallbackFindsAHostTheResolverDoesNotKnow) {
  PrivateNetns netns;
  // The fallback sends broadcasts, so the namespace needs an interface that can carry them.
  netns.broadcast_interface = true;
  RUN_IN_PRIVATE_NETNS(netns);
  resolver_set_lookup(failing_lookup);
  // Created after entering the namespace, so that its socket belongs to the same private network
  // as the resolver's queries. The test asks for "WinBox.corp.example", which becomes the same
  // NetBIOS name as "winbox".
  NetbiosResponder responder("winbox", "10.137.0.77", /*decoys=*/true);
  ASSERT_TRUE(responder.bound());
  struct sockaddr_storage slots[4];
  ASSERT_EQ(resolve_host_addresses("WinBox.corp.example", AF_INET, 4321, SOCK_STREAM, 10, 100, slots, 4), 1);
  EXPECT_EQ(slots[0].ss_family, AF_INET);
  EXPECT_EQ(slot_text(slots[0]), "10.137.0.77");
  // A NetBIOS answer carries no port, so the one asked for has to be filled in.
  EXPECT_EQ(slot_port_bytes(slots[0]), 4321);
}

TEST_F(ResolverTest, NetbiosAnswersForOtherNamesOrIdsAreIgnored) {
  PrivateNetns netns;
  netns.broadcast_interface = true;
  RUN_IN_PRIVATE_NETNS(netns);
  resolver_set_lookup(failing_lookup);
  // Without a host the responder sends just the two decoys, one with a wrong name and one with a
  // wrong id. Accepting either would make the call below succeed.
  NetbiosResponder responder(nullptr, "10.137.0.77", /*decoys=*/true);
  ASSERT_TRUE(responder.bound());
  struct sockaddr_storage slot;
  // Two retries mean three rounds of 50 ms, and the failure is still reported as host not found.
  EXPECT_EQ(resolve_host_addresses("winbox", AF_INET, 80, SOCK_STREAM, 2, 50, &slot, 1), 0);
  EXPECT_EQ(last_socket_error(), socket_error(ERRCODE_HOST_NOT_FOUND));
  // The responder counts on its own thread, maybe after the lookup has returned.
  EXPECT_TRUE(wait_until([&] { return responder.queries() >= 3; }));
  EXPECT_EQ(responder.queries(), 3) << "one query per round, retries + 1 rounds";
}

TEST_F(ResolverTest, NoNetbiosQueryForOtherSocketTypes) {
  PrivateNetns netns;
  netns.broadcast_interface = true;
  RUN_IN_PRIVATE_NETNS(netns);
  resolver_set_lookup(failing_lookup);
  NetbiosResponder responder("winbox", "10.137.0.77", false);
  ASSERT_TRUE(responder.bound());
  struct sockaddr_storage slot;
  // The responder could answer this name, so a result of 0 shows that the fallback was not tried
  // for a raw socket.
  EXPECT_EQ(resolve_host_addresses("winbox", AF_INET, 80, SOCK_RAW, 0, 50, &slot, 1), 0);
  EXPECT_EQ(responder.queries(), 0);
}

// ---- Local host identity ----

// Host name of the test provider; during the build it also adds the names of
// `g_extra_names` first, as another source of names would.
const char* g_provider_name = "";
// Null except while a test builds the lists, since it points into that test's own data.
std::vector<std::string>* g_extra_names = nullptr;

void test_host_name(void*, char* out, size_t size) {
  // The provider is called in the middle of the build, so names added here enter the list before
  // the provider's own name. That lets a test choose which form comes first.
  if (g_extra_names)
    for (const auto& name : *g_extra_names) add_local_host_name(name.c_str());
  snprintf(out, size, "%s", g_provider_name);
}

const netinfo_provider kTestProvider = {nullptr, test_host_name, nullptr, nullptr, nullptr};

TEST_F(ResolverTest, ShortAndQualifiedNamesKeepOnlyTheQualifiedForm) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  resolver_set_lookup(table_lookup);
  netinfo_set_provider(&kTestProvider);
  struct Case {
    const char* provider_name;
    std::vector<std::string> added_before;
  } cases[] = {
      {"build-pc7.example.test", {"BUILD-PC7"}},  // short name first
      {"Build-PC7", {"build-pc7.Example.Test"}},  // qualified name first
      {"build-pc7.example.test", {"build-pc7.example.test", "build-pc7"}},
  };
  // Whichever form arrives first, the list must end up with the qualified name once and without
  // the short one. In the third case the qualified name even arrives twice, from the extra names
  // and from the provider.
  for (auto& c : cases) {
    g_provider_name = c.provider_name;
    g_extra_names = &c.added_before;
    // The forced build replaces the lists of the previous case, so the names do not add up over
    // the cases.
    ASSERT_EQ(load_local_host_identity(1), 1);
    g_extra_names = nullptr;
    std::vector<std::string> names = published_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "build-pc7.example.test"), 1) << c.provider_name;
    EXPECT_FALSE(contains(names, "build-pc7")) << c.provider_name;

    // The short name is no longer listed, yet it counts as local because it equals a listed name
    // up to a dot. Case is ignored in both forms.
    EXPECT_EQ(is_local_host("build-pc7"), 1);
    EXPECT_EQ(is_local_host("BUILD-PC7"), 1);
    EXPECT_EQ(is_local_host("build-pc7.example.test"), 1);
    EXPECT_EQ(is_local_host("Build-Pc7.Example.TEST"), 1);
    EXPECT_EQ(is_local_host("build-pc7.exam"), 0) << "cut in the middle of a label";
    EXPECT_EQ(is_local_host("build"), 0);
    EXPECT_EQ(is_local_host("build-pc7.example.test.other"), 0);
  }
}

TEST_F(ResolverTest, LocalHostListsHoldInterfaceAndForwardAddresses) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  resolver_set_lookup(table_lookup);
  netinfo_set_provider(&kTestProvider);
  g_provider_name = "build-pc7.example.test";
  ASSERT_EQ(load_local_host_identity(1), 1);
  // The lists combine the interface addresses, such as loopback, with the address table_lookup
  // returns for the host name.
  std::vector<std::string> addresses = published_addresses();
  EXPECT_TRUE(contains(addresses, "127.0.0.1"));
  EXPECT_TRUE(contains(addresses, "10.200.0.5")) << "the address the host name resolves to";
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1) << "no duplicates";
  EXPECT_EQ(is_local_host("127.0.0.1"), 1);
  EXPECT_EQ(is_local_host("010.200.000.005"), 1) << "numeric texts compare in canonical form";
  EXPECT_EQ(is_local_host("10.200.0.6"), 0);
  // IPv6 may be turned off on the machine, so the other spelling of ::1 is checked only when that
  // address was found.
  if (contains(addresses, "::1")) {
    EXPECT_EQ(is_local_host("0:0:0:0:0:0:0:1"), 1);
  }

  // Without force the published lists stay as they are.
  g_provider_name = "other.example.test";
  // The lists already exist, so this call reports success without building them again and the new
  // provider name is not seen.
  ASSERT_EQ(load_local_host_identity(0), 1);
  EXPECT_EQ(is_local_host("build-pc7"), 1);
  EXPECT_EQ(is_local_host("other"), 0);
  ASSERT_EQ(load_local_host_identity(1), 1);
  EXPECT_EQ(is_local_host("other"), 1);
  EXPECT_EQ(is_local_host("build-pc7"), 0) << "a forced build replaces the lists as a whole";
}

TEST_F(ResolverTest, ReverseAndClusterNamesJoinTheLocalHostNames) {
  PrivateNetns netns;
  netns.broadcast_interface = true;
  // The first name on a hosts line is the one a reverse lookup returns, so both addresses lead to
  // a qualified name.
  netns.hosts =
      "127.0.0.1 localhost\n"
      "10.137.0.1 build-pc7.example.test build-pc7\n"
      "10.137.0.9 cluster-node.example.test cluster-node\n";
  RUN_IN_PRIVATE_NETNS(netns);
  TempDir dir;
  resolver_set_cluster_conf_path(dir.write("cluster.conf",
                                           "<cluster>\n"
                                           "  <ip address=\"10.137.0.1\"/>\n"  // before <resources>: not read
                                           "  <resources>\n"
                                           "    <ip address=\"127.0.0.1\" monitor_link=\"1\"/>\n"
                                           "    <ip address=\"10.137.0.9\" monitor_link=\"1\"/>\n"
                                           "  </resources>\n"
                                           "</cluster>\n")
                                     .c_str());
  char cluster[RESOLVER_NAME_SIZE];
  ASSERT_EQ(get_cluster_host_name(cluster), 1);
  EXPECT_STREQ(cluster, "cluster-node.example.test");

  netinfo_set_provider(&kTestProvider);
  g_provider_name = "build-pc7";
  ASSERT_EQ(load_local_host_identity(1), 1);
  std::vector<std::string> names = published_names();
  EXPECT_TRUE(contains(names, "build-pc7.example.test")) << "reverse name of the interface address";
  EXPECT_FALSE(contains(names, "build-pc7"));
  EXPECT_TRUE(contains(names, "cluster-node.example.test"));
  EXPECT_TRUE(contains(names, "localhost"));
  std::vector<std::string> addresses = published_addresses();
  EXPECT_TRUE(contains(addresses, "10.137.0.1"));
  EXPECT_TRUE(contains(addresses, "10.137.0.9")) << "the cluster address";
  // Short forms work for the cluster name in the same way as for the host's own name.
  EXPECT_EQ(is_local_host("cluster-node"), 1);
}

TEST_F(ResolverTest, ClusterFileSectionsAndLoopbackEntries) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TempDir dir;
  struct Case {
    const char* text;
    const char* shows;
  } cases[] = {
      {"<resources>\n<ip address=\"127.0.0.1\"/>\n<ip address=\"::1\"/>\n</resources>\n",
       "loopback addresses are skipped"},
      {"<ip address=\"10.137.0.9\"/>\n", "no resources section"},
      {"<resources>\n</resources> <ip address=\"10.137.0.9\"/>\n", "after the end of the section"},
      {"<resources>\n<ip address=\"not-an-address\"/>\n<ip address=10.137.0.9/>\n</resources>\n",
       "no numeric text between quotes"},
  };
  // None of these files holds a usable address: entries count only inside the resources section,
  // between quotes, as numeric text and not as loopback. In the third case the section ends in the
  // middle of a line, before the entry on that same line.
  for (const Case& c : cases) {
    resolver_set_cluster_conf_path(dir.write("cluster.conf", c.text).c_str());
    // The old content shows that the output is cleared on failure and does not keep what the
    // caller had in it.
    char out[RESOLVER_NAME_SIZE] = "junk";
    EXPECT_EQ(get_cluster_host_name(out), 0) << c.shows;
    EXPECT_STREQ(out, "") << c.shows;
  }
  // A file that does not exist gives the same result as one without a cluster address.
  resolver_set_cluster_conf_path((dir / "missing.conf").c_str());
  char out[RESOLVER_NAME_SIZE];
  EXPECT_EQ(get_cluster_host_name(out), 0);
}

TEST_F(ResolverTest, IsLocalHostBeforeTheListsAreLoaded) {
  EXPECT_EQ(is_local_host("*"), 1);
  EXPECT_EQ(is_local_host(""), 0);
  EXPECT_EQ(is_local_host(nullptr), 0);
  // 128 characters are one more than the 127 to which get_local_host_name cuts a name.
  EXPECT_EQ(is_local_host(std::string(128, 'a').c_str()), 0);
  EXPECT_EQ(is_local_host("127.0.0.1"), 0);
}

TEST(ResolverLifecycle, WithoutTheResolverLockNothingIsLocalButTheWildcard) {
  resolver_cleanup();  // no lock: returns at once
  // Building the lists fails with 0 without the lock, so even "localhost" stays unknown.
  EXPECT_EQ(load_local_host_identity(1), 0);
  EXPECT_EQ(is_local_host("localhost"), 0);
  EXPECT_EQ(is_local_host("*"), 1);
  ASSERT_EQ(resolver_init(), 1);
  ASSERT_EQ(resolver_init(), 1) << "a second init keeps the lock";
  resolver_cleanup();
}

// ---- get_local_host_name ----

const char* g_long_name = nullptr;
// snprintf cuts the name to the buffer it is given and always ends it with a zero byte.
void long_host_name(void*, char* out, size_t size) { snprintf(out, size, "%s", g_long_name); }
const netinfo_provider kLongNameProvider = {nullptr, long_host_name, nullptr, nullptr, nullptr};

TEST_F(ResolverTest, LocalHostNameIsCutTo127Characters) {
  netinfo_set_provider(&kLongNameProvider);
  struct Case {
    size_t length;
    size_t expected;
  } cases[] = {{0, 0}, {1, 1}, {127, 127}, {128, 127}, {300, 127}};
  for (const Case& c : cases) {
    std::string name(c.length, 'h');
    // Points into the string of this round, so the provider must not be asked again after the
    // round ends.
    g_long_name = name.c_str();
    char out[RESOLVER_NAME_SIZE];
    // With the buffer full of 'x', a missing terminator cannot be hidden by a zero that was
    // already there.
    memset(out, 'x', sizeof out);
    // An empty host name counts as a failure and returns 0. Names of 128 and 300 characters
    // succeed but are cut to 127.
    EXPECT_EQ(get_local_host_name(out), c.length > 0 ? 1 : 0) << c.length;
    if (c.length > 0) {
      EXPECT_EQ(strlen(out), c.expected) << c.length;
    }
  }
}

}  // namespace
