// The server identity check on real certificates: standard host-name rules
// (a wildcard only as the whole first label, no other patterns, the common
// name only for certificates without DNS names), trailing dots, and the trace
// lines that say what was looked at.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "engine/transport/channel_ssl.h"
#include "tests/engine/transport/ssl_test_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using brevanto::test::CertSpec;
using brevanto::test::KeyKind;
using brevanto::test::TempDir;
using brevanto::test::TestCa;
using brevanto::test::TestCredential;
using ssl_test::SinksRecorder;

// Fixture that issues a certificate for each case and hands it straight to
// ssl_verify_server_identity, so no handshake is involved. The directory and the CA are static and
// shared by the suite; the recorder and the counter start fresh in each test, because gtest builds
// a new fixture object per test.
class ServerIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The CA works in dir_'s path, so the directory is made first and, in TearDownTestSuite,
    // deleted last.
    ca_ = new TestCa(dir_->path());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
    ca_ = nullptr;
    dir_ = nullptr;
  }

  TestCredential certificate(const std::vector<std::string>& dns_names,
                             const std::string& common_name) {
    CertSpec cert_spec;
    cert_spec.common_name = common_name;
    cert_spec.dns_names = dns_names;
    cert_spec.key = KeyKind::ec_p256;
    // The counter gives each certificate of one test its own name: "identity1", then "identity2".
    return ca_->issue("identity" + std::to_string(++made_), cert_spec);
  }
  // Returns the raw result: 0 for a match, -1 otherwise. The context is zeroed and lives for this
  // one call, while recorder_ gathers lines over several calls until a test clears it.
  int check(const char* server_name, X509* cert) {
    channel_verify_context verify{};
    verify.server_name = server_name;
    verify.sinks = recorder_.sinks();
    return ssl_verify_server_identity(&verify, cert);
  }

  SinksRecorder recorder_;
  int made_ = 0;

 private:
  static TempDir* dir_;
  static TestCa* ca_;
};

TempDir* ServerIdentity::dir_ = nullptr;
TestCa* ServerIdentity::ca_ = nullptr;

TEST_F(ServerIdentity, NamesMatchByTheStandardHostNameRules) {
  // DNS limits a full name to 255 octets, so 512 characters can never be a valid one.
  const std::string too_long(512, 'a');
  struct Case {
    const char* what;
    const char* server;
    std::vector<std::string> dns_names;
    std::string common_name;
    bool matches;
  };
  // Worked row: for "node7.lab.test" the star of "*.lab.test" stands for "node7" and the rest is
  // equal, so it matches. For "deep.node7.lab.test" the star would have to cover "deep.node7", two
  // labels, so it does not.
  const Case cases[] = {
      {"the same name", "node7.lab.test", {"node7.lab.test"}, "", true},
      {"any of the DNS names", "node7.lab.test", {"other.lab.test", "node7.lab.test"}, "", true},
      {"a wildcard as the whole first label", "node7.lab.test", {"*.lab.test"}, "", true},
      {"'?' is no pattern", "node7.lab.test", {"node?.lab.test"}, "", false},
      {"a bracket class is no pattern", "node7.lab.test", {"node[0-9].lab.test"}, "", false},
      {"a partial first label is no pattern", "node7.lab.test", {"node*.lab.test"}, "", false},
      {"another domain", "node7.lab.test", {"*.other.test"}, "", false},
      {"a name with more after it", "node7.lab.test", {"node7.lab.test.extra"}, "", false},
      {"a wildcard covers one label only", "deep.node7.lab.test", {"*.lab.test"}, "", false},
      {"a wildcard does not cover the domain itself", "lab.test", {"*.lab.test"}, "", false},
      {"a wildcard alone covers nothing", "node7", {"*"}, "", false},
      {"a name of one label", "node7", {"node7"}, "", true},
      {"the domain in other case", "node7.LAB.TEST", {"node7.lab.test"}, "", true},
      {"the first label in other case", "NODE7.lab.test", {"node7.lab.test"}, "", true},
      {"a trailing dot on the server name", "node7.lab.test.", {"node7.lab.test"}, "", true},
      {"a trailing dot on the certificate's name", "node7.lab.test", {"node7.lab.test."}, "", true},
      {"a trailing dot against a wildcard", "node7.lab.test.", {"*.lab.test"}, "", true},
      {"the common name of a certificate without DNS names", "node7.lab.test", {},
       "node7.lab.test", true},
      {"a wildcard common name", "node7.lab.test", {}, "*.lab.test", true},
      {"no common name when DNS names exist", "node7.lab.test", {"other.lab.test"},
       "node7.lab.test", false},
      {"a too long DNS name still keeps the common name out", "node7.lab.test", {too_long},
       "node7.lab.test", false},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure, which would otherwise show only the line in the
    // loop.
    SCOPED_TRACE(c.what);
    TestCredential cred = certificate(c.dns_names, c.common_name);
    EXPECT_EQ(check(c.server, cred.cert.get()), c.matches ? 0 : -1);
  }
}

TEST_F(ServerIdentity, TracesSayWhichNamesWereLookedAt) {
  // Either name matches on its own, yet both are expected in the trace: the check does not stop at
  // the first match.
  TestCredential two = certificate({"*.lab.test", "node7.lab.test"}, "");
  EXPECT_EQ(check("node7.lab.test", two.cert.get()), 0);
  EXPECT_TRUE(recorder_.traced("SSL Server verify, Checking DNS name *.lab.test."));
  EXPECT_TRUE(recorder_.traced("SSL Server verify, Checking DNS name node7.lab.test."));
  EXPECT_FALSE(recorder_.traced("checking common name"));

  recorder_.clear();
  TestCredential cn_only = certificate({}, "node7.lab.test");
  EXPECT_EQ(check("node7.lab.test", cn_only.cert.get()), 0);
  // The whole list is compared, so this also shows that no DNS name line was written.
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{
                "SSL Server verify, Subject alternative name no match, checking common name."});

  recorder_.clear();
  TestCredential too_long = certificate({std::string(512, 'a')}, "node7.lab.test");
  // The common name would match here. The result and the single trace line show that the check
  // ends at the overlong DNS name and never falls back.
  EXPECT_EQ(check("node7.lab.test", too_long.cert.get()), -1);
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{
                "SSL Server verify, Malformed certificate (DNS name is too long)."});

  recorder_.clear();
  TestCredential no_names = certificate({}, "");
  EXPECT_EQ(check("node7.lab.test", no_names.cert.get()), -1);
}

TEST_F(ServerIdentity, MissingServerNameOrCertificateNeverMatches) {
  TestCredential cred = certificate({"node7.lab.test"}, "");
  EXPECT_EQ(check(nullptr, cred.cert.get()), -1);
  EXPECT_EQ(check("", cred.cert.get()), -1);
  // Null and empty give the same line, once per call. The outer parentheses keep the macro from
  // splitting its argument at the comma between the strings.
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{"SSL Server verify - Server hostname is empty.",
                                      "SSL Server verify - Server hostname is empty."}));
  recorder_.clear();
  EXPECT_EQ(check("node7.lab.test", nullptr), -1);
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{"SSL Server verify - No server certificate."});
  recorder_.clear();
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // during the call.
  EXPECT_EQ(check(std::string(512, 'n').c_str(), cred.cert.get()), -1);
  // Called directly because check() always supplies a context.
  EXPECT_EQ(ssl_verify_server_identity(nullptr, cred.cert.get()), -1);
}

}  // namespace
