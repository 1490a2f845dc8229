/*
 * Checks how the library finds the resolver domain, the operating system description, and the
 * local host address with its network interface, using inputs the tests control. Domain tests
 * write a resolv.conf into a temporary directory and point the library at it. Address tests
 * install a provider that returns a chosen host name, some of them inside a private network
 * namespace with its own hosts table. The path and the provider stay in force beyond a single
 * call, so the fixture clears both after each test. The size passed to the domain query is
 * capacity on the way in and a result on the way out, so it is set again before each call.
 */
#include "engine/runtime/localnet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/resolver.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::PrivateNetns;
using brevanto::test::TempDir;

// Writes the text to resolv.conf, points the library at it and returns the domain reported.
// Repeated calls with one directory reuse the same file name, so the differing results expected of
// them depend on the path setter also dropping a domain cached from the previous text.
std::string domain_of(const std::string& resolv_conf, const TempDir& dir) {
  localnet_set_resolv_conf_path(dir.write("resolv.conf", resolv_conf).c_str());
  char out[256];
  int size = sizeof out;
  if (!get_resolv_domain(out, &size)) return "<none>";
  return out;
}

// Collects trace lines.
int collect_trace(void* context, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  static_cast<std::string*>(context)->append(line);
  return 0;
}

// Host name of the installed test provider.
const char* g_host_name = "";
// Reads g_host_name at the moment of the call, so a test can change the name after the provider is
// installed.
void test_host_name(void*, char* out, size_t size) { snprintf(out, size, "%s", g_host_name); }
const netinfo_provider kTestProvider = {nullptr, test_host_name, nullptr, nullptr, nullptr};

class LocalnetTest : public ::testing::Test {
 protected:
  // Both settings belong to the process and would carry over into the next test. This runs before
  // dir_ is destroyed, so by then the library no longer names a file in that directory.
  void TearDown() override {
    localnet_set_resolv_conf_path(nullptr);
    netinfo_set_provider(nullptr);
  }
  TempDir dir_;
};

