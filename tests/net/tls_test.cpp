/*
 * Exercises the TLS client side, mostly over loopback: the certificate store that fills an
 * SSL_CTX, the host name check, the certificate log line and a tcp_iostream upgraded to TLS. Store
 * tests fill a context directly with add_to_store, while socket tests go through tls_connect,
 * which turns an exception into text so that a refusal can be matched by its prefix and reason.
 * Server credentials come from trusted_ca(), or from a CA made inside the test when the client
 * must not know it beforehand. The handshake time-out and the registered configuration outlive a
 * single test, so the tests that change them set them back or clear them.
 */
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "net/rest/net/network_error.h"
#include "net/rest/net/ssl_tcp_socket.h"
#include "net/rest/net/tcp_iostream.h"
#include "net/ssl/ssl_helper.h"
#include "net/ssl/system_openssl_truststore.h"
#include "tests/support/log_capture.h"
#include "tests/support/openssl_server.h"
#include "tests/support/private_netns.h"
#include "tests/support/registered_config.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::CertSpec;
using brevanto::test::HttpScript;
using brevanto::test::KeyKind;
using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::OpensslServer;
using brevanto::test::PeerConnection;
using brevanto::test::PrivateNetns;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::ScriptedPeer;
using brevanto::test::ServerTlsOptions;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using brevanto::test::TestCa;
using brevanto::test::TestCredential;
using brevanto::test::wait_until;
using brevanto::test::trusted_ca;
using rest::net::io_end;
using rest::net::tcp_iostream;

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The deleter is part of the pointer type, so the context is freed on each way out of a test, a
// failed ASSERT included. A new context starts with an empty certificate store, so later counts
// show only what the test put in.
ContextPtr new_context() { return ContextPtr(SSL_CTX_new(TLS_client_method()), SSL_CTX_free); }

// The get0 call lends the store's own list, so nothing is freed here. The list would count CRLs as
// well as certificates.
int certificates_in(SSL_CTX* context) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
}

