/*
 * Exercises the process-wide state of the transfer library: starting and stopping it, the HTTP
 * helper and network info provider it hands out, and its proxy setting. Two tests call the
 * engine's C functions for the host name and connection info and check that the answers come
 * through the library. Another lets go of the library while a request is still to be sent. Because
 * the state is static and outlasts a test, each test ends with the library cleaned up or its own
 * helper removed.
 */
#include "transferlib/transfer_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/netinfo.h"
#include "engine/runtime/resolver.h"
#include "tests/support/private_netns.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/trusted_ca.h"
#include "transferlib/api_request_factory.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

using brevanto::test::HttpScript;
using brevanto::test::PrivateNetns;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TestCredential;
using brevanto::test::trusted_ca;

// Any helper will do where only its identity matters.
class SilentHelper : public HttpHelper {
 public:
  HttpResponse get(const std::string&) override { return HttpResponse(); }
};

// Compares the address as text, so it must be spelled as the resolver writes it. The count is
// capped at the 64 rows of the array, so a larger result cannot lead the loop past its end.
bool knowsLocalAddress(const std::string& address) {
  char addresses[64][RESOLVER_NAME_SIZE];
  const int count = std::min(resolver_local_host_addresses(addresses, 64), 64);
  for (int i = 0; i < count; ++i)
    if (address == addresses[i]) return true;
  return false;
}

// Initialising starts the engine's machinery and looks up the host's names:
// these tests run in a network namespace with only loopback, where no look-up
// leaves the machine.
TEST(TransferLibrary, InitializeCleanupAndInitializeAgain) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  // The library has not been initialised at this point, so there is no identity to reload.
  EXPECT_THROW(TransferLibrary::reloadLocalHostIdentity(), TransferLibraryNotInitializedError);
  EXPECT_EQ(TransferLibrary::getHttpHelper(), nullptr) << "no built-in helper before initialize";

  TransferLibrary::initialize();
  EXPECT_TRUE(knowsLocalAddress("127.0.0.1"));
  const std::shared_ptr<HttpHelper> builtIn = TransferLibrary::getHttpHelper();
  ASSERT_NE(builtIn, nullptr);
  const auto provider = TransferLibrary::getNetworkInfoProvider();
  TransferLibrary::initialize();  // does nothing more
  // Pointers are compared, which shows that the second call kept the same objects and did not
  // build equal ones.
  EXPECT_EQ(TransferLibrary::getHttpHelper(), builtIn);
  EXPECT_EQ(TransferLibrary::getNetworkInfoProvider(), provider);
  EXPECT_EQ(TransferLibrary::reloadLocalHostIdentity(), 1);
  EXPECT_TRUE(knowsLocalAddress("127.0.0.1"));

  auto installed = std::make_shared<SilentHelper>();
  TransferLibrary::setHttpHelper(installed);
  // An installed helper takes precedence over the built-in one, which is still there behind it.
  EXPECT_EQ(TransferLibrary::getHttpHelper(), installed);

  TransferLibrary::cleanup();
  EXPECT_THROW(TransferLibrary::reloadLocalHostIdentity(), TransferLibraryNotInitializedError);
  EXPECT_EQ(TransferLibrary::getHttpHelper(), installed) << "an installed helper outlives cleanup";
  // Only with the installed helper out of the way does it show that cleanup removed the built-in
  // one.
  TransferLibrary::setHttpHelper(nullptr);
  EXPECT_EQ(TransferLibrary::getHttpHelper(), nullptr) << "the built-in helper went with cleanup";
  // The local pointer still owns the old provider, so a new one cannot land on the same address
  // and look equal by chance.
  EXPECT_NE(TransferLibrary::getNetworkInfoProvider(), provider);
  TransferLibrary::cleanup();  // a second cleanup does nothing

  // The whole cycle has to work a second time, local addresses included.
  TransferLibrary::initialize();
  EXPECT_NE(TransferLibrary::getHttpHelper(), nullptr);
  EXPECT_EQ(TransferLibrary::reloadLocalHostIdentity(), 1);
  EXPECT_TRUE(knowsLocalAddress("127.0.0.1"));
  TransferLibrary::cleanup();
}

TEST(TransferLibrary, TheEngineReadsTheHostNameFromTheLibrary) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  const std::string name = TransferLibrary::getLocalHostName();
  ASSERT_FALSE(name.empty());

  char whole[256] = {};
  EXPECT_EQ(netinfo_get_local_host_name(whole, sizeof whole), 1);
  EXPECT_EQ(std::string(whole), name);

  // A buffer shorter than the name is filled to the brim, without a terminator.
  std::vector<char> shortBuffer(name.size() + 1, '#');
  // One less than the name: for "host" the buffer has five characters, the call may fill three,
  // and "hos" is expected.
  const int length = static_cast<int>(name.size()) - 1;
  EXPECT_EQ(netinfo_get_local_host_name(shortBuffer.data(), length), 1);
  EXPECT_EQ(std::string(shortBuffer.data(), length), name.substr(0, length));
  // The first character beyond the given length still has its filler, so neither a terminator nor
  // more of the name was written there.
  EXPECT_EQ(shortBuffer[length], '#');
  TransferLibrary::cleanup();
}