// The keyword must start the line and stand alone, and the last such line decides even when it has
// no value. A line "domain first.example" followed by a bare "domain" therefore gives no domain,
// not first.example.
TEST_F(LocalnetTest, ResolvConfDomainComesFromTheLastDomainLine) {
  // 127 characters is the longest value expected back. The last case adds one more and expects no
  // domain at all, not a shortened one.
  std::string longest(127, 'd');
  struct Case {
    const char* shows;
    std::string text;
    std::string domain;
  } cases[] = {
      {"a domain line", "domain example.com\n", "example.com"},
      {"lower case", "domain Mixed.Example.COM\n", "mixed.example.com"},
      {"among other lines", "nameserver 192.0.2.53\nsearch s.example\ndomain d.example\noptions ndots:2\n",
       "d.example"},
      {"search lines do not count", "search a.example b.example\n", "<none>"},
      {"the last domain line wins", "domain first.example\ndomain second.example\n", "second.example"},
      {"a last domain line without value", "domain first.example\ndomain\n", "<none>"},
      {"a last domain line of blanks", "domain first.example\ndomain   \n", "<none>"},
      {"a commented-out line", "# domain commented.example\n; domain semi.example\n", "<none>"},
      {"a comment after the value", "domain\ttabbed.example # the office\n", "tabbed.example"},
      {"the keyword must stand alone", "domainname x.example\n", "<none>"},
      {"the keyword must start the line", "  domain indented.example\n", "<none>"},
      {"no final line feed", "domain last.example", "last.example"},
      {"an empty file", "", "<none>"},
      {"the longest domain kept", "domain " + longest + "\n", longest},
      {"a domain too long to keep", "domain " + longest + "d\n", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(domain_of(c.text, dir_), c.domain) << c.shows;
}

TEST_F(LocalnetTest, ResolvDomainReportsTheSizeItNeeds) {
  localnet_set_resolv_conf_path(dir_.write("resolv.conf", "domain Corp.Example\n").c_str());
  const int length = 12;  // "corp.example"
  char out[64];
  memset(out, '#', sizeof out);
  // Twelve characters need thirteen bytes with the terminating null, so a capacity of 12 fails and
  // size comes back as 13. Passing 13 succeeds, and size then holds 12, the length without the
  // terminator.
  int size = length;
  EXPECT_EQ(get_resolv_domain(out, &size), 0);
  EXPECT_EQ(size, length + 1);
  EXPECT_EQ(out[0], '#') << "nothing copied into a buffer too small";
  size = length + 1;
  EXPECT_EQ(get_resolv_domain(out, &size), 1);
  EXPECT_EQ(size, length);
  EXPECT_STREQ(out, "corp.example");

  // A missing file also returns 0, but size 0 tells it apart from a buffer that is too small,
  // which reports the bytes needed.
  localnet_set_resolv_conf_path((dir_ / "missing").c_str());
  size = sizeof out;
  EXPECT_EQ(get_resolv_domain(out, &size), 0);
  EXPECT_EQ(size, 0);
}

TEST_F(LocalnetTest, DomainIsReadOnceButAFailedReadIsTriedAgain) {
  auto path = dir_ / "resolv.conf";
  // The path is set once, before the file exists, and the later steps only rewrite the file.
  // Setting the path again would discard the cached domain and defeat the last check.
  localnet_set_resolv_conf_path(path.c_str());
  char out[64];
  int size = sizeof out;
  EXPECT_EQ(get_resolv_domain(out, &size), 0) << "no file yet";
  dir_.write("resolv.conf", "search only.example\n");
  size = sizeof out;
  EXPECT_EQ(get_resolv_domain(out, &size), 0) << "no domain line yet";
  dir_.write("resolv.conf", "domain first.example\n");
  size = sizeof out;
  ASSERT_EQ(get_resolv_domain(out, &size), 1);
  EXPECT_STREQ(out, "first.example");
  dir_.write("resolv.conf", "domain second.example\n");
  size = sizeof out;
  ASSERT_EQ(get_resolv_domain(out, &size), 1);
  EXPECT_STREQ(out, "first.example") << "the cached domain stays for the life of the process";
}

TEST_F(LocalnetTest, ConcurrentFirstReadsAllSeeTheSameDomain) {
  // Setting the path leaves nothing cached, so the eight threads can meet on the first read. Each
  // uses its own buffer and counts only on a complete match, so one that saw a half-filled cache
  // would leave the total below 8.
  localnet_set_resolv_conf_path(dir_.write("resolv.conf", "domain race.example\n").c_str());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&good] {
      char out[64];
      int size = sizeof out;
      if (get_resolv_domain(out, &size) == 1 && strcmp(out, "race.example") == 0) good++;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 8);
}

TEST_F(LocalnetTest, OsNameIsTheSystemNameAndRelease) {
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  char name[256];
  localnet_os_name(name, sizeof name);
  EXPECT_EQ(std::string(name), std::string(system.sysname) + " " + system.release);
  // Six bytes hold five characters and the terminator. The name is cut rather than refused: "Linux
  // 6.1" would become "Linux".
  char small[6];
  localnet_os_name(small, sizeof small);
  EXPECT_EQ(strlen(small), 5u);
}

TEST_F(LocalnetTest, SkippingTheAddressLookupStillFillsTheSystemFields) {
  local_network_info info;
  memset(&info, 0, sizeof info);
  info.options = NETINFO_OPT_SKIP_IPLOOKUP;
  std::string trace;
  // The result tells whether an interface was chosen, so it is 0 here although the system fields
  // are filled. The MAC address must read as zeros in text form, not as the empty string left by
  // the memset, so it has to be written even when the lookup is skipped.
  EXPECT_EQ(get_local_network_info(&info, collect_trace, &trace), 0);
  EXPECT_STREQ(info.ip_address, "");
  EXPECT_STREQ(info.interface_name, "");
  EXPECT_STREQ(info.mac_address, "00:00:00:00:00:00");
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  char os_name[256];
  localnet_os_name(os_name, sizeof os_name);
  EXPECT_STREQ(info.os_name, os_name);
  EXPECT_EQ(std::string(info.os_version), std::string(system.version).substr(0, 255));
  EXPECT_EQ(std::string(info.architecture), std::string(system.machine).substr(0, 63));
  EXPECT_NE(trace.find("Skipping call to 'getlocalhostaddr()' as configured\n"), std::string::npos);
}

TEST_F(LocalnetTest, LocalHostAddressNeedsAnOutputAndAName) {
  EXPECT_EQ(getlocalhostaddr(AF_INET, 80, nullptr), 0);
  // Read straight after the failed call, before anything else can overwrite errno.
  EXPECT_EQ(errcode_from_errno(ERRCODE_KIND_SOCKET), errcode_make(EINVAL, ERRCODE_KIND_SOCKET));

  netinfo_set_provider(&kTestProvider);
  g_host_name = "";
  struct sockaddr_storage address;
  EXPECT_EQ(getlocalhostaddr(AF_INET, 80, &address), 0);

  std::string trace;
  local_network_info info;
  // Zeroed options leave the address lookup switched on, so the empty host name reaches the
  // failure messages checked below.
  memset(&info, 0, sizeof info);
  get_local_network_info(&info, collect_trace, &trace);
  EXPECT_NE(trace.find("Failed to retrieve the local host IP address\n"), std::string::npos);
  EXPECT_NE(trace.find("Failed to resolve the local host name\n"), std::string::npos);
}

TEST_F(LocalnetTest, LocalHostAddressOfTheHostName) {
  netinfo_set_provider(&kTestProvider);
  g_host_name = "localhost";
  struct sockaddr_storage address;
  ASSERT_EQ(getlocalhostaddr(AF_INET, 8080, &address), 1);
  ASSERT_EQ(address.ss_family, AF_INET);
  const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(address);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr) >> 24, 127u);
  EXPECT_EQ(ntohs(in.sin_port), 8080);
}