// Connects and runs the TLS set-up for the URL's host; the error text, or ""
// when the handshake and the checks passed.
std::string tls_connect(tcp_iostream& stream, const std::string& url_text) {
  // Parsed outside the try block: a malformed URL throws out of this helper and does not pass for
  // a refused connection.
  rest::url target(url_text);
  try {
    stream.connect(target);
    // Needs the connected socket from the line before. The host goes in without its port, since it
    // is the name the certificate is checked against.
    stream.upgrade_to_ssl(target.host());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Blocks until the stream ends. An orderly close and a failure both just stop the loop, so a test
// that cares which one it was asks end_reason() afterwards. get() keeps blanks and line ends,
// which >> would skip.
std::string read_all(std::istream& in) {
  std::string text;
  char c;
  while (in.get(c)) text += c;
  return text;
}

TEST(SystemTrustStore, ReadsEveryCertificateOfTheBundleOnFirstUse) {
  TempDir dir;
  const auto& ca = trusted_ca();
  // The leading text is not PEM and has to be skipped; root and intermediate then make the two
  // certificates expected below.
  auto bundle = dir.write("bundle.pem", "junk before\n" + ca.root().cert_pem + ca.intermediate().cert_pem);
  SSLhelper::system_openssl_truststore store(bundle.string());
  // The constructor does not read the file; the first add_to_store does.
  EXPECT_EQ(store.size(), 0u);
  ContextPtr context = new_context();
  store.add_to_store(context.get(), "ignored");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(certificates_in(context.get()), 2);
  // Reading PEM up to the end of a file leaves a "no start line" error in OpenSSL's per-thread
  // queue unless it is cleared. Peeking looks at the queue without removing anything.
  EXPECT_EQ(ERR_peek_error(), 0u) << "loading left errors for the next failure's text";
  // Read once: a second context gets the same two without reading again.
  std::filesystem::remove(bundle);
  // The file is gone by now, so the two certificates in this context can only come from what the
  // store kept in memory.
  ContextPtr second = new_context();
  store.add_to_store(second.get(), "ignored");
  EXPECT_EQ(certificates_in(second.get()), 2);
}

// One store object is asked twice. The first failure must not count as "already read", or the
// bundle written afterwards would never be picked up.
TEST(SystemTrustStore, UnreadableBundleIsLoggedAndReadAgainLater) {
  LogCapture capture;
  TempDir dir;
  SSLhelper::system_openssl_truststore store((dir / "bundle.pem").string());
  ContextPtr context = new_context();
  store.add_to_store(context.get(), "");
  EXPECT_EQ(store.size(), 0u);
  // Exactly one line: the failure is reported through the log, and add_to_store itself does not
  // throw.
  EXPECT_EQ(capture.count(logger::ERROR, "error opening certificate store"), 1u);
  dir.write("bundle.pem", trusted_ca().root().cert_pem);
  store.add_to_store(context.get(), "");
  EXPECT_EQ(store.size(), 1u);
}

TEST(SystemTrustStore, ConfiguredCertificatesJoinTheBundle) {
  TempDir dir;
  const auto& ca = trusted_ca();
  // The bundle is missing on purpose, so that size() counts just the certificates added by hand,
  // one from a file and one from PEM text.
  SSLhelper::system_openssl_truststore store((dir / "missing.pem").string());
  EXPECT_TRUE(store.add_certificate_file(ca.root().cert_file.string()));
  EXPECT_TRUE(store.add_pem(ca.intermediate().cert_pem));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.add_certificate_file(dir.write("empty.pem", "no certificate here").string()));
  EXPECT_FALSE(store.add_certificate_file((dir / "absent.pem").string()));
  // The markers are right but the body is not base64, so this fails in decoding, unlike empty.pem,
  // where no start marker is found. All three refused inputs must leave the count at 2.
  EXPECT_FALSE(store.add_pem("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(store.size(), 2u);
}

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
  // The caller owns the returned descriptor. SOCK_CLOEXEC keeps it out of programs the test
  // process starts, which could otherwise hold the connection open after close().
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  // A socket that could not connect is closed here, so -1 leaves nothing for the caller to
  // release.
  if (fd >= 0) close(fd);
  return -1;
}

// The result of a TLS handshake with a context `store` filled, checking the
// host name: "" when the server was trusted, else OpenSSL's verify text.
std::string handshake_trusting(SSLhelper::system_openssl_truststore& store, std::uint16_t port) {
  ContextPtr context = new_context();
  // Done before SSL_new, which copies the context's verification settings into the connection; a
  // later change to the context would not reach it.
  EXPECT_TRUE(SSLhelper::setupVerification(context.get(), "localhost"));
  store.add_to_store(context.get(), "");
  const int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  SSL* ssl = SSL_new(context.get());
  // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, hence the
  // separate close() below.
  SSL_set_fd(ssl, fd);
  // Tells the server which name is wanted. The check of the certificate's name comes from
  // setupVerification, not from this call.
  SSL_set_tlsext_host_name(ssl, "localhost");
  const bool connected = SSL_connect(ssl) == 1;
  // Has to be read before SSL_free. X509_V_OK is also the initial value when a handshake fails
  // before any certificate was verified, which is why the success test below asks for connected as
  // well.
  const long verified = SSL_get_verify_result(ssl);
  SSL_free(ssl);
  close(fd);
  // The error queue belongs to the thread, so leftovers of a refused handshake would show up in a
  // later check on the same thread.
  ERR_clear_error();
  if (connected && verified == X509_V_OK) return "";
  return X509_verify_cert_error_string(verified);
}

TEST(SystemTrustStore, TheConfiguredCertificateFilesAreTrustedBesideTheBundle) {
  LogCapture capture;
  TempDir dir;
  // A root of its own, which neither the bundle nor trusted_ca() contains.
  brevanto::test::TestCa company(dir.path() / "company", brevanto::test::KeyKind::ec_p256);
  TestCredential credential = company.leaf("intranet", {"localhost"});
  ScriptedHttpServer server(&credential);
  // A default script and not a single add(), because this test connects to the server four times.
  server.set_default(HttpScript().read_request().close());
  const auto bundle = dir.write("bundle.pem", trusted_ca().root().cert_pem);
  {
    SCOPED_TRACE("the bundle alone does not know the company's root");
    SSLhelper::system_openssl_truststore store(bundle.string());
    EXPECT_EQ(handshake_trusting(store, server.port()), "unable to get local issuer certificate");
  }
  // Registered only after the block above, so that store ran without it. Of the three entries only
  // the first can be loaded: the second is a relative path and the third names no file.
  ASSERT_TRUE(brevanto::test::registerJsonConfig(
      dir, R"({"trusted-certificates": [")" + company.root().cert_file.string() +
               R"(", "relative/root.pem", ")" + (dir.path() / "absent.pem").string() + R"("]})"));
  SSLhelper::system_openssl_truststore store(bundle.string());
  EXPECT_EQ(handshake_trusting(store, server.port()), "");
  // One root from the bundle and one from the configuration; the two bad entries add nothing.
  EXPECT_EQ(store.size(), 2u);
  // Each configured file is read once: a second context finds what the first did.
  EXPECT_EQ(handshake_trusting(store, server.port()), "");
  EXPECT_EQ(store.size(), 2u);
  // Counted after two handshakes with the same store, so a count of 1 also shows that a bad entry
  // is not tried and logged again for each context.
  EXPECT_EQ(capture.count(logger::ERROR, "\"relative/root.pem\" is not an absolute path"), 1u);
  EXPECT_EQ(capture.count(logger::ERROR, "error opening certificate file \"" +
                                             (dir.path() / "absent.pem").string()),
            1u);
  {
    SCOPED_TRACE("without the bundle the configured root still counts");
    // A new store object, which reads the configuration for itself; its bundle path names no file.
    SSLhelper::system_openssl_truststore bundleless((dir / "missing.pem").string());
    EXPECT_EQ(handshake_trusting(bundleless, server.port()), "");
  }
  // The container is shared by the whole process. Left filled, it would give later tests the
  // company's root as a trusted one.
  ioc::Container::clear();
}

