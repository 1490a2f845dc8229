// The host information a transfer reports, read in namespaces of the test's
// own: its host name (UTS), its interfaces (network) and its /etc/hosts.

#include "transferlib/network_info_provider.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "engine/runtime/localnet.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"

namespace Brevanto::Dvt {
namespace {

using brevanto::test::PrivateNetns;
using brevanto::test::TempDir;
using I = NetworkConnectionInfo;

// In the test's child: a host name of its own.
::testing::AssertionResult setHostName(const std::string& name) {
  // A new UTS namespace comes first, so that the name set below stays with this process and does
  // not rename the machine. Calling this once per case simply enters a further namespace.
  if (unshare(CLONE_NEWUTS) != 0) return ::testing::AssertionFailure() << "unshare(CLONE_NEWUTS)";
  // The call takes a length, so the name needs no terminator.
  if (sethostname(name.data(), name.size()) != 0)
    return ::testing::AssertionFailure() << "sethostname";
  return ::testing::AssertionSuccess();
}

// The interface's hardware address as upper-case pairs.
std::string macOf(const char* interface) {
  // The socket carries no traffic; it merely gives ioctl a descriptor through which to ask about
  // interfaces.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq request {};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
  // The descriptor is tested first, so ioctl is not called on a failed socket. The result is saved
  // before close, which may run either way.
  const bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  if (fd >= 0) close(fd);
  if (!ok) return "unknown";
  // Read as unsigned bytes, because a plain char of 0x80 or more can be negative and would then
  // print as FFFFFF80 instead of 80.
  const auto* a = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  // Six pairs make 12 characters, five colons make 17, and the terminator makes 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

// Count closes the index enumeration, so a field added before it is covered here without a change.
void expectAllEmpty(const NetworkConnectionInfo& info) {
  for (size_t i = 0; i < I::Count; ++i) EXPECT_EQ(info.get(static_cast<I::Index>(i)), "") << i;
}

// The domain is added to a name without a dot, and the result is lower-cased: "BrvHost" with
// "Example.TEST" gives "brvhost.example.test", and the search line plays no part. A dot anywhere
// prevents this, even a trailing one, which is itself removed: "brvhost." gives "brvhost".
TEST(NetworkInfoProvider, HostNameGetsTheResolverDomainOnlyWhenItHasNoDot) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TempDir dir;
  struct Case {
    const char* host;
    const char* resolvConf;  // nullptr: no domain line
    const char* expected;
  } cases[] = {
      {"BrvHost", "search x.test\ndomain Example.TEST\n", "brvhost.example.test"},
      {"brv.Host", "domain example.test\n", "brv.host"},
      {"brvhost.", "domain example.test\n", "brvhost"},
      {"brvhost", nullptr, "brvhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(setHostName(c.host));
    // Each case rewrites the same file, and the path is set again before a new provider reads the
    // name.
    localnet_set_resolv_conf_path(
        dir.write("resolv.conf", c.resolvConf ? c.resolvConf : "nameserver 127.0.0.1\n").c_str());
    EXPECT_EQ(NetworkInfoProvider().getHostName(), c.expected);
  }
  localnet_set_resolv_conf_path(nullptr);
}

// With loopback as the sole interface there is nothing to report, and the result is empty in every
// field instead of partly filled.
TEST(NetworkInfoProvider, WithoutAnInterfaceForTheHostEveryTextIsEmpty) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});  // loopback alone
  NetworkInfoProvider provider;
  expectAllEmpty(provider.getNetworkInfo());
}

// The provider has to go from the host name to an address and from there to the interface that
// holds it. The hosts entry and brv0 are set up so that this chain has exactly one answer.
TEST(NetworkInfoProvider, ReportsTheInterfaceThatCarriesTheHostsAddress) {
  PrivateNetns options;
  options.broadcast_interface = true;
  options.hosts = std::string("127.0.0.1 localhost\n") + brevanto::test::kNetnsAddress + " brvhost\n";
  // Restricts name look-ups to the hosts file, so the result does not depend on a DNS server.
  options.nsswitch = "hosts: files\n";
  RUN_IN_PRIVATE_NETNS(options);
  // Has to match the name in the hosts entry above, or the look-up finds no address.
  ASSERT_TRUE(setHostName("brvhost"));
  TempDir dir;
  localnet_set_resolv_conf_path(dir.write("resolv.conf", "nameserver 127.0.0.1\n").c_str());

  NetworkInfoProvider provider;
  const NetworkConnectionInfo info = provider.getNetworkInfo();
  // The expected system texts are read in this same process, so the test holds on any kernel or
  // machine type.
  struct utsname system {};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(info.get(I::HostName), "brvhost");
  EXPECT_EQ(info.get(I::IpAddress), brevanto::test::kNetnsAddress);
  EXPECT_EQ(info.get(I::InterfaceName), "brv0");
  EXPECT_EQ(info.get(I::MacAddress), macOf("brv0"));
  EXPECT_EQ(info.get(I::MachineType), system.machine);
  EXPECT_EQ(info.get(I::OsName), std::string(system.sysname) + " " + system.release);
  EXPECT_EQ(info.get(I::OsVersion), system.version);
  EXPECT_EQ(info.get(I::Reserved), "");

  // Without the address look-up no interface can be matched: a failure, so
  // nothing at all, and the bit stays as the caller set it.
  provider.setOptions(NETINFO_OPT_SKIP_IPLOOKUP);
  expectAllEmpty(provider.getNetworkInfo());
  EXPECT_EQ(provider.getOptions(), NETINFO_OPT_SKIP_IPLOOKUP);
  localnet_set_resolv_conf_path(nullptr);
}

}  // namespace
}  // namespace Brevanto::Dvt