TEST(TransferLibrary, TheEngineReadsTheConnectionInfoThroughTheLibrarysProviderAndItsOptions) {
  // The engine finds the host's address by its name and the interface by the address.
  PrivateNetns netns;
  netns.broadcast_interface = true;
  // Maps the machine's own name to the address of the namespace's interface. The name comes from a
  // separate provider, as the library is not initialised yet.
  netns.hosts = "127.0.0.1 localhost\n" + std::string(brevanto::test::kNetnsAddress) + " " +
                NetworkInfoProvider().getHostName() + "\n";
  // Restricts name look-ups to the hosts file written above.
  netns.nsswitch = "hosts: files\n";
  RUN_IN_PRIVATE_NETNS(netns);
  TransferLibrary::initialize();
  const auto provider = TransferLibrary::getNetworkInfoProvider();
  netinfo_connection_info info;

  // The record carries flags into the call as well as results out of it, so it is cleared before
  // each use; an address left from an earlier call would also spoil the checks for an empty one.
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(netinfo_get_connection_info(&info, nullptr), 1);
  EXPECT_STREQ(info.ip_address, brevanto::test::kNetnsAddress);
  EXPECT_STREQ(info.interface_name, "brv0");
  EXPECT_EQ(std::string(info.host_name), TransferLibrary::getLocalHostName());

  // The library's provider is the one asked: its option holds for the engine.
  provider->setOptions(NETINFO_OPT_SKIP_IPLOOKUP);
  std::memset(&info, 0, sizeof info);
  netinfo_get_connection_info(&info, nullptr);
  EXPECT_STREQ(info.ip_address, "");
  // Put back so that the next part tests the record's flag alone.
  provider->setOptions(0);

  // The record's flag asks for the same for one call only.
  std::memset(&info, 0, sizeof info);
  info.flags = NETINFO_OPT_SKIP_IPLOOKUP;
  netinfo_get_connection_info(&info, nullptr);
  EXPECT_STREQ(info.ip_address, "");
  // The flag in the record must not have stuck to the provider.
  EXPECT_EQ(provider->getOptions(), 0u);
  TransferLibrary::cleanup();
}

TEST(TransferLibrary, APostUnderWayKeepsTheBuiltInHelperThatCleanupLetsGo) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  // The certificate is issued for "localhost", the same name the URL below uses.
  TestCredential credential = trusted_ca().leaf("stats", {"localhost"});
  ScriptedHttpServer server(&credential);
  server.add(HttpScript().read_request().send(brevanto::test::http_response(200, "")));
  TransferLibrary::initialize();
  // Made while the library is up, since the request takes its hold on the built-in helper here;
  // after the cleanup that hold is the one that keeps the helper alive.
  auto request = APIRequestFactory::createPublishStatsRequest();
  TransferLibrary::cleanup();
  request->publishStats(server.url("/v1/stats", "localhost"),
                        std::make_shared<TransferStatsGenerator>());
  // The arrival of the request at the server is the proof that the helper still worked after
  // cleanup.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].request_line, "POST /v1/stats HTTP/1.1");
}

// The cases run in order and build on each other: the two refused URLs expect the proxy stored by
// the first, and the last one clears it, so moving a row changes what the others must expect.
TEST(TransferLibrary, ProxyUrlsAreCheckedAndAnInvalidOneKeepsTheOld) {
  struct Case {
    const char* shows;
    const char* url;
    const char* failure;  // "" when accepted
    const char* proxyAfter;
  } cases[] = {
      {"a proxy URL is stored", "http://proxy.test:3128", "", "http://proxy.test:3128"},
      {"no scheme", "proxy.test:3128",
       "Invalid proxy URL: '://' not found in input: proxy.test:3128", "http://proxy.test:3128"},
      {"a port that is no number", "http://proxy.test:31x8",
       "Invalid proxy URL: invalid port number: 31x8", "http://proxy.test:3128"},
      {"empty text clears the proxy", "", "", ""},
  };
  auto helper = std::make_shared<SilentHelper>();
  TransferLibrary::setHttpHelper(helper);
  for (const Case& c : cases) {
    // Stays empty when setProxy accepts the URL, which is how the table marks success.
    std::string failure;
    try {
      TransferLibrary::setProxy(c.url);
    } catch (const ValidationException& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure) << c.shows;
    EXPECT_EQ(TransferLibrary::getProxy(), c.proxyAfter) << c.shows;
    // The installed helper keeps its own copy of the proxy, and it must follow the library's in
    // each case.
    EXPECT_EQ(TransferLibrary::getHttpHelper()->proxyUrl, c.proxyAfter) << c.shows;
  }
  // Removed again, because the library would otherwise keep this helper for later tests.
  TransferLibrary::setHttpHelper(nullptr);
}

}  // namespace
}  // namespace Brevanto::Dvt