TEST(SystemTrustStore, TheSystemBundleHoldsCertificates) {
  // A machine without the bundle skips the test, since the result would say nothing about the
  // store.
  if (!std::filesystem::exists(SSLhelper::system_openssl_truststore::system_bundle)) {
    GTEST_SKIP() << "no system CA bundle on this machine";
  }
  SSLhelper::system_openssl_truststore store;
  ContextPtr context = new_context();
  store.add_to_store(context.get(), "");
  // A low bound, because the number of certificates differs from system to system.
  EXPECT_GT(store.size(), 10u);
}

// Handshakes of different contexts verify against the store's certificates
// at the same moment (transfers side by side, requests beside them). OpenSSL
// fills a certificate's cached fields on first use and lets later users past
// its lock through an atomic ThreadSanitizer does not see: the store hands out
// certificates already complete, so that a handshake only reads them. One
// handshake is held in its certificate check, its chain built, while the
// other verifies against the same root; the threads tell each other without
// synchronising.
TEST(SystemTrustStore, HandshakesAtOnceOnlyReadTheStoresCertificates) {
  TempDir dir;
  TestCa ca(dir.path() / "ca", KeyKind::ec_p256);  // a root no handshake has used yet
  TestCredential credential = ca.leaf("side", {"localhost"});
  SSLhelper::system_openssl_truststore store(dir.write("bundle.pem", ca.root().cert_pem).string());

  ServerTlsOptions tls;
  tls.credential = &credential;
  ScriptedPeer held_peer(tls);
  ScriptedPeer other_peer(tls);
  // Reading a line after the handshake keeps the connection open until the client has verified and
  // sent "done\n".
  held_peer.start([](PeerConnection& connection) {
    if (connection.accept_tls()) connection.read_line();
  });
  std::atomic<bool> go{false};
  other_peer.start([&go](PeerConnection& connection) {
    // Holds back this server's side of the handshake until go is set, so its client cannot verify
    // before the other one is inside its callback. The relaxed load creates no ordering between
    // threads; a stronger one could hide a race on the certificates from ThreadSanitizer.
    if (!wait_until([&go] { return go.load(std::memory_order_relaxed); })) return;
    if (connection.accept_tls()) connection.read_line();
  });

  // Declared before the futures: those from std::async wait for their thread when destroyed, so
  // this object outlives each use through the pointer.
  struct Hold {
    Latch held;
    Latch released;
  } hold;
  // A handshake on a context of its own, as each transfer has; the held one
  // stops at the first certificate its verification reports.
  auto handshake = [&store](int port, Hold* hold) {
    // port and hold are captured by value because the outer lambda's parameters are gone by the
    // time the thread runs. The store is shared by reference, which is the point of the test.
    return std::async(std::launch::async, [&store, port, hold] {
      ContextPtr context = new_context();
      store.add_to_store(context.get(), "");
      const int fd = connect_loopback(static_cast<std::uint16_t>(port));
      // Stays -1 when the connection or handshake fails, so that it cannot be taken for X509_V_OK,
      // which is 0.
      long verified = -1;
      if (fd >= 0) {
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, fd);
        // Null for the handshake that should run through; the callback below then never stops.
        SSL_set_app_data(ssl, hold);
        // OpenSSL takes a plain function pointer here, so the lambda can capture nothing and gets
        // its Hold through the connection's app data.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int ok, X509_STORE_CTX* store_context) {
          // The callback is given only the verification context; OpenSSL keeps the SSL it belongs
          // to in this ex-data slot.
          SSL* held = static_cast<SSL*>(
              X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
          auto* h = static_cast<Hold*>(SSL_get_app_data(held));
          // The callback runs more than once for a chain, and only the first call may stop.
          if (h != nullptr && !h->held.is_open()) {
            h->held.open();
            h->released.wait();
          }
          // Passes OpenSSL's own verdict on. Returning 1 here would accept an untrusted chain and
          // make the final checks meaningless.
          return ok;
        });
        if (SSL_connect(ssl) == 1) {
          verified = SSL_get_verify_result(ssl);
          // Ends the read_line() the peer is waiting in; the 5 bytes include the line end it looks
          // for.
          SSL_write(ssl, "done\n", 5);
        }
        SSL_free(ssl);
        close(fd);
      }
      ERR_clear_error();
      return verified;
    });
  };
  std::future<long> held = handshake(held_peer.port(), &hold);
  std::future<long> other = handshake(other_peer.port(), nullptr);
  // The order matters: only when the first handshake sits in its callback is the second let go, so
  // that the two really overlap.
  ASSERT_TRUE(hold.held.wait());
  go.store(true, std::memory_order_relaxed);
  // Ready while the first is still held, so the second handshake did not wait for it. Only then is
  // the first released.
  EXPECT_EQ(other.wait_for(kWaitBound), std::future_status::ready);
  hold.released.open();
  EXPECT_EQ(held.get(), X509_V_OK);
  EXPECT_EQ(other.get(), X509_V_OK);
  EXPECT_TRUE(held_peer.finish());
  EXPECT_TRUE(other_peer.finish());
}