// The link-layer address as the interface request reports it (sysfs shows the
// namespace it was mounted in, not ours).
std::string mac_of(const char* interface_name) {
  // No data is sent on this socket; the ioctl merely needs a descriptor to act on.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq request;
  memset(&request, 0, sizeof request);
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface_name);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  if (fd >= 0) close(fd);
  if (!ok) return {};
  // The bytes must be unsigned for %02X. A negative char such as 0x9A would be widened to int and
  // printed as FFFFFF9A.
  const unsigned char* a = (const unsigned char*)request.ifr_hwaddr.sa_data;
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// Gives the namespace its own name table. build-pc7 maps to the address expected on brv0 from the
// start, while the other two names map to addresses that one test adds to brv0 itself.
PrivateNetns veth_with_hosts() {
  PrivateNetns netns;
  netns.broadcast_interface = true;
  netns.hosts =
      "127.0.0.1 localhost\n"
      "10.137.0.1 build-pc7\n"
      "10.137.0.2 second-address\n"
      "10.137.0.3 alias-address\n";
  return netns;
}

TEST_F(LocalnetTest, TheInterfaceCarryingTheHostAddressIsChosen) {
  RUN_IN_PRIVATE_NETNS(veth_with_hosts());
  netinfo_set_provider(&kTestProvider);
  g_host_name = "build-pc7";
  local_network_info info;
  memset(&info, 0, sizeof info);
  std::string trace;
  EXPECT_EQ(get_local_network_info(&info, collect_trace, &trace), 1) << trace;
  EXPECT_STREQ(info.host_name, "build-pc7");
  EXPECT_STREQ(info.ip_address, "10.137.0.1");
  EXPECT_STREQ(info.interface_name, "brv0");
  std::string mac = mac_of("brv0");
  // mac_of returns an empty string on failure, so this stops the test before two missing addresses
  // could compare as equal.
  ASSERT_EQ(mac.size(), 17u);
  EXPECT_EQ(std::string(info.mac_address), mac);
}

// An address added to brv0 later, plain or under a label, still resolves and is reported as the IP
// address, but it selects no interface. The final lookup shows that the first address goes on
// selecting brv0 with the extra ones present.
TEST_F(LocalnetTest, OnlyTheFirstAddressOfAnInterfaceIsLookedAt) {
  RUN_IN_PRIVATE_NETNS(veth_with_hosts());
  std::string ip = brevanto::test::find_ip_program();
  ASSERT_TRUE(brevanto::test::run_program({ip, "addr", "add", "10.137.0.2/24", "dev", "brv0"}));
  ASSERT_TRUE(brevanto::test::run_program(
      {ip, "addr", "add", "10.137.0.3/24", "dev", "brv0", "label", "brv0:1"}));
  netinfo_set_provider(&kTestProvider);
  for (const char* name : {"second-address", "alias-address"}) {
    g_host_name = name;
    local_network_info info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(get_local_network_info(&info, nullptr, nullptr), 0) << name;
    EXPECT_STRNE(info.ip_address, "") << name;
    EXPECT_STREQ(info.interface_name, "") << name;
    EXPECT_STREQ(info.mac_address, "00:00:00:00:00:00") << name;
  }
  g_host_name = "build-pc7";
  local_network_info info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(get_local_network_info(&info, nullptr, nullptr), 1);
  EXPECT_STREQ(info.interface_name, "brv0");
}

// Resolving localhost succeeds, so the IP address is filled in, yet loopback is not accepted as
// the chosen interface and the result stays 0.
TEST_F(LocalnetTest, OnlyTheLoopbackInterfaceGivesNoChoice) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  netinfo_set_provider(&kTestProvider);
  g_host_name = "localhost";
  local_network_info info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(get_local_network_info(&info, nullptr, nullptr), 0);
  EXPECT_STREQ(info.ip_address, "127.0.0.1");
  EXPECT_STREQ(info.interface_name, "");
  EXPECT_STREQ(info.mac_address, "00:00:00:00:00:00");
}

}  // namespace
