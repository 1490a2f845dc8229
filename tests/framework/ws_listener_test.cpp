/*
 * Runs the local link's listener against real clients over TLS on loopback and checks who gets in,
 * what is echoed and how connections end. Tests of the fixture share one set of certificates for
 * the suite but get a fresh event bus, listener and port each. Most follow one path: start a
 * listener, connect a client with some credentials, then compare the client's error text or close
 * code with the listener's opened and closed counts and the captured log. The remaining tests need
 * no listener: they check address matching and the reading of credential files directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/link/agent_command.h"
#include "framework/link/local_link_tls.h"
#include "framework/link/ws_connection_validator.h"
#include "framework/link/ws_listener.h"
#include "framework/process/base_zelk_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "tests/support/echo_listener.h"
#include "tests/support/listeners.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/product_certificate.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_client.h"

using namespace brevanto::test;

namespace {

class LocalLinkListener : public ::testing::Test {
 protected:
  // Made once for the suite, so the tests share the same certificate files. The dir, productCert
  // and otherCert pointers point into certs, while caIssued is an allocation of its own, signed by
  // the CA that certs holds.
  static void SetUpTestSuite() {
    certs = new ProductCertificates;
    dir = &certs->dir;
    productCert = &certs->product;
    otherCert = &certs->other;
    caIssued = new TestCredential(certs->ca.leaf("issued", {"localhost"}));
  }
  static void TearDownTestSuite() {
    // Only the two objects made with new are deleted; the other three pointers dangle from here on
    // and must not be used after the suite.
    delete caIssued;
    delete certs;
  }
  void SetUp() override { bus.initialize(); }
  // A test's local listener is destroyed when its body returns, so the bus outlives it and stops
  // last.
  void TearDown() override { bus.stop(); }

  static ClientCredentials product() { return {productCert->cert_file, productCert->key_file}; }


  static ProductCertificates* certs;
  static TempDir* dir;
  static TestCredential* productCert;
  static TestCredential* otherCert;
  static TestCredential* caIssued;
  BaseZELKEventBus bus;
};

ProductCertificates* LocalLinkListener::certs = nullptr;
TempDir* LocalLinkListener::dir = nullptr;
TestCredential* LocalLinkListener::productCert = nullptr;
TestCredential* LocalLinkListener::otherCert = nullptr;
TestCredential* LocalLinkListener::caIssued = nullptr;

// The cast gives the type the port lists take; inside their braces an int variable would be a
// narrowing error.
std::uint16_t freePort() { return static_cast<std::uint16_t>(closed_port()); }

}  // namespace

TEST_F(LocalLinkListener, ListensOnlyAfterSystemReadyAndEchoesFramesInOrderUnderLoad) {
  const std::uint16_t port = freePort();
  EchoListener listener(*productCert, {port});
  listener.initialize();
  listener.start();
  // Several ticks without system ready: still nothing on the port.
  EXPECT_FALSE(wait_until([&] { return listener.isListening(); }, 4 * WSListener::kTick));
  // The wait before this shows that start() alone opens no port; this announcement is the only
  // thing that changes before the next wait succeeds.
  announceSystemReady();
  ASSERT_TRUE(wait_until([&] { return listener.isListening(); }));
  WsTestClient client;
  ASSERT_EQ(client.connect(port, product(), productCert->cert_file), "");
  // The texts run from 7 bytes for n = 0 to 10 bytes for n = 1999, 18,890 bytes in all before
  // framing and TLS, which is why they can be sent without reading an echo in between.
  constexpr int kFrames = 2000;
  // All frames first (they fit in the socket buffers), then every echo.
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(client.sendText("{\"n\":" + std::to_string(i) + "}"));
  int received = 0;
  for (; received < kFrames; ++received) {
    auto frame = client.receiveText();
    ASSERT_TRUE(frame.has_value()) << received;
    // Each echo carries its own number, so a lost, doubled or swapped frame fails at the first
    // place where the order breaks.
    ASSERT_EQ(*frame, "{\"n\":" + std::to_string(received) + "}");
  }
  listener.stop();
  // With all 2000 echoes already read, the next thing to arrive can only be the close. It is read
  // here, before its code is asked for; 1001 is WebSocket's "going away".
  EXPECT_FALSE(client.receiveText().has_value());
  EXPECT_EQ(client.closeCode(), 1001);
  listener.cleanup();
  EXPECT_EQ(listener.opened.load(), 1);
}

// A program that leaves the link as the other stops: its close comes first,
// and the listener's own close of that connection finds it closing, or
// closed and gone. Nothing is left to close there; the stop says no error.
TEST_F(LocalLinkListener, AStopClosesWhatIsOpenAndLogsNoErrorForWhatItsPeerClosedFirst) {
  const std::uint16_t port = freePort();
  // Made before the listener, so that errors from its start, its run and its stop are all counted.
  LogCapture capture;
  EchoListener listener(*productCert, {port});
  startAndListen(listener);
  // Three connections in three states when the stop comes: one fully closed, one with its close
  // just sent, one still open.
  WsTestClient gone, leaving, staying;
  for (WsTestClient* client : {&gone, &leaving, &staying})
    ASSERT_EQ(client->connect(port, product(), productCert->cert_file), "");
  // A client's connect can return before the listener has counted the connection, so the closes
  // wait until all three are known.
  ASSERT_TRUE(wait_until([&] { return listener.opened.load() == 3; }));
  // Closed to its end before the stop.
  ASSERT_TRUE(gone.sendClose(1001));
  gone.disconnect();
  ASSERT_TRUE(wait_until([&] { return listener.closed.load() == 1; }));
  // Its close answered, its end not yet: the listener waits for its TLS close.
  ASSERT_TRUE(leaving.sendClose(1001));
  listener.stop();
  EXPECT_FALSE(staying.receiveText().has_value());
  EXPECT_EQ(staying.closeCode(), 1001);
  listener.cleanup();
  // One was counted before the stop, and the stop has to account for the other two. A connection
  // that its peer closed first is counted once, not twice.
  EXPECT_EQ(listener.closed.load(), 3);
  EXPECT_EQ(capture.count(logger::ERROR), 0u) << ::testing::PrintToString(capture.lines());
}

TEST_F(LocalLinkListener, AFrameOverTheSizeCapClosesTheConnection) {
  const std::uint16_t port = freePort();
  EchoListener listener(*productCert, {port});
  startAndListen(listener);
  WsTestClient client;
  ASSERT_EQ(client.connect(port, product(), productCert->cert_file), "");
  // The listener may close before the whole frame is written.
  client.sendText(std::string(kMaxLinkMessageBytes + 1, 'x'));
  EXPECT_FALSE(client.receiveText().has_value());  // no echo: the connection is closed
  // The count is polled, since the client can see the end of the connection before the listener
  // has recorded it.
  EXPECT_TRUE(wait_until([&] { return listener.closed.load() == 1; }));
}

TEST_F(LocalLinkListener, OnlyTheProductCertificateGetsIn) {
  const std::uint16_t port = freePort();
  EchoListener listener(*productCert, {port});
  startAndListen(listener);
  const struct {
    const char* shows;
    ClientCredentials credentials;
  } refused[] = {
      {"no client certificate", {}},
      {"another self-signed certificate with the same names", {otherCert->cert_file, otherCert->key_file}},
      {"a certificate from a real chain", {caIssued->chain_file, caIssued->key_file}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.shows);
    WsTestClient client;
    const std::string error = client.connect(port, c.credentials, productCert->cert_file);
    // rfind with position 0 can match only at the start, so it returns 0 for a "tls: " error and
    // npos otherwise. An empty error, meaning the client got in, fails here too.
    EXPECT_EQ(error.rfind("tls: ", 0), 0u) << error;
  }
  // Checked before the good client below connects, as that one may raise the count. Its success
  // shows that the refusals came from the credentials and not from a listener that was down.
  EXPECT_EQ(listener.opened.load(), 0);
  WsTestClient client;
  EXPECT_EQ(client.connect(port, product(), productCert->cert_file), "");
}

TEST_F(LocalLinkListener, AClientRefusesAServerWithAnotherCertificate) {
  const std::uint16_t port = freePort();
  // The roles are turned round: the client shows the product certificate and trusts only that one,
  // while the server holds the other.
  EchoListener impostor(*otherCert, {port});
  startAndListen(impostor);
  WsTestClient client;
  const std::string error = client.connect(port, product(), productCert->cert_file);
  EXPECT_EQ(error.rfind("tls: ", 0), 0u) << error;
  EXPECT_EQ(impostor.opened.load(), 0);
}

TEST_F(LocalLinkListener, BusyPortsAreWalkedToTheFirstFreeOne) {
  Listener busy1;
  Listener busy2;
  // Asked for while both busy ports are held, so the number differs from theirs.
  const std::uint16_t free = freePort();
  LogCapture capture;
  // Lets the listener's warnings through to the capture for the length of this test; the count of
  // WARN lines below depends on it.
  const ScopedLoggerLevel warnings("EchoListener", logger::WARN);
  EchoListener listener(*productCert, {static_cast<std::uint16_t>(busy1.port()),
                                       static_cast<std::uint16_t>(busy2.port()), free});
  startAndListen(listener);
  EXPECT_EQ(listener.getCurrentPort(), free);
  // A busy port is a case the walk handles: a warning naming the next port, no error.
  EXPECT_EQ(capture.count(logger::WARN,
                          "Cannot listen at wss://127.0.0.1:" + std::to_string(busy1.port())),
            1u);
  EXPECT_EQ(capture.count(logger::ERROR, "Failed to start listening"), 0u);
  WsTestClient client;
  EXPECT_EQ(client.connect(free, product(), productCert->cert_file), "");
}

TEST_F(LocalLinkListener, WithEveryPortBusyItKeepsTryingAndLogsOnlyTheFirstRound) {
  Listener busy;
  LogCapture capture;
  EchoListener listener(*productCert, {static_cast<std::uint16_t>(busy.port())});
  // Started step by step, because the first failed round has to be seen in the log before the port
  // is freed.
  listener.initialize();
  listener.start();
  announceSystemReady();
  const std::string line =
      "Failed to start listening at wss://127.0.0.1:" + std::to_string(busy.port());
  ASSERT_TRUE(wait_until([&] { return capture.count(logger::ERROR, line) >= 1; }));
  // From here the same port can be bound, and the listener must find that out by itself: nothing
  // restarts it.
  busy.close_now();
  ASSERT_TRUE(wait_until([&] { return listener.isListening(); }));
  // Counted again after the listener is up, so any further failed round before the port came free
  // must have added no second line.
  EXPECT_EQ(capture.count(logger::ERROR, line), 1u);
}

TEST_F(LocalLinkListener, PythonWebsocketsClientTalksToTheListener) {
  const std::uint16_t port = freePort();
  EchoListener listener(*productCert, {port});
  startAndListen(listener);
  // The exit code tells the outcomes apart: 0 for every echo in order, 2 for a connection that
  // failed, 3 for a wrong echo. An import that fails ends Python with 1, so a missing module is
  // not taken for a refusal. The partial-chain flag lets the given server certificate itself be
  // the trust anchor.
  const auto script = dir->write("client.py", R"PY(
import asyncio, ssl, sys, websockets
port, cert, key, server_cert, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.check_hostname = False
    context.load_verify_locations(server_cert)
    context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    if cert:
        context.load_cert_chain(cert, key)
    try:
        async with websockets.connect("wss://127.0.0.1:" + port, ssl=context, open_timeout=20) as ws:
            for i in range(count):
                await ws.send('{"n":%d}' % i)
            for i in range(count):
                reply = await asyncio.wait_for(ws.recv(), 20)
                if reply != '{"n":%d}' % i:
                    print("out of order:", reply)
                    return 3
        print("ok")
        return 0
    except Exception as e:
        print("refused:", type(e).__name__)
        return 2
sys.exit(asyncio.run(main()))
)PY");
  auto run = [&](const ClientCredentials& credentials, const std::filesystem::path& trusted) {
    // The quotes keep an empty certificate or key path as an argument of its own. Without them the
    // trusted file would move up into the certificate's place. The 500 is the number of frames,
    // and 2>&1 puts Python's own errors into the output that a failed check prints.
    const std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(port) + " '" +
                                credentials.cert_file.string() + "' '" + credentials.key_file.string() + "' " +
                                trusted.string() + " 500 2>&1";
    return run_command(command);
  };
  auto [ok, okOutput] = run(product(), productCert->cert_file);
  EXPECT_EQ(ok, 0) << okOutput;
  // Empty paths make the script skip load_cert_chain, so it offers no certificate and the listener
  // is the one to refuse.
  auto [noCert, noCertOutput] = run({}, productCert->cert_file);
  EXPECT_EQ(noCert, 2) << noCertOutput;
  // Here the client refuses: its own certificate is good, but it trusts a certificate that the
  // listener does not hold.
  auto [wrongServer, wrongServerOutput] = run(product(), otherCert->cert_file);
  EXPECT_EQ(wrongServer, 2) << wrongServerOutput;
}

TEST_F(LocalLinkListener, AClientFromAnAddressOutsideTheLocalHostIsRefusedBeforeTheSocketOpens) {
  PrivateNetns options;
  options.broadcast_interface = true;
  // Comes before the port is picked and the listener made, so both belong to the private network.
  RUN_IN_PRIVATE_NETNS(options);
  LogCapture capture;
  const std::uint16_t port = freePort();
  EchoListener listener(*productCert, {port}, kNetnsAddress);
  startAndListen(listener);
  WsTestClient client;
  const std::string error = client.connect(port, product(), productCert->cert_file, kNetnsAddress, kNetnsAddress);
  // The prefix is "handshake: " and not "tls: ": the product certificate passes TLS, and the
  // address is what gets the client refused afterwards.
  EXPECT_EQ(error.rfind("handshake: ", 0), 0u) << error;
  EXPECT_EQ(listener.opened.load(), 0);
  EXPECT_EQ(capture.count(logger::ERROR, std::string("Connection refused from invalid address \"") + kNetnsAddress +
                                             "\" because it is not localhost"),
            1u);
}

TEST(LocalHostAddresses, LoopbackInEitherFormIsLocalAndNothingElse) {
  WSConnectionValidator validator;
  validator.loadLocalAddresses("127.0.0.1");
  validator.loadLocalAddresses("::1");
  const struct {
    const char* address;
    bool local;
  } cases[] = {{"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::1", true},
               {"192.168.1.10", false}, {"127.0.0.2", false}, {"::2", false}};
  for (const auto& c : cases) EXPECT_EQ(validator.isLocalAddress(c.address), c.local) << c.address;
  // Text that is no address throws instead of returning false, so a caller has to be ready for
  // both.
  EXPECT_THROW(validator.isLocalAddress("not an address"), boost::system::system_error);
}

TEST(LocalHostAddresses, ALinkLocalAddressMatchesOnlyWithItsScope) {
  WSConnectionValidator validator;
  validator.loadLocalAddresses("fe80::1%1");
  EXPECT_TRUE(validator.isLocalAddress("fe80::1%1"));
  EXPECT_FALSE(validator.isLocalAddress("fe80::1"));
}

TEST(LocalHostAddresses, LocalhostKeepsBothLoopbackAddressesWhereLoopbackIsTheOnlyInterface) {
  PrivateNetns options;
  options.hosts = "127.0.0.1 localhost\n::1 localhost\n";
  // Names are looked up in the hosts file alone, so the two lines above decide what localhost
  // means here.
  options.nsswitch = "hosts: files\n";
  RUN_IN_PRIVATE_NETNS(options);
  LogCapture capture;
  WSConnectionValidator validator;
  validator.initialize();
  EXPECT_TRUE(validator.isLocalAddress("127.0.0.1"));
  EXPECT_TRUE(validator.isLocalAddress("::1"));
  // Without this check a fallback to a default address could hide a failed lookup.
  EXPECT_FALSE(capture.contains("Only adding default address"));
}

TEST(LocalLinkCredentials, FilesAreReadOnlyFromAPrivateFolderWhenPrivateThemselves) {
  // Each refused case departs from the first in one point only, so a refusal shows that this very
  // point is checked.
  const struct {
    const char* shows;
    mode_t folderMode;
    mode_t fileMode;
    bool link;
    bool read;
  } cases[] = {
      {"0700 folder, 0600 file", 0700, 0600, false, true},
      {"a file the group may read", 0700, 0640, false, false},
      {"a folder others may enter", 0755, 0600, false, false},
      {"a link to a private file", 0700, 0600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    TempDir dir;
    const auto folder = dir / "credentials";
    std::filesystem::create_directory(folder);
    const auto target = dir.write("elsewhere/key.pem", "PRIVATE");
    // The link's target is private itself, so only its being a link can get that case refused.
    chmod(target.c_str(), 0600);
    if (c.link) {
      std::filesystem::create_symlink(target, folder / "key.pem");
    } else {
      dir.write("credentials/key.pem", "PRIVATE");
      chmod((folder / "key.pem").c_str(), c.fileMode);
    }
    // Set last and by chmod, which the umask does not touch, so the folder has exactly the mode of
    // the case when it is read.
    chmod(folder.c_str(), c.folderMode);
    std::string error;
    const auto content = local_link_tls::readCredentialFile(folder, "key.pem", error);
    EXPECT_EQ(content.has_value(), c.read) << error;
    if (c.read) {
      EXPECT_EQ(*content, "PRIVATE");
    }
  }
}