// expected is the return value of checkHost: 0 for a match, -1 for a refusal. what is printed when
// a row fails.
struct HostCase {
  const char* what;
  const char* host;
  int expected;
};

TEST(CheckHost, FollowsTheStandardNameRules) {
  const auto& ca = trusted_ca();
  CertSpec wildcard;
  // Differs from the DNS name on purpose: a match on "other.test" could only come from the common
  // name, which must be ignored here.
  wildcard.common_name = "other.test";
  wildcard.dns_names = {"*.host.test"};
  wildcard.key = brevanto::test::KeyKind::ec_p256;
  TestCredential wild = ca.issue("wild", wildcard);
  CertSpec cn_only;
  cn_only.common_name = "cn.test";
  cn_only.key = brevanto::test::KeyKind::ec_p256;
  TestCredential plain = ca.issue("cn-only", cn_only);
  CertSpec address;
  address.common_name = "address";
  address.ip_addresses = {"127.0.0.1"};
  address.key = brevanto::test::KeyKind::ec_p256;
  TestCredential ip = ca.issue("ip", address);

  // clang-format off
  const HostCase wild_cases[] = {
    {"wildcard covers one label", "x.host.test", 0},
    {"case does not matter", "X.HOST.test", 0},
    {"trailing dot of the host", "x.host.test.", 0},
    {"wildcard does not cover the parent", "host.test", -1},
    {"wildcard covers one label only", "a.b.host.test", -1},
    {"no common name when DNS names exist", "other.test", -1},
    {"empty host", "", -1},
  };
  // clang-format on
  for (const HostCase& c : wild_cases) EXPECT_EQ(SSLhelper::checkHost(wild.cert.get(), c.host), c.expected) << c.what;
  EXPECT_EQ(SSLhelper::checkHost(plain.cert.get(), "cn.test"), 0) << "common name without DNS names";
  EXPECT_EQ(SSLhelper::checkHost(ip.cert.get(), "127.0.0.1"), 0);
  EXPECT_EQ(SSLhelper::checkHost(ip.cert.get(), "127.0.0.2"), -1);
  // A missing certificate is a refusal, not a crash.
  EXPECT_EQ(SSLhelper::checkHost(nullptr, "x.host.test"), -1);
}

