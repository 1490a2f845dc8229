// Channel TLS over the real TCP transport against an OpenSSL server on
// loopback: certificate verification and its refusals, encryption modes,
// a new TLS session after the peer ended the first one, transport failures
// during the handshake, and how reads and writes report the ends of a session.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "engine/runtime/msg.h"
#include "engine/runtime/msgcat.h"
#include "tests/engine/transport/ssl_test_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using brevanto::test::CertSpec;
using brevanto::test::TempDir;
using brevanto::test::TestCa;
using brevanto::test::TestCredential;
using brevanto::test::wait_until;
using namespace ssl_test;

// The client is told to expect this name but gets only the port of its server, and node7's
// certificate is made for the same name. The two agree unless a case changes one of them.
const char kServer[] = "node7.lab.test";

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Builds the complete code that the client should report for an OpenSSL reason: the reason packed
// with the SSL library number, then marked as a TLS error. Tests can so compare whole values, kind
// included.
uint32_t tls_code(int reason) {
  return errcode_make(ERR_PACK(ERR_LIB_SSL, 0, reason), ERRCODE_KIND_TLS);
}

// The digest covers the whole encoded certificate. Its 32 bytes become 64 lower-case digits
// without separators, which is how the traces print a fingerprint.
std::string sha256_hex(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The width of two keeps leading zeros: byte 0x0a gives "0a", where a plain %x would give "a"
    // and shift all later digits. The third char of the buffer holds the terminator.
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The certificates are made once for a suite, since the tests only read them. The recorder is a
// plain member, and googletest builds a new fixture object for each test, so the messages of one
// test cannot satisfy another.
class ChannelTls : public ::testing::Test {
 protected:
  // Each suite derived from this fixture runs this again on the same static pointers. That works
  // because suites run one after the other and the teardown of each deletes the objects before the
  // next one makes its own.
  static void SetUpTestSuite() {
    ssl_lib_init();
    dir_ = new TempDir;
    ca_ = new TestCa(dir_->path());
    node7_ = new TestCredential(ca_->leaf("node7", {kServer}));
  }
  static void TearDownTestSuite() {
    // Objects go in the reverse order of their making: the CA was built on the path of the
    // directory, and the credential was issued by the CA.
    delete node7_;
    node7_ = nullptr;
    delete ca_;
    delete dir_;
    ca_ = nullptr;
    dir_ = nullptr;
  }

  static const TestCa& ca() { return *ca_; }
  static const TestCredential& node7() { return *node7_; }
  // Only the root is handed over as trusted, so a chain is accepted only if it leads there. A leaf
  // from the second CA of HandshakeOutcome fails for this reason.
  ContextPtr trusting_root() { return ContextPtr(client_context(&ca().root()), SSL_CTX_free); }
  // Channel TLS raises every message at severity 0.
  void TearDown() override {
    // This also runs after a test that stopped at a fatal assertion. It sees only what the
    // recorder still holds: a test that clears it between cases has just its last case checked,
    // and a client with other sinks is not covered.
    for (const auto& m : recorder_.messages()) EXPECT_EQ(m.severity, 0) << m.id;
  }

  static ServerTlsOptions node7_server() {
    ServerTlsOptions options;
    options.credential = &node7();
    return options;
  }
  // A client whose strong-mode handshake with `server` completed; null when it failed.
  std::unique_ptr<TlsClient> connected_client(const ScriptedPeer& server) {
    auto client = std::make_unique<TlsClient>(server.port(), kServer, recorder_.sinks());
    // The context pointer is released when this function returns, while the client lives on.
    // SSL_new takes its own reference to the context, so the handle stays usable.
    auto context = trusting_root();
    uint32_t error = 0;
    if (!client->connect_tls(context.get(), CHANNEL_ENCRYPT_STRONG, &error)) return nullptr;
    return client;
  }

  SinksRecorder recorder_;

 private:
  static TempDir* dir_;
  static TestCa* ca_;
  static TestCredential* node7_;
};

TempDir* ChannelTls::dir_ = nullptr;
TestCa* ChannelTls::ca_ = nullptr;
TestCredential* ChannelTls::node7_ = nullptr;

// ---- Verification ----

TEST_F(ChannelTls, GoodChainIsAcceptedAndCarriesDataBothWays) {
  ServerTlsOptions options;
  options.credential = &node7();
  ScriptedPeer server(options);
  // The server's script sets these while the client is running, so they may be read only after
  // finish(). Starting from false makes a script that never got that far fail the checks.
  bool accepted = false;
  std::string received;
  server.start([&](PeerConnection& c) {
    accepted = c.accept_tls();
    if (!accepted) return;
    received = c.read_bytes(5).value_or("");
    c.send("world");
    c.read_bytes(1).value_or("");  // holds the session open until the client goes
  });

  TlsClient client(server.port(), kServer, recorder_.sinks());
  auto context = trusting_root();
  uint32_t error = 0;
  // The two calls report in opposite ways: create returns an error code, so 0 is success, while
  // handshake returns 1 for success and 0 for failure.
  ASSERT_EQ(client.create(context.get(), CHANNEL_ENCRYPT_STRONG), 0u);
  ASSERT_EQ(client.handshake(&error), 1) << recorder_.all();
  EXPECT_EQ(client.ssl.in_use, 1);
  EXPECT_EQ(client.ssl.handshake_attempted, 1);
  EXPECT_EQ(client.identity_verified, 1);
  // While the chain is being checked this holds the depth of the root, 2 for these certificates.
  // It is back at -1 when the handshake is over, so nothing of this chain is left for the next
  // one.
  EXPECT_EQ(client.root_depth, -1) << "the depth-0 check ends the chain";
  EXPECT_TRUE(recorder_.traced("Server identity has been verified and accepted."));

  EXPECT_EQ(client.write("hello", &error), 5);
  std::string reply;
  EXPECT_EQ(client.read(&reply, 64, &error), 5);
  EXPECT_EQ(reply, "world");
  EXPECT_TRUE(recorder_.messages().empty());

  // The script is still waiting in read_bytes(1). This byte lets it return, so that finish()
  // succeeds while the client is still connected.
  client.write("x", &error);
  ASSERT_TRUE(server.finish());
  EXPECT_TRUE(accepted);
  EXPECT_EQ(received, "hello");
}

TEST_F(ChannelTls, EveryCertificateOfTheChainIsTracedWithItsFingerprint) {
  ScriptedPeer server(node7_server());
  server.start([&](PeerConnection& c) {
    if (c.accept_tls()) c.read_bytes(1).value_or("");
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  uint32_t error = 0;
  client->write("x", &error);
  ASSERT_TRUE(server.finish());

  const std::string root_name = "/O=Brevanto Test/CN=Brevanto Test Root CA";
  const std::string intermediate_name = "/O=Brevanto Test/CN=Brevanto Test Intermediate CA";
  const std::string prefix = std::string("Got certificate for '") + kServer + "' at depth ";
  // OpenSSL calls the verify callback from the root down to the leaf, here at depths 2, 1 and 0.
  // The root's subject equals its issuer, so its trace prints the name once; the other two print
  // both names.
  EXPECT_TRUE(recorder_.traced(prefix + "2 with default result 'ok'. Subject and Issuer: '" +
                               root_name + "', Fingerprint: '" +
                               sha256_hex(ca().root().cert.get()) + "'"))
      << recorder_.all();
  EXPECT_TRUE(recorder_.traced(
      prefix + "1 with default result 'ok'. Subject: '" + intermediate_name + "', Issuer: '" +
      root_name + "', Fingerprint: '" + sha256_hex(ca().intermediate().cert.get()) + "'"));
  EXPECT_TRUE(recorder_.traced(
      prefix + "0 with default result 'ok'. Subject: '/O=Brevanto Test/CN=" + kServer +
      "', Issuer: '" + intermediate_name + "', Fingerprint: '" + sha256_hex(node7().cert.get()) +
      "'"));
  EXPECT_TRUE(recorder_.traced("Checking certificate at depth 2, root depth is 2."));
  // Equal names are passed over here because this certificate sits at the root depth. The same
  // finding at a smaller depth is refused, which the case SelfSignedCaBelowTheRoot covers.
  EXPECT_TRUE(recorder_.traced("Ignore certificate with the same Subject and Issuer at depth 2."));
  EXPECT_TRUE(recorder_.traced("Checking certificate at depth 1, root depth is 2."));
  EXPECT_TRUE(recorder_.traced("Certificate Subject and Issuers are different."));
  EXPECT_TRUE(recorder_.traced("Accepting certificate at non-zero depth."));
  EXPECT_TRUE(recorder_.traced("Checking certificate at depth 0, root depth is 2."));
}

TEST_F(ChannelTls, RejectionReachesTheUserAsTheCatalogueText) {
  ASSERT_EQ(msgcat_load(), 1);
  // The message system calls back with this object, perhaps on a thread other than the test's,
  // hence the lock. The test reads the texts without it, but only after msg_system_close.
  struct Delivered {
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> texts;
  } delivered;
  msg_system* system = msg_system_open(
      MSG_SEV_DEBUG, &delivered,
      [](void* self, unsigned id, int, const char* text, int) {
        // The callback is passed as a plain function pointer and so can capture nothing. The
        // test's object comes back through the context pointer given to msg_system_open.
        auto* d = static_cast<Delivered*>(self);
        std::lock_guard<std::mutex> lock(d->mutex);
        d->texts.emplace_back(id, text);
      },
      nullptr);
  ASSERT_NE(system, nullptr);
  session_sinks sinks{};
  sinks.message = msg_emit;
  sinks.message_context = system;

  TestCredential expired = ca().expired("expired", {kServer});
  ServerTlsOptions options;
  options.credential = &expired;
  {
    // The inner block destroys the client and the server before the message system is closed,
    // because the client's sinks still point at that system. The expired credential is declared
    // outside, so it outlives the server that presents it.
    ScriptedPeer server(options);
    server.start([&](PeerConnection& c) { c.accept_tls(); });
    TlsClient client(server.port(), kServer, &sinks);
    auto context = trusting_root();
    uint32_t error = 0;
    ASSERT_EQ(client.create(context.get(), CHANNEL_ENCRYPT_STRONG), 0u);
    EXPECT_EQ(client.handshake(&error), 0);
    ASSERT_TRUE(server.finish());
  }
  msg_system_close(system);
  msgcat_free();
  // One refusal gives two messages: first 41015 with the reason found in the certificate, then
  // 41004 with the TLS error that ended the handshake. The delivered text begins with the message
  // number and ends with a newline.
  ASSERT_EQ(delivered.texts.size(), 2u);
  EXPECT_EQ(delivered.texts[0].first, 41015u);
  EXPECT_EQ(delivered.texts[0].second,
            "41015 The server 'node7.lab.test' certificate presented during the SSL handshake has "
            "been rejected: certificate has expired\n");
  EXPECT_EQ(delivered.texts[1].first, 41004u);
  EXPECT_EQ(delivered.texts[1].second,
            "41004 The SSL handshake with 'node7.lab.test' fails: certificate verify failed\n");
}

// ---- Handshake outcomes: certificates, identity check, modes ----

// What the server presents; made once for the suite.
enum class Presented { node7, other_host, expired, self_signed, untrusted, below_root, wildcard };

// A case that leaves out the last fields keeps their defaults, and the test then skips the
// matching checks. The mode cases rely on this: they expect 41004 alone, with no verdict on a
// certificate and no trace.
struct HandshakeCase {
  const char* name;
  Presented presented;
  int mode = CHANNEL_ENCRYPT_STRONG;
  ServerTlsOptions server;  // its credential is set from `presented`
  const char* server_name = kServer;
  bool identity_check = true;
  int handshake = 0;                  // channel_ssl_handshake's result
  std::vector<unsigned> messages;     // in this order, and nothing else
  int verify_error = X509_V_OK;       // SSL_get_verify_result after a refusal
  const char* trace = nullptr;
};

// googletest finds this overload by its name and prints the case's name with a failure. Without it
// the parameter would be shown as raw bytes.
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

// The credential is left unset on purpose, because the test body fills it in from the case's
// `presented`. A version bound of 0 stands for no limit on that side.
ServerTlsOptions server_with(const char* ciphers, int level, int min_version, int max_version) {
  ServerTlsOptions options;
  options.cipher_list = ciphers;
  options.security_level = level;
  options.min_version = min_version;
  options.max_version = max_version;
  return options;
}

class HandshakeOutcome : public ChannelTls, public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  // This hides the function of the same name in ChannelTls, and googletest calls only this one, so
  // the base must be called by hand. It has to come first, as ca() and node7() are used below.
  static void SetUpTestSuite() {
    ChannelTls::SetUpTestSuite();
    other_dir_ = new TempDir;
    // A second CA in a directory of its own. No client is given its root, so its leaf carries the
    // right name and still leads to an issuer that the client cannot find.
    other_ca_ = new TestCa(other_dir_->path());
    CertSpec rollover;  // a CA with the root's own name, signed by the root
    rollover.common_name = "Brevanto Test Root CA";
    rollover.issuer = &ca().root();
    rollover.ca = true;
    // This CA has the root's name as its subject and the root as its issuer, so the two names are
    // equal although it is not the root. The leaf issued under it puts it at depth 1 with the real
    // root at depth 2. Its signatures are valid, so the refusal must come from the channel's own
    // callback, seen as X509_V_ERR_APPLICATION_VERIFICATION.
    TestCredential self_issued = ca().issue("self-issued", rollover);
    CertSpec below;
    below.common_name = kServer;
    below.dns_names = {kServer};
    below.issuer = &self_issued;
    presented_ = new std::map<Presented, TestCredential>{
        {Presented::node7, node7()},
        {Presented::other_host, ca().leaf("other", {"other.lab.test"})},
        {Presented::expired, ca().expired("expired", {kServer})},
        {Presented::self_signed, ca().self_signed("self", {kServer})},
        {Presented::untrusted, other_ca_->leaf("untrusted", {kServer})},
        {Presented::below_root, ca().issue("below", below)},
        {Presented::wildcard, ca().wildcard_leaf("wildcard", "lab.test")},
    };
  }
  static void TearDownTestSuite() {
    // What this suite added goes first and the base's CA last, the reverse of the setup.
    delete presented_;
    delete other_ca_;
    delete other_dir_;
    presented_ = nullptr;
    other_ca_ = nullptr;
    other_dir_ = nullptr;
    ChannelTls::TearDownTestSuite();
  }
  // at() throws for a value without an entry, so a new Presented value needs its credential added
  // to the map in SetUpTestSuite.
  static const TestCredential& credential(Presented p) { return presented_->at(p); }

 private:
  static TempDir* other_dir_;
  static TestCa* other_ca_;
  static std::map<Presented, TestCredential>* presented_;
};

TempDir* HandshakeOutcome::other_dir_ = nullptr;
TestCa* HandshakeOutcome::other_ca_ = nullptr;
std::map<Presented, TestCredential>* HandshakeOutcome::presented_ = nullptr;

TEST_P(HandshakeOutcome, FollowsTheCertificateTheIdentityCheckAndTheModesPolicy) {
  const HandshakeCase& c = GetParam();
  // The parameter is const and belongs to the suite, so the credential is set on a copy. It could
  // not be part of the case itself: the cases are listed before SetUpTestSuite has made any
  // certificate.
  ServerTlsOptions options = c.server;
  options.credential = &credential(c.presented);
  ScriptedPeer server(options);
  bool accepted = false;
  server.start([&](PeerConnection& conn) {
    accepted = conn.accept_tls();
    if (accepted) conn.read_bytes(1).value_or("");  // holds the session until the client writes
  });
  TlsClient client(server.port(), c.server_name, recorder_.sinks());
  client.verify.certificate_validation = c.identity_check ? 1 : 0;
  auto context = trusting_root();
  uint32_t error = 0;
  ASSERT_EQ(client.create(context.get(), c.mode), 0u);
  EXPECT_EQ(client.handshake(&error), c.handshake) << recorder_.all();
  EXPECT_EQ(client.ssl.handshake_attempted, 1);
  EXPECT_EQ(client.ssl.in_use, c.handshake);
  // The condition groups as (handshake == 1 && identity_check) ? 1 : 0. A leaf for another host
  // that is accepted with the check off gives 0: the session is in use, but nobody's identity was
  // verified.
  EXPECT_EQ(client.identity_verified, c.handshake == 1 && c.identity_check ? 1 : 0);
  EXPECT_EQ(recorder_.ids(), c.messages);
  if (c.handshake == 1) {
    client.write("x", &error);
  } else {
    // A refusal must be reported as a TLS error with a real value, so that the caller can tell it
    // from a socket error or from an end of file.
    EXPECT_EQ(ERRCODE_KIND(error), static_cast<uint32_t>(ERRCODE_KIND_TLS));
    EXPECT_NE(ERRCODE_VALUE(error), 0u);
  }
  if (c.verify_error != X509_V_OK) {
    // The returned code says only that verification failed. The precise reason is kept in the
    // handle and in message 41015, and both must name the same X509 error.
    EXPECT_EQ(error, tls_code(SSL_R_CERTIFICATE_VERIFY_FAILED));
    EXPECT_EQ(SSL_get_verify_result(client.ssl.handle), c.verify_error);
    const std::string server = std::string("server='") + c.server_name + "'";
    EXPECT_EQ(recorder_.messages_with(41015),
              std::vector<std::string>{server + " err='" +
                                       X509_verify_cert_error_string(c.verify_error) + "'"});
    EXPECT_EQ(recorder_.messages_with(41004),
              std::vector<std::string>{server + " err='certificate verify failed'"});
  }
  if (c.trace != nullptr) {
    EXPECT_TRUE(recorder_.traced(c.trace)) << recorder_.all();
  }
  ASSERT_TRUE(server.finish());
  // The server must come to the same result. Its accept completes only after the client's last
  // handshake message, which a client that refuses the certificate does not send.
  EXPECT_EQ(accepted, c.handshake == 1);
}

// A refused certificate raises these two in this order: the reason first, then the failed
// handshake. ids() is compared with the whole list, so an extra or swapped message fails the case.
const std::vector<unsigned> kRefusedCertificate = {41015, 41004};
const char kVerifyFailed[] = "The control channel SSL handshake fails: certificate verify failed";

// "*.lab.test" stands for exactly one label: node7.lab.test fits, deep.node7.lab.test has two
// labels in front of the domain and lab.test has none. The version cases leave no common ground:
// strong mode starts at TLS 1.2 while the server stops at 1.1, and CHANNEL_ENCRYPT_NONE stops at
// 1.2 while the server starts at 1.3. The function at the end turns each case's name into its test
// name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeOutcome,
    ::testing::Values(
        // The certificate and its chain.
        HandshakeCase{"LeafForAnotherHost", Presented::other_host, CHANNEL_ENCRYPT_STRONG, {},
                      kServer, true, 0, kRefusedCertificate, X509_V_ERR_HOSTNAME_MISMATCH,
                      kVerifyFailed},
        HandshakeCase{"ExpiredLeaf", Presented::expired, CHANNEL_ENCRYPT_STRONG, {}, kServer,
                      true, 0, kRefusedCertificate, X509_V_ERR_CERT_HAS_EXPIRED, kVerifyFailed},
        HandshakeCase{"SelfSignedLeaf", Presented::self_signed, CHANNEL_ENCRYPT_STRONG, {},
                      kServer, true, 0, kRefusedCertificate,
                      X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kVerifyFailed},
        HandshakeCase{"ChainToARootNobodyTrusts", Presented::untrusted, CHANNEL_ENCRYPT_STRONG,
                      {}, kServer, true, 0, kRefusedCertificate,
                      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kVerifyFailed},
        HandshakeCase{"SelfSignedCaBelowTheRoot", Presented::below_root, CHANNEL_ENCRYPT_STRONG,
                      {}, kServer, true, 0, kRefusedCertificate,
                      X509_V_ERR_APPLICATION_VERIFICATION, kVerifyFailed},
        // With the identity check off only the host name is forgiven.
        HandshakeCase{"IdentityCheckOffAcceptsALeafForAnotherHost", Presented::other_host,
                      CHANNEL_ENCRYPT_STRONG, {}, kServer, false, 1, {}, X509_V_OK,
                      "Server identity validation is disabled, accepting certificate."},
        HandshakeCase{"IdentityCheckOffStillRefusesASelfSignedLeaf", Presented::self_signed,
                      CHANNEL_ENCRYPT_STRONG, {}, kServer, false, 0, kRefusedCertificate,
                      X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kVerifyFailed},
        // A wildcard leaf serves the names of its own level only.
        HandshakeCase{"WildcardServesANameOfItsLevel", Presented::wildcard,
                      CHANNEL_ENCRYPT_STRONG, {}, "node7.lab.test", true, 1, {}, X509_V_OK,
                      "SSL Server verify, Checking DNS name *.lab.test."},
        HandshakeCase{"WildcardDoesNotServeADeeperName", Presented::wildcard,
                      CHANNEL_ENCRYPT_STRONG, {}, "deep.node7.lab.test", true, 0,
                      kRefusedCertificate, X509_V_ERR_HOSTNAME_MISMATCH,
                      "SSL Server verify, Checking DNS name *.lab.test."},
        HandshakeCase{"WildcardDoesNotServeItsDomain", Presented::wildcard,
                      CHANNEL_ENCRYPT_STRONG, {}, "lab.test", true, 0, kRefusedCertificate,
                      X509_V_ERR_HOSTNAME_MISMATCH,
                      "SSL Server verify, Checking DNS name *.lab.test."},
        // Each mode refuses servers outside its policy.
        HandshakeCase{"StrongRefusesAServerWithoutEncryption", Presented::node7,
                      CHANNEL_ENCRYPT_STRONG, server_with("NULL", 0, 0, TLS1_2_VERSION),
                      kServer, true, 0, {41004}},
        HandshakeCase{"StrongRefusesTls11", Presented::node7, CHANNEL_ENCRYPT_STRONG,
                      server_with("", 0, 0, TLS1_1_VERSION), kServer, true, 0, {41004}},
        HandshakeCase{"NoneRefusesAServerThatCannotGoBelowTls13", Presented::node7,
                      CHANNEL_ENCRYPT_NONE, server_with("", 0, TLS1_3_VERSION, 0), kServer,
                      true, 0, {41004}},
        HandshakeCase{"NoneRefusesAnonymousSuites", Presented::node7, CHANNEL_ENCRYPT_NONE,
                      server_with("aNULL", 0, 0, 0), kServer, true, 0, {41004}}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

// ---- Encryption modes ----

class NullModes : public ChannelTls, public ::testing::WithParamInterface<int> {};

TEST_P(NullModes, NegotiateASuiteWithoutEncryptionAtTls12) {
  ServerTlsOptions options;
  options.credential = &node7();
  options.cipher_list = "NULL";
  options.security_level = 0;
  ScriptedPeer server(options);
  std::string received;
  std::string server_version, server_cipher;
  // Starts as true so that a script which ends early cannot pass for a session without encryption.
  bool server_encrypts = true;
  server.start([&](PeerConnection& c) {
    if (!c.accept_tls()) return;
    server_version = c.version;
    server_cipher = c.cipher_name;
    server_encrypts = c.cipher_encrypts;
    received = c.read_bytes(4).value_or("");
    c.send("pong");
    c.read_bytes(1).value_or("");
  });
  TlsClient client(server.port(), kServer, recorder_.sinks());
  auto context = trusting_root();
  uint32_t error = 0;
  ASSERT_EQ(client.create(context.get(), GetParam()), 0u);
  // OpenSSL bars suites without encryption above security level 0, so the mode has to lower the
  // level on its handle. The cap at TLS 1.2 keeps the handshake to versions where such a suite can
  // be agreed on.
  EXPECT_EQ(SSL_get_security_level(client.ssl.handle), 0);
  EXPECT_EQ(SSL_get_max_proto_version(client.ssl.handle), TLS1_2_VERSION);
  ASSERT_EQ(client.handshake(&error), 1) << recorder_.all();
  EXPECT_STREQ(SSL_get_version(client.ssl.handle), "TLSv1.2");
  // NID_undef is OpenSSL's answer for a suite that has no cipher. The records are still
  // authenticated, but their content travels in the clear.
  EXPECT_EQ(SSL_CIPHER_get_cipher_nid(SSL_get_current_cipher(client.ssl.handle)), NID_undef)
      << SSL_CIPHER_get_name(SSL_get_current_cipher(client.ssl.handle));
  EXPECT_EQ(client.identity_verified, 1) << "the server is still authenticated";
  EXPECT_EQ(client.write("ping", &error), 4);
  std::string reply;
  EXPECT_EQ(client.read(&reply, 16, &error), 4);
  EXPECT_EQ(reply, "pong");
  client.write("x", &error);
  ASSERT_TRUE(server.finish());
  EXPECT_EQ(received, "ping");
  EXPECT_EQ(server_version, "TLSv1.2");
  EXPECT_FALSE(server_encrypts) << server_cipher;
}

INSTANTIATE_TEST_SUITE_P(NoneAndUnsigned, NullModes,
                         ::testing::Values(CHANNEL_ENCRYPT_NONE, CHANNEL_ENCRYPT_UNSIGNED));

// ---- A new TLS session on the same connection ----

class NewSessionAfterPeerClose : public ChannelTls, public ::testing::WithParamInterface<int> {};

TEST_P(NewSessionAfterPeerClose, SameConnectionCarriesASecondHandshake) {
  ServerTlsOptions options;
  options.credential = &node7();
  // Outside strong mode the server offers only suites without encryption. The last check on
  // second_encrypts then shows whether the second handshake still follows the policy that was set
  // when the handle was created.
  if (GetParam() != CHANNEL_ENCRYPT_STRONG) {
    options.cipher_list = "NULL";
    options.security_level = 0;
  }
  ScriptedPeer server(options);
  std::string first, plain_reply, second;
  bool first_accepted = false, second_accepted = false, second_encrypts = false;
  server.start([&](PeerConnection& c) {
    first_accepted = c.accept_tls();
    if (!first_accepted) return;
    first = c.read_bytes(3).value_or("");
    c.send("ack");
    c.close_tls();
    // This line follows the TLS close on the same stream without a pause. The client finds it
    // whole because OpenSSL, unless read-ahead is switched on, takes no more from the socket than
    // the record it is reading. Otherwise the text would end up in the handle's buffer and
    // plain_read would miss it.
    c.plain_write("reinitializeSSL\n");
    // Exactly three bytes are taken, the length of "go!". The client's new hello may come right
    // behind them and has to stay in the socket for accept_tls.
    plain_reply = c.plain_read(3);
    second_accepted = c.accept_tls();
    if (!second_accepted) return;
    second_encrypts = c.cipher_encrypts;
    second = c.read_bytes(3).value_or("");
    c.send("ok2");
    c.read_bytes(1).value_or("");
  });

  TlsClient client(server.port(), kServer, recorder_.sinks());
  auto context = trusting_root();
  uint32_t error = 0;
  ASSERT_TRUE(client.connect_tls(context.get(), GetParam(), &error)) << recorder_.all();
  ASSERT_EQ(client.write("one", &error), 3);
  std::string data;
  ASSERT_EQ(client.read(&data, 3, &error), 3);
  EXPECT_EQ(data, "ack");
  EXPECT_EQ(client.read(&data, 16, &error), 0) << "the peer ends the TLS session";
  EXPECT_EQ(error, socket_code(0));

  // The channel goes on in plain text until the peer asks for TLS again.
  client.ssl.in_use = 0;
  EXPECT_EQ(client.plain_read(16), "reinitializeSSL\n");
  ASSERT_EQ(channel_bio_write(&client.verify, &client.ssl, "go!", 3, client.bio(), &error), 3);
  // The handle has finished its first handshake and would take a further call as already done.
  // This resets its state, so that the next call sends a new hello on the same handle and BIO,
  // with the policy of the mode kept.
  SSL_set_connect_state(client.ssl.handle);
  ASSERT_EQ(client.handshake(&error), 1) << recorder_.all();
  EXPECT_EQ(client.ssl.in_use, 1);
  ASSERT_EQ(client.write("two", &error), 3);
  ASSERT_EQ(client.read(&data, 3, &error), 3);
  EXPECT_EQ(data, "ok2");
  client.write("x", &error);
  ASSERT_TRUE(server.finish());
  EXPECT_TRUE(first_accepted);
  EXPECT_EQ(first, "one");
  EXPECT_EQ(plain_reply, "go!");
  EXPECT_TRUE(second_accepted);
  EXPECT_EQ(second, "two");
  EXPECT_EQ(second_encrypts, GetParam() == CHANNEL_ENCRYPT_STRONG) << "the mode's policy holds";
  EXPECT_TRUE(recorder_.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(StrongAndNone, NewSessionAfterPeerClose,
                         ::testing::Values(CHANNEL_ENCRYPT_STRONG, CHANNEL_ENCRYPT_NONE));

// ---- Handshake and the transport ----

TEST_F(ChannelTls, TransportFailuresDuringTheHandshakeAreReportedAsSuch) {
  const std::string server_param = std::string("server='") + kServer + "'";
  // Holds the first script back until the client's handshake has returned, so the server's socket
  // stays open with its reading side intact. The second script does not use it.
  Latch handshake_over;
  struct Case {
    const char* what;
    std::function<void(PeerConnection&)> script;
    unsigned message;
    std::string params;
    uint32_t error;
    const char* trace;
  };
  // Both cases must raise their own transport message and nothing else, so 41004 stays absent. An
  // end of file is reported as socket code 0. In the reset case MSG_PEEK waits for the first byte
  // of the hello without taking it, so the reset comes after the client has begun.
  const Case cases[] = {
      // A FIN, with the server still reading: a close with the hello unread would reset.
      {"the peer ends the connection",
       [&](PeerConnection& c) {
         shutdown(c.fd(), SHUT_WR);
         handshake_over.wait();
       },
       41005, server_param, socket_code(0),
       "The control channel SSL handshake fails: Transport layer EOF detected\n"},
      {"the peer resets after the hello",
       [](PeerConnection& c) {
         char byte;
         recv(c.fd(), &byte, 1, MSG_PEEK);
         c.reset();
       },
       41006, server_param + " err='" + errcode_text(socket_code(ECONNRESET)) + "'",
       socket_code(ECONNRESET),
       "The control channel SSL handshake fails: Transport layer error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.clear();
    // These servers get no credential because no script ever calls accept_tls.
    ScriptedPeer server(ServerTlsOptions{});
    server.start(c.script);
    TlsClient client(server.port(), kServer, recorder_.sinks());
    auto context = trusting_root();
    uint32_t error = 0;
    ASSERT_EQ(client.create(context.get(), CHANNEL_ENCRYPT_STRONG), 0u);
    EXPECT_EQ(client.handshake(&error), 0);
    handshake_over.open();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(recorder_.ids(), std::vector<unsigned>{c.message});
    EXPECT_EQ(recorder_.messages_with(c.message), std::vector<std::string>{c.params});
    EXPECT_TRUE(recorder_.traced(c.trace)) << recorder_.all();
    ASSERT_TRUE(server.finish());
  }
}

// A server that reads the hello and never answers: the handshake ends by its
// deadline, or at once when the owner wakes the BIO.
TEST_F(ChannelTls, UnansweredHandshakeEndsByItsDeadlineOrByAWakeUp) {
  // One millisecond in the past, on the same monotonic clock that the handshake's deadline is
  // measured with.
  int64_t passed = time_mono_now_us() - 1000;
  const std::string server_param = std::string("server='") + kServer + "'";
  struct Case {
    const char* what;
    int64_t deadline_us;
    bool wake;
    std::chrono::milliseconds at_least;
    uint32_t error;
    std::vector<std::string> timed_out;  // messages 41008
    const char* trace;
  };
  // The first case allows 900 ms for a wait of one second, which leaves room for rounding between
  // clocks. In the second case -1 means no deadline, so only the wake-up can end the handshake.
  const Case cases[] = {
      {"a deadline already passed still waits one second", passed, false,
       std::chrono::milliseconds(900), socket_code(ETIMEDOUT), {server_param},
       "The control channel SSL handshake fails: Timed out\n"},
      {"a wake-up ends a handshake without deadline, raising nothing", -1, true,
       std::chrono::milliseconds(0), socket_code(ECANCELED), {},
       "The control channel SSL handshake is aborted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.clear();
    // Made anew for each case: a latch left open by the first case would let the second server
    // leave at once, and the client would then see an end of file instead of silence.
    Latch client_done;
    ScriptedPeer server(ServerTlsOptions{});
    server.start([&](PeerConnection& conn) {
      char byte;
      recv(conn.fd(), &byte, 1, MSG_PEEK);  // the hello arrived; never answer it
      client_done.wait();
    });
    TlsClient client(server.port(), kServer, recorder_.sinks());
    client.ssl.trace = 1;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    ASSERT_EQ(bio_transport_set_wake_fd(client.bio(), wake), 1);
    auto context = trusting_root();
    ASSERT_EQ(client.create(context.get(), CHANNEL_ENCRYPT_STRONG), 0u);
    std::thread waker([&] {
      // Waiting for the pause trace makes sure that the wake-up meets a handshake already held up
      // by the silent server. The recorder is read here while the handshake fills it from the
      // test's thread, so it has to bear use by both.
      if (c.wake && wait_until([&] { return recorder_.traced("Pausing the control channel"); }))
        eventfd_write(wake, 1);
    });
    uint32_t error = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.handshake(&error, c.deadline_us), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    waker.join();
    client_done.open();
    EXPECT_GE(waited, c.at_least);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(recorder_.messages_with(41008), c.timed_out);
    // Together with the line above this rules out any other message: the timeout raises 41008
    // once, and the wake-up raises nothing at all.
    EXPECT_EQ(recorder_.messages().size(), c.timed_out.size());
    EXPECT_TRUE(recorder_.traced("Initiating the control channel SSL handshake\n"));
    EXPECT_TRUE(
        recorder_.traced("Pausing the control channel SSL handshake until more data arrives\n"));
    EXPECT_TRUE(recorder_.traced(c.trace)) << recorder_.all();
    ASSERT_TRUE(server.finish());
    close(wake);
  }
}

// ---- Ends of a session seen by reads and writes ----

TEST_F(ChannelTls, CleanTlsCloseReadsAsEndOfFileAndFailsTheNextWrite) {
  // The reset must wait until the client has read the TLS close. Sent earlier, it could make the
  // kernel drop the unread close, and the read would fail instead of reporting an end of file.
  Latch client_read_end;
  ScriptedPeer server(node7_server());
  server.start([&](PeerConnection& c) {
    if (!c.accept_tls()) return;
    c.close_tls();
    client_read_end.wait();
    c.reset();
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  // 99 is a leftover value that the read has to overwrite, so an end of file must set the error to
  // socket code 0 and not merely leave it alone.
  uint32_t error = 99;
  std::string data;
  EXPECT_EQ(client->read(&data, 16, &error), 0);
  EXPECT_EQ(error, socket_code(0));
  EXPECT_TRUE(recorder_.traced("The control channel SSL_read detected SSL end of file\n"));
  client_read_end.open();
  ASSERT_TRUE(server.finish());
  // A socket with a reset pending counts as readable, so this waits for the reset to arrive.
  // Without it the kernel could still accept the write below.
  ASSERT_EQ(bio_transport_wait_readable(client->bio(), kBoundMs), 0) << "the reset arrived";

  EXPECT_EQ(client->write("late", &error), -1);
  EXPECT_EQ(error, socket_code(ECONNRESET));
  // The trace speaks of the TLS close that the handle has already seen, while the returned error
  // is the one of the reset socket.
  EXPECT_TRUE(recorder_.traced("The control channel SSL_write detected SSL end of file\n"));
}

TEST_F(ChannelTls, TransportEndOfFileWithoutTlsCloseReadsAsEndOfFile) {
  ScriptedPeer server(node7_server());
  server.start([&](PeerConnection& c) {
    if (c.accept_tls()) c.close_now();
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  uint32_t error = 99;
  // The server is finished before the read, so the end of the stream is already under way. Result
  // and error are the same as after a clean TLS close; only the trace tells the two apart.
  ASSERT_TRUE(server.finish());
  std::string data;
  EXPECT_EQ(client->read(&data, 16, &error), 0);
  EXPECT_EQ(error, socket_code(0));
  EXPECT_TRUE(
      recorder_.traced("The control channel SSL_read detected transport layer end of file\n"))
      << recorder_.all();
  EXPECT_TRUE(recorder_.messages().empty());
}

TEST_F(ChannelTls, ReadWithNothingArrivedWouldBlock) {
  Latch client_done;
  ScriptedPeer server(node7_server());
  server.start([&](PeerConnection& c) {
    if (c.accept_tls()) client_done.wait();
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  uint32_t error = 0;
  char buffer[16];
  // Calls the channel function directly, not through client->read, so that the result of a single
  // attempt is seen.
  int r =
      channel_ssl_read(&client->verify, &client->ssl, buffer, sizeof buffer, client->bio(), &error);
  client_done.open();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(error, socket_code(EAGAIN));
  EXPECT_TRUE(recorder_.traced("The control channel SSL_read would block\n"));
  EXPECT_TRUE(recorder_.messages().empty());
  ASSERT_TRUE(server.finish());
}

TEST_F(ChannelTls, ResetConnectionFailsTheReadWithTheSocketError) {
  ScriptedPeer server(node7_server());
  server.start([&](PeerConnection& c) {
    if (c.accept_tls()) c.reset();
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  uint32_t error = 0;
  // The script has ended, and with it the reset has been sent, before the client reads. The read
  // then fails with ECONNRESET, which must appear both in the returned code and in the text of
  // message 41001.
  ASSERT_TRUE(server.finish());
  std::string data;
  EXPECT_EQ(client->read(&data, 16, &error), -1);
  EXPECT_EQ(error, socket_code(ECONNRESET));
  EXPECT_EQ(recorder_.messages_with(41001),
            std::vector<std::string>{std::string("type='control' server='") + kServer +
                                     "' err='" + errcode_text(socket_code(ECONNRESET)) + "'"});
}

TEST_F(ChannelTls, WriteToAPeerThatDoesNotReadWouldBlock) {
  Latch client_done;
  ScriptedPeer server(node7_server());
  server.start([&](PeerConnection& c) {
    if (c.accept_tls()) client_done.wait();
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  uint32_t error = 0;
  const std::string chunk(16384, 'd');
  int r;
  int writes = 0;
  // 16384 bytes is the largest plain text of one TLS record, so each write fills a record. The
  // peer never reads, so the buffers fill up and a write fails. The limit of 10000 writes, about
  // 164 MB, keeps the loop finite if that never happens.
  do {
    r = client->write(chunk, &error);
  } while (r > 0 && ++writes < 10000);
  // Opened only after the loop. A server that left earlier would turn the expected EAGAIN into a
  // connection error.
  client_done.open();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(error, socket_code(EAGAIN));
  EXPECT_TRUE(recorder_.traced("The control channel SSL_write would block\n"));
  EXPECT_TRUE(recorder_.messages().empty());
  ASSERT_TRUE(server.finish());
}

TEST_F(ChannelTls, CorruptRecordFailsTheReadWithTheTlsError) {
  ServerTlsOptions options = node7_server();
  options.max_version = TLS1_2_VERSION;
  ScriptedPeer server(options);
  server.start([&](PeerConnection& c) {
    if (!c.accept_tls()) return;
    // An application-data record whose protection cannot hold.
    c.plain_write(std::string("\x17\x03\x03\x00\x40", 5) + std::string(64, 'z'));
    char byte;
    recv(c.fd(), &byte, 1, 0);  // until the client goes
  });
  auto client = connected_client(server);
  ASSERT_NE(client, nullptr);
  uint32_t error = 0;
  std::string data;
  EXPECT_EQ(client->read(&data, 16, &error), -1);
  EXPECT_EQ(ERRCODE_KIND(error), static_cast<uint32_t>(ERRCODE_KIND_TLS));
  EXPECT_NE(ERRCODE_VALUE(error), 0u) << "the code of the TLS error, not of the socket";
  // A TLS error without a known reason has a value of its own. The queued OpenSSL error must be
  // passed on here, not that substitute.
  EXPECT_NE(ERRCODE_VALUE(error), ERRCODE_TLS_NO_DETAIL);
  EXPECT_TRUE(recorder_.traced("The control channel SSL_read completed with error: sslcode=1 "
                              "err=00000001 reason="))
      << recorder_.all();
  std::vector<std::string> reported = recorder_.messages_with(41001);
  ASSERT_GE(reported.size(), 2u) << "one for the result, one per queued error";
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this prefix. The reason after it is left open.
  EXPECT_EQ(reported.back().rfind(std::string("type='control' server='") + kServer + "' err='", 0),
            0u);
  // All messages carry the number 41001, so nothing else was raised.
  EXPECT_EQ(recorder_.messages().size(), reported.size());
  ASSERT_TRUE(server.finish());
}

// ---- Plain bytes through the transport BIO ----

TEST_F(ChannelTls, PlainReadsAndWritesGoStraightThroughTheTransport) {
  // Keeps the server silent until the client has seen its would-block result. Otherwise the
  // greeting could already be there for that read.
  Latch client_saw_would_block;
  ScriptedPeer server(ServerTlsOptions{});
  std::string received;
  server.start([&](PeerConnection& c) {
    // 19 is the length of the client's line with its newline, the same count that BIO_write has to
    // report.
    received = c.plain_read(19);
    client_saw_would_block.wait();
    c.plain_write("welcome\n");
    c.close_now();
  });
  TlsClient client(server.port(), kServer, recorder_.sinks());
  client.ssl.trace = 1;
  uint32_t error = 0;
  const std::string line = "connect x pqz high\n";
  EXPECT_EQ(channel_bio_write(&client.verify, &client.ssl, line.data(), (int)line.size(),
                              client.bio(), &error),
            19);
  EXPECT_TRUE(recorder_.traced("The control channel BIO_write completed with 19 bytes written\n"));
  char buffer[64];
  EXPECT_EQ(channel_bio_read(&client.verify, &client.ssl, buffer, sizeof buffer, client.bio(),
                             &error),
            -1);
  EXPECT_EQ(error, socket_code(EAGAIN));
  EXPECT_TRUE(recorder_.traced("The control channel BIO_read would block\n"));
  client_saw_would_block.open();
  EXPECT_EQ(client.plain_read(8), "welcome\n");
  ASSERT_TRUE(server.finish());
  EXPECT_EQ(received, line);
  // The server has closed and its 8 greeting bytes have been read, so this single attempt meets
  // the end of the stream: 0, as opposed to the -1 with EAGAIN above.
  EXPECT_EQ(channel_bio_read(&client.verify, &client.ssl, buffer, sizeof buffer, client.bio(),
                             &error),
            0);
  EXPECT_TRUE(recorder_.traced("The control channel BIO_read detected end of file\n"));
  EXPECT_TRUE(recorder_.messages().empty());
}

TEST_F(ChannelTls, PlainWriteToAResetConnectionRaisesTheWriteMessage) {
  // The server resets only once the client's constructor has returned, so the reset hits an
  // established connection and not the connecting itself.
  Latch connected;
  ScriptedPeer server(ServerTlsOptions{});
  server.start([&](PeerConnection& c) {
    connected.wait();
    c.reset();
  });
  TlsClient client(server.port(), kServer, recorder_.sinks());
  connected.open();
  ASSERT_TRUE(server.finish());
  ASSERT_EQ(bio_transport_wait_readable(client.bio(), kBoundMs), 0);
  uint32_t error = 0;
  int r = 0;
  // The first send after a reset may still be taken by the kernel; the reset
  // itself is reported once, by the send that meets it (later ones see EPIPE).
  for (int i = 0; i < 2 && r >= 0; ++i) {
    // r starts at 0 so that the first send takes place. A second one follows only if the first was
    // accepted, and the loop stops at the first failure, which is the one that carries ECONNRESET.
    r = channel_bio_write(&client.verify, &client.ssl, "abc", 3, client.bio(), &error);
  }
  EXPECT_LT(r, 0);
  EXPECT_EQ(error, socket_code(ECONNRESET)) << std::hex << error;
  EXPECT_EQ(recorder_.messages_with(41003),
            std::vector<std::string>{std::string("type='control' server='") + kServer +
                                     "' err='" + errcode_text(error) + "'"});
}

// ---- Handle creation ----

TEST(ChannelTlsCreate, ModesSetTheirPolicyOnTheHandleAndLeaveTheSharedContextAlone) {
  ssl_lib_init();
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  // The default level depends on how OpenSSL was built, so it is read from a fresh context. It
  // must be above 0, or the strong case could not be told from a handle that just inherited the
  // context's level 0.
  const int default_level = SSL_CTX_get_security_level(probe);
  SSL_CTX_free(probe);
  ASSERT_GT(default_level, 0);

  // The session's context is made at level 0.
  ContextPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_security_level(context.get(), 0);
  struct Case {
    int mode;
    int level;
    int min_version;
    int max_version;
  };
  // Strong mode raises the level back to the default and sets no upper version, which reads as 0.
  // The other two stay at level 0 and are held to TLS 1.2 exactly.
  const Case cases[] = {
      {CHANNEL_ENCRYPT_STRONG, default_level, TLS1_2_VERSION, 0},
      {CHANNEL_ENCRYPT_NONE, 0, TLS1_2_VERSION, TLS1_2_VERSION},
      {CHANNEL_ENCRYPT_UNSIGNED, 0, TLS1_2_VERSION, TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    BIO* bio = bio_tcp_new(fds[0], BIO_CLOSE);
    BIO_set_flags(bio, BIO_FLAG_ABORTIVE_CLOSE);
    channel_ssl ssl{};
    channel_verify_context verify{};
    ASSERT_EQ(channel_ssl_create(context.get(), bio, &ssl, &verify, c.mode, "data"), 0u);
    EXPECT_EQ(SSL_get_security_level(ssl.handle), c.level);
    EXPECT_EQ(SSL_get_min_proto_version(ssl.handle), c.min_version);
    EXPECT_EQ(SSL_get_max_proto_version(ssl.handle), c.max_version);
    EXPECT_EQ(SSL_get_verify_mode(ssl.handle), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_get_verify_callback(ssl.handle), &channel_ssl_verify_callback);
    // The handle stores only the address of the verify context, so that object has to live as long
    // as the handle.
    EXPECT_EQ(SSL_get_ex_data(ssl.handle, 0), &verify);
    EXPECT_EQ(SSL_get_rbio(ssl.handle), bio);
    EXPECT_EQ(SSL_get_wbio(ssl.handle), bio);
    EXPECT_FALSE(SSL_is_server(ssl.handle));
    // The handle owns the BIO by now, and the BIO owns fds[0], so this one call releases all
    // three. Only the peer's end is left to close by hand.
    SSL_free(ssl.handle);
    close(fds[1]);
  }
  // The context is shared, so the mode must change only the handle. Had it reached the context,
  // later handles would inherit the policy of an earlier one.
  EXPECT_EQ(SSL_CTX_get_security_level(context.get()), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()), SSL_VERIFY_NONE);
}

TEST(ChannelTlsCreate, RefusedHandleReportsTheReasonAndLeavesTheBioToTheCaller) {
  ssl_lib_init();
  ContextPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SinksRecorder recorder;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  BIO* bio = bio_tcp_new(fds[0], BIO_CLOSE);
  BIO_set_flags(bio, BIO_FLAG_ABORTIVE_CLOSE);
  channel_ssl ssl{};
  channel_verify_context verify{};
  verify.server_name = kServer;
  verify.sinks = recorder.sinks();
  // Mode 3 is refused. The return value is then a packed OpenSSL error code, from which the reason
  // text below is taken, and the last argument "data" is the channel name that appears in the
  // trace.
  unsigned long e = channel_ssl_create(context.get(), bio, &ssl, &verify, 3, "data");
  EXPECT_NE(e, 0u);
  EXPECT_EQ(ssl.handle, nullptr);
  const std::string reason = ERR_reason_error_string(e);
  EXPECT_EQ(recorder.messages_with(41012),
            std::vector<std::string>{std::string("server='") + kServer + "' err='" + reason + "'"});
  EXPECT_TRUE(recorder.traced("Error creating the data channel SSL handle: " + reason + "\n"));
  // After a failure the BIO still belongs to the caller, unlike after a success, where SSL_free
  // releases it. Freeing it here also closes fds[0].
  BIO_free(bio);
  close(fds[1]);
}

}  // namespace
