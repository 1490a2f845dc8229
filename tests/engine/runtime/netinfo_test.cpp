/*
 * Tests the calls that report the local host name and connection details, which get their data
 * from a replaceable provider: four callbacks and a context pointer. Most tests install a fake
 * with fixed texts, make the call, then check what arrived in the caller's buffer or which option
 * bits were set while the fake filled its texts. The rest use the default provider and compare
 * with what the system itself reports. The installed provider and the resolv.conf path outlast a
 * single call, so the fixture resets both after each test.
 */
#include "engine/runtime/netinfo.h"

#include <ctype.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/localnet.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::TempDir;

std::string lower(std::string text) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : text) c = (char)tolower((unsigned char)c);
  return text;
}

std::string system_host_name() {
  char host[256] = "";
  // One byte less than the buffer is offered and the array starts out zeroed, so the result is
  // terminated even where gethostname cuts a long name without adding a zero.
  gethostname(host, sizeof host - 1);
  return host;
}

// A provider with fixed texts that records the options it saw while filling.
struct FakeProvider {
  std::string host_name = "pc1.example.test";
  std::string ip_address = "192.0.2.10";
  std::string mac_address = "02:00:00:00:00:01";
  std::string os_arch = "x86_64";
  std::string os_name = "Linux 6.1.0";
  std::string os_version = "#1 SMP";
  std::string interface_name = "eth0";
  std::atomic<uint32_t> options{0};
  // All bits set marks that get_network_info has not run; no expected value in the option tests
  // equals it.
  std::atomic<uint32_t> seen{0xFFFFFFFF};

  // The context is the address that record() stored, which lets plain static functions serve as
  // callbacks and still reach one particular fake.
  static FakeProvider* self(void* context) { return static_cast<FakeProvider*>(context); }
  static void get_host_name(void* context, char* out, size_t size) {
    snprintf(out, size, "%s", self(context)->host_name.c_str());
  }
  static void get_network_info(void* context, netinfo_host_texts* texts) {
    FakeProvider* p = self(context);
    // Taken during the fill, because the caller restores the options before it returns and a later
    // look would miss a temporary bit.
    p->seen = p->options.load();
    snprintf(texts->host_name, sizeof texts->host_name, "%s", p->host_name.c_str());
    snprintf(texts->ip_address, sizeof texts->ip_address, "%s", p->ip_address.c_str());
    snprintf(texts->mac_address, sizeof texts->mac_address, "%s", p->mac_address.c_str());
    snprintf(texts->os_arch, sizeof texts->os_arch, "%s", p->os_arch.c_str());
    snprintf(texts->os_name, sizeof texts->os_name, "%s", p->os_name.c_str());
    snprintf(texts->os_version, sizeof texts->os_version, "%s", p->os_version.c_str());
    snprintf(texts->interface_name, sizeof texts->interface_name, "%s", p->interface_name.c_str());
  }
  static uint32_t get_options(void* context) { return self(context)->options.load(); }
  static void set_options(void* context, uint32_t options) { self(context)->options = options; }

  // The record holds this object's address, so the fake must stay in place while the record is
  // installed. In return, changes to its fields show up in the next call without installing it
  // again.
  netinfo_provider record() {
    return netinfo_provider{this, get_host_name, get_network_info, get_options, set_options};
  }
};

class NetinfoTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a provider from a finished test's stack does not stay
  // installed for the next one.
  void TearDown() override {
    netinfo_set_provider(nullptr);
    localnet_set_resolv_conf_path(nullptr);
  }
  TempDir dir_;
};

TEST_F(NetinfoTest, DefaultHostNameIsTheSystemNameWithTheResolvConfDomain) {
  std::string host = system_host_name();
  ASSERT_FALSE(host.empty());
  // A "domain" entry is added only to a system name without a dot, and the result is in lower
  // case: PC1 becomes pc1.corp.example, while PC1.Lan becomes just pc1.lan. A "search" entry adds
  // nothing.
  struct Case {
    const char* resolv_conf;
    std::string expected;
  } cases[] = {
      {"domain Corp.Example.\n",
       host.find('.') == std::string::npos ? lower(host) + ".corp.example" : lower(host)},
      {"search other.example\n", lower(host)},
  };
  for (const Case& c : cases) {
    localnet_set_resolv_conf_path(dir_.write("resolv.conf", c.resolv_conf).c_str());
    char name[128];
    ASSERT_EQ(netinfo_get_local_host_name(name, sizeof name), 1);
    EXPECT_EQ(std::string(name), c.expected) << c.resolv_conf;
  }
}