// The two calls differ in both certificate and flags. The self-signed one, logged with true,
// merges subject and issuer and shows a fingerprint; the leaf, logged with false, names both and
// shows none.
TEST(LogCertificate, SelfSignedCertificateNamesSubjectAndIssuerOnce) {
  const auto& ca = trusted_ca();
  TestCredential self = ca.self_signed("self", {"self.test"});
  TestCredential leaf = ca.leaf("leaf", {"leaf.test"});
  LogCapture capture;
  // Lowered to TRACE so that both the TRACE and the DEBUG line reach the capture.
  ScopedLoggerLevel level("SSLhelper", logger::TRACE);
  SSLhelper::logCertificate("Cert:", self.cert.get(), logger::TRACE, true);
  SSLhelper::logCertificate("Cert:", leaf.cert.get(), logger::DEBUG, false);
  auto lines = capture.lines("Cert:");
  // An ASSERT, because the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 2u);
  // The text searched for stops at the opening quote, so the fingerprint's value is not pinned.
  EXPECT_NE(lines[0].find("Cert: Subject and Issuer: '/O=Brevanto Test/CN=self.test', Fingerprint: '"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Cert: Subject: '/O=Brevanto Test/CN=leaf.test', "
                          "Issuer: '/O=Brevanto Test/CN=Brevanto Test Intermediate CA'"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("Fingerprint"), std::string::npos);
}

TEST(TlsSocket, ValidChainIsAcceptedWithTheServerNameSent) {
  TestCredential credential = trusted_ca().leaf("server", {"localhost"});
  ScriptedHttpServer server(&credential);
  server.add(HttpScript().read_request().send("answer").close());
  tcp_iostream stream;
  ASSERT_EQ(tls_connect(stream, server.url("/", "localhost")), "");
  // The script reads a request before it answers, so without the flush both sides would wait for
  // each other.
  stream << "GET / HTTP/1.1\r\n\r\n" << std::flush;
  EXPECT_EQ(read_all(stream), "answer");
  EXPECT_EQ(stream.end_reason(), io_end::peer_closed) << "close_notify is an orderly end";
  ASSERT_TRUE(server.wait_for_requests(1));
  // Compares the whole list: one handshake, with exactly the host of the URL as its server name.
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
}

// make is a plain function pointer, so each credential is created only when its row's turn comes.
// reason is the part of the error text that tells the causes apart.
struct RefusalCase {
  const char* what;
  TestCredential (*make)();
  const char* reason;
};

TEST(TlsSocket, UntrustedOrMismatchedCertificatesAreRefused) {
  // clang-format off
  const RefusalCase cases[] = {
    {"other host", [] { return trusted_ca().leaf("other", {"other.test"}); }, "hostname mismatch"},
    {"expired", [] { return trusted_ca().expired("expired", {"localhost"}); }, "certificate has expired"},
    {"self-signed", [] { return trusted_ca().self_signed("self", {"localhost"}); }, "self-signed certificate"},
    {"unknown issuer", [] {
       // Static, so both live until the program ends; they are destroyed in reverse order, the CA
       // before its directory.
       static TempDir dir;
       static brevanto::test::TestCa stranger(dir.path(), brevanto::test::KeyKind::ec_p256);
       return stranger.leaf("stranger", {"localhost"}); }, "unable to get local issuer certificate"},
  };
  // clang-format on
  for (const RefusalCase& c : cases) {
    TestCredential credential = c.make();
    ScriptedHttpServer server(&credential);
    server.set_default(HttpScript().read_request().send("must not be read"));
    tcp_iostream stream;
    std::string error = tls_connect(stream, server.url("/", "localhost"));
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(error.rfind("SSL error: Failed to connect: ", 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    // The server must see the handshake fail too. It runs beside the client, so its count may come
    // a little later.
    EXPECT_TRUE(server.wait_for_handshake_failures(1)) << c.what;
  }
}

TEST(TlsSocket, AddressesAreCheckedAgainstTheCertificatesAddresses) {
  CertSpec cert_spec;
  cert_spec.common_name = "127.0.0.1";
  cert_spec.ip_addresses = {"127.0.0.1"};
  cert_spec.key = brevanto::test::KeyKind::ec_p256;
  TestCredential by_address = trusted_ca().issue("by-address", cert_spec);
  ScriptedHttpServer server(&by_address);
  server.add(HttpScript().close());
  tcp_iostream stream;
  EXPECT_EQ(tls_connect(stream, server.url("/", "127.0.0.1")), "");
  // The server notes the name on its own side, possibly after the client's handshake has returned,
  // so the size is waited for before indexing.
  ASSERT_TRUE(wait_until([&] { return server.server_names().size() == 1; }));
  // The server name extension carries DNS names only, so for an address the client sends none and
  // the server records an empty string.
  EXPECT_EQ(server.server_names()[0], "") << "an address is not a server name";

  TestCredential by_name = trusted_ca().leaf("by-name", {"localhost"});
  // Reached at the same loopback address, but this certificate names only "localhost", which does
  // not cover 127.0.0.1.
  ScriptedHttpServer named(&by_name);
  tcp_iostream other;
  EXPECT_NE(tls_connect(other, named.url("/", "127.0.0.1")).find("IP address mismatch"), std::string::npos);
}

TEST(TlsSocket, HostNameRulesDecideTheHandshake) {
  PrivateNetns netns;
  // All the names lead to loopback, so each case reaches its server and only the certificate check
  // can decide the outcome. The entries are set before the macro enters the namespace.
  netns.hosts = "127.0.0.1 a.wild.test wild.test a.b.wild.test san.test cn.test\n";
  RUN_IN_PRIVATE_NETNS(netns);
  TestCredential wildcard = trusted_ca().wildcard_leaf("wild", "wild.test");
  CertSpec cert_spec;
  cert_spec.common_name = "cn.test";
  cert_spec.dns_names = {"san.test"};
  cert_spec.key = brevanto::test::KeyKind::ec_p256;
  TestCredential san = trusted_ca().issue("san", cert_spec);
  struct Case {
    const TestCredential* credential;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {&wildcard, "a.wild.test", true},
      {&wildcard, "wild.test", false},
      {&wildcard, "a.b.wild.test", false},
      {&san, "san.test", true},
      {&san, "cn.test", false},  // the common name does not count next to DNS names
  };
  for (const Case& c : cases) {
    // A new server for each case, as the credential is fixed when it is built.
    ScriptedHttpServer server(c.credential);
    tcp_iostream stream;
    std::string error = tls_connect(stream, server.url("/", c.host));
    EXPECT_EQ(error.empty(), c.accepted) << c.host << ": " << error;
  }
}

TEST(TlsSocket, StalledHandshakeEndsAfterTheHandshakeTimeOut) {
  ScriptedHttpServer silent;  // plain TCP that never answers the client hello
  silent.add(HttpScript().hold());
  // The setting is static and applies to later sockets as well, so it is put back right after the
  // one connection attempt, before any check.
  rest::net::ssl_tcp_socket::set_handshake_timeout(1);
  tcp_iostream stream;
  std::string error = tls_connect(stream, silent.url("/", "localhost"));
  rest::net::ssl_tcp_socket::set_handshake_timeout(60);
  // "for reading" shows where it stopped: the client had sent its hello and was waiting for the
  // reply.
  EXPECT_EQ(error.rfind("SSL error: Failed to connect for reading", 0), 0u) << error;
}

TEST(TlsSocket, ASilentServerStallsOnlyItsOwnHandshakeUntilACancelEndsIt) {
  ScriptedHttpServer silent;  // reads the client hello and never answers
  silent.add(HttpScript().stall());
  TestCredential credential = trusted_ca().leaf("beside", {"localhost"});
  ScriptedHttpServer real(&credential);
  real.add(HttpScript().read_request().send("answer").close());

  tcp_iostream stalled;
  auto first = std::async(std::launch::async, [&] { return tls_connect(stalled, silent.url("/", "localhost")); });
  // The first byte to arrive is part of the client hello, so from here on the first handshake is
  // known to be under way.
  ASSERT_TRUE(silent.wait_for_bytes(1)) << "the first handshake did not begin";
  // While the first waits for its server (up to the 60-second handshake
  // time-out), a handshake with a server that answers goes through.
  tcp_iostream beside;
  auto second = std::async(std::launch::async,
                           [&] { return tls_connect(beside, real.url("/", "localhost")); });
  ASSERT_EQ(second.wait_for(kWaitBound), std::future_status::ready)
      << "the silent server's handshake held up another one";
  EXPECT_EQ(second.get(), "");
  beside << "GET / HTTP/1.1\r\n\r\n" << std::flush;
  EXPECT_EQ(read_all(beside), "answer");
  // A wait of zero only asks for the state. The first handshake is still pending after the second
  // has finished, so the two did overlap.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Called from this thread while another one is blocked in the handshake. It ends with the same
  // error text as a time-out would.
  stalled.cancel();
  ASSERT_EQ(first.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(first.get().rfind("SSL error: Failed to connect for reading", 0), 0u);
}

TEST(TlsSocket, ManyHandshakesAtOnceAllSucceed) {
  TestCredential credential = trusted_ca().leaf("many", {"localhost"});
  ScriptedHttpServer server(&credential);
  server.set_default(HttpScript().read_request().send("ok").close());
  std::vector<std::future<std::string>> handshakes;
  for (int i = 0; i < 16; ++i) {
    // Captures the server by reference, which holds because each future is collected before the
    // server goes out of scope. A failed handshake returns its error text in place of the answer,
    // so the comparison with "ok" prints the cause.
    handshakes.push_back(std::async(std::launch::async, [&] {
      tcp_iostream stream;
      std::string error = tls_connect(stream, server.url("/", "localhost"));
      if (!error.empty()) return error;
      stream << "GET / HTTP/1.1\r\n\r\n" << std::flush;
      return read_all(stream);
    }));
  }
  for (auto& handshake : handshakes) EXPECT_EQ(handshake.get(), "ok");
}

TEST(TlsSocket, CloseFromAnotherThreadEndsAReadAtOnce) {
  TestCredential credential = trusted_ca().leaf("reader", {"localhost"});
  ScriptedHttpServer server(&credential);
  server.add(HttpScript().hold());
  tcp_iostream stream;
  // Set long, so that an early end of the read is due to the cancel and not to the read time-out.
  stream.set_timeout(120);
  ASSERT_EQ(tls_connect(stream, server.url("/", "localhost")), "");
  auto reader = std::async(std::launch::async, [&] { return stream.get(); });
  // May come before or after the reader has entered get(); both orders must end in eof.
  stream.cancel();
  ASSERT_EQ(reader.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(reader.get(), std::char_traits<char>::eof());
  // The stream still hands out its socket after the cancel, and further reads and writes on it
  // must fail at once with -1.
  auto socket = stream.socket();
  char byte;
  EXPECT_EQ(socket->read(&byte, 1), -1);
  EXPECT_EQ(socket->write("x", 1), -1);
}

TEST(TlsSocket, AResetIsNotAnOrderlyEnd) {
  TestCredential credential = trusted_ca().leaf("reset", {"localhost"});
  ScriptedHttpServer server(&credential);
  server.add(HttpScript().reset());
  tcp_iostream stream;
  ASSERT_EQ(tls_connect(stream, server.url("/", "localhost")), "");
  // The text does not matter; reading is what makes the stream meet the reset and record its end
  // reason.
  read_all(stream);
  EXPECT_EQ(stream.end_reason(), io_end::failed);
}

TEST(TlsSocket, ConnectionIsNeverReused) {
  TestCredential credential = trusted_ca().leaf("reuse", {"localhost"});
  ScriptedHttpServer server(&credential);
  // The server keeps the connection open, so the refusal to reuse it below does not come from a
  // closed peer.
  server.add(HttpScript().hold());
  tcp_iostream stream;
  ASSERT_EQ(tls_connect(stream, server.url("/", "localhost")), "");
  EXPECT_FALSE(stream.eof());
  // Marks the stream as ended: eof() is false before this call and true after it.
  stream.check_reusable();
  EXPECT_FALSE(stream.reusable());
  EXPECT_TRUE(stream.eof());
}

// An exception from the upgrade would fail this test, so the missing socket may only show in the
// log. The logger is lowered to TRACE so the message passes whatever its level.
TEST(TlsSocket, UpgradeOfAnUnconnectedStreamOnlyLogs) {
  LogCapture capture;
  ScopedLoggerLevel level("tcp_iostream", logger::TRACE);
  tcp_iostream stream;
  stream.upgrade_to_ssl("localhost");
  EXPECT_TRUE(capture.contains("cannot upgrade to ssl because socket is null"));
  EXPECT_EQ(stream.socket(), nullptr);
}

TEST(TlsSocket, OpensslServerIsAnIndependentPeer) {
  TempDir files;
  // The file holds the complete response, header and body, and the last check looks for the blank
  // line followed by the body.
  files.write("hello.txt", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  TestCredential credential = trusted_ca().leaf("s-server", {"localhost"});
  OpensslServer server(credential, files.path());
  tcp_iostream stream;
  ASSERT_EQ(tls_connect(stream, server.url("/", "localhost")), "") << server.output();
  stream << "GET /hello.txt HTTP/1.1\r\nhost: localhost\r\n\r\n" << std::flush;
  std::string answer = read_all(stream);
  EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos) << answer;
}

TEST(TlsSocket, ProtocolsBelowTls12AreRefused) {
  TempDir files;
  TestCredential credential = trusted_ca().leaf("old", {"localhost"});
  // Offers nothing newer than TLS 1.1. Security level 0 lets OpenSSL use that version on the
  // server side, so that the refusal comes from the client.
  OpensslServer server(credential, files.path(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  tcp_iostream stream;
  std::string error = tls_connect(stream, server.url("/", "localhost"));
  EXPECT_EQ(error.rfind("SSL error: Failed to connect: ", 0), 0u) << error;
}

}  // namespace