TEST_F(NetinfoTest, HostNameCopiesAtMostLengthBytes) {
  FakeProvider fake;
  netinfo_provider provider = fake.record();
  netinfo_set_provider(&provider);

  char buffer[32];
  memset(buffer, '#', sizeof buffer);
  // The length is a bare byte limit. Five bytes are written and the sixth is still '#', so a
  // caller passing a short length gets no terminator and must not treat the result as a C string.
  ASSERT_EQ(netinfo_get_local_host_name(buffer, 5), 1);
  EXPECT_EQ(std::string(buffer, 6), "pc1.e#") << "cut at 5 bytes without a terminator";

  // The bytes after the fifth still hold '#', so this comparison also proves that a terminator is
  // written when there is room for it.
  ASSERT_EQ(netinfo_get_local_host_name(buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "pc1.example.test");

  fake.host_name = "";
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(netinfo_get_local_host_name(buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '#') << "an empty name leaves the buffer untouched";
}

TEST_F(NetinfoTest, SetProviderReturnsThePreviousOneAndNullRestoresTheDefault) {
  FakeProvider fake;
  netinfo_provider provider = fake.record();
  // The default is the expected predecessor only because each earlier test put it back in
  // TearDown.
  EXPECT_EQ(netinfo_set_provider(&provider), netinfo_default_provider());
  char name[128];
  ASSERT_EQ(netinfo_get_local_host_name(name, sizeof name), 1);
  EXPECT_STREQ(name, "pc1.example.test");
  EXPECT_EQ(netinfo_set_provider(nullptr), &provider);
  ASSERT_EQ(netinfo_get_local_host_name(name, sizeof name), 1);
  EXPECT_NE(std::string(name), "pc1.example.test");
}

// Over-long texts are cut from 200 to 127, 40 to 31 and 300 to 255 characters and must still read
// as terminated strings, unlike the raw copy made by the host name call.
TEST_F(NetinfoTest, ConnectionInfoCutsEachTextToItsField) {
  FakeProvider fake;
  fake.host_name = std::string(200, 'h');
  fake.ip_address = std::string(40, '1');
  fake.mac_address = "";
  fake.os_name = std::string(300, 'n');
  netinfo_provider provider = fake.record();
  netinfo_set_provider(&provider);

  netinfo_connection_info info;
  memset(&info, 0, sizeof info);
  EXPECT_NE(netinfo_get_connection_info(&info, nullptr), 0);
  EXPECT_EQ(std::string(info.host_name), std::string(127, 'h'));
  EXPECT_EQ(std::string(info.ip_address), std::string(31, '1'));
  EXPECT_STREQ(info.mac_address, "") << "an empty text leaves the field empty";
  EXPECT_STREQ(info.os_arch, "x86_64");
  EXPECT_EQ(std::string(info.os_name), std::string(255, 'n'));
  EXPECT_STREQ(info.os_version, "#1 SMP");
  EXPECT_STREQ(info.interface_name, "eth0");

  fake.host_name = "";
  // Cleared again so that values left by the first call cannot satisfy the checks on the second.
  memset(&info, 0, sizeof info);
  EXPECT_EQ(netinfo_get_connection_info(&info, nullptr), 0) << "no host name: zero";
  EXPECT_STREQ(info.ip_address, std::string(31, '1').c_str()) << "the other fields are still filled";
}

TEST_F(NetinfoTest, SkipFlagIsInForceForOneCallAndTheOptionIsRestored) {
  // The record's flag is added to the provider's options for the length of the call, then the
  // earlier value returns: 0x6 is seen as 0x7 and reads 0x6 afterwards. Merely clearing the flag
  // at the end would fail the second row, where it was set beforehand. The fourth row shows that a
  // record without the flag does not switch the option off.
  struct Case {
    uint32_t options_before;
    uint32_t record_flags;
    uint32_t seen;
  } cases[] = {
      {0, NETINFO_OPT_SKIP_IPLOOKUP, NETINFO_OPT_SKIP_IPLOOKUP},
      {NETINFO_OPT_SKIP_IPLOOKUP, NETINFO_OPT_SKIP_IPLOOKUP, NETINFO_OPT_SKIP_IPLOOKUP},
      {0, 0, 0},
      {NETINFO_OPT_SKIP_IPLOOKUP, 0, NETINFO_OPT_SKIP_IPLOOKUP},
      {0x6, NETINFO_OPT_SKIP_IPLOOKUP, 0x7},  // other option bits are left alone
  };
  for (const Case& c : cases) {
    FakeProvider fake;
    fake.options = c.options_before;
    netinfo_provider provider = fake.record();
    netinfo_set_provider(&provider);
    netinfo_connection_info info;
    memset(&info, 0, sizeof info);
    info.flags = c.record_flags;
    netinfo_get_connection_info(&info, nullptr);
    EXPECT_EQ(fake.seen.load(), c.seen) << c.options_before << "/" << c.record_flags;
    EXPECT_EQ(fake.options.load(), c.options_before) << c.options_before << "/" << c.record_flags;
    // The fake and its record end with this iteration, so they are uninstalled before they go out
    // of scope.
    netinfo_set_provider(nullptr);
  }
}

TEST_F(NetinfoTest, ConcurrentCallsSeeTheirOwnSkipFlag) {
  // A call without the flag must not read with the option another call set
  // for itself, nor may a call lose the option while it reads.
  struct Recorder {
    std::atomic<uint32_t> options{0};
    std::atomic<int> wrong{0};
  } recorder;
  // Static storage lets the lambda below use this without a capture, which it needs to convert to
  // a function pointer. Being per thread, it gives the callback the flags of its own caller,
  // provided the fill runs on the calling thread.
  static thread_local uint32_t expected_seen;
  netinfo_provider provider = {
      &recorder,
      [](void*, char* out, size_t size) { snprintf(out, size, "pc"); },
      [](void* context, netinfo_host_texts* texts) {
        Recorder* r = static_cast<Recorder*>(context);
        // Only the skip bit is compared. A mismatch is counted rather than asserted, and the total
        // is checked once the threads are done.
        if ((r->options.load() & NETINFO_OPT_SKIP_IPLOOKUP) != expected_seen) r->wrong++;
        snprintf(texts->host_name, sizeof texts->host_name, "pc");
      },
      [](void* context) { return static_cast<Recorder*>(context)->options.load(); },
      [](void* context, uint32_t options) { static_cast<Recorder*>(context)->options = options; },
  };
  netinfo_set_provider(&provider);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t] {
      // Threads 1, 3 and 5 ask for the skip and 0, 2 and 4 do not, so calls with opposite needs
      // compete for the one option word.
      uint32_t flags = (t % 2) ? NETINFO_OPT_SKIP_IPLOOKUP : 0;
      expected_seen = flags;
      for (int i = 0; i < 200; i++) {
        netinfo_connection_info info;
        memset(&info, 0, sizeof info);
        info.flags = flags;
        netinfo_get_connection_info(&info, nullptr);
      }
    });
  }
  // All threads must finish before the totals are read and before the recorder they use goes out
  // of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recorder.wrong.load(), 0);
  // A restore that wrote back another call's temporary value would leave the bit set here.
  EXPECT_EQ(recorder.options.load(), 0u);
}

TEST_F(NetinfoTest, DefaultProviderDescribesThisMachine) {
  netinfo_connection_info info;
  memset(&info, 0, sizeof info);
  info.flags = NETINFO_OPT_SKIP_IPLOOKUP;  // as the channel asks: no address look-up
  EXPECT_NE(netinfo_get_connection_info(&info, nullptr), 0);
  char name[128];
  ASSERT_EQ(netinfo_get_local_host_name(name, sizeof name), 1);
  // Both entry points must agree on the name, including any domain added to it.
  EXPECT_STREQ(info.host_name, name);
  EXPECT_STREQ(info.ip_address, "");
  EXPECT_STREQ(info.mac_address, "00:00:00:00:00:00");
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(std::string(info.os_name), std::string(system.sysname) + " " + system.release);
  EXPECT_STREQ(info.os_arch, system.machine);
  // The system's version text can be longer than the field, so the expectation is cut to the same
  // 255 characters as an over-long name.
  EXPECT_EQ(std::string(info.os_version), std::string(system.version).substr(0, 255));
  EXPECT_EQ(netinfo_default_provider()->get_options(nullptr), 0u) << "the skip option was restored";
}

}  // namespace
