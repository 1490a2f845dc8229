#include "client/ws_cert_generator.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config/json_config_keys.h"
#include "foundation/crypto/security_key.h"
#include "foundation/crypto/ws_cryptography.h"
#include "framework/link/local_link_tls.h"
#include "framework/process/linux_app_environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace brevanto::test;

namespace {

std::vector<unsigned char> defaultKey() {
  return brevanto::crypto::hex_to_bytes(config_defaults::kLocalCredentialKey);
}

class LocalCredentials : public ::testing::Test {
 public:
  WSCertGenerator generator() { return WSCertGenerator(environment, defaultKey()); }
  std::optional<local_link_tls::ProductCredentials> read() {
    std::string error;
    return local_link_tls::readProductCredentials(environment->getSslFolder().toString(),
                                                  defaultKey(), error);
  }
  std::string sealed(const fileops::FilePath& file) { return TempDir::read(file.toString()); }
  // Writes `plain` encrypted as the credential reader expects it.
  void store(const fileops::FilePath& file, const std::string& plain) {
    std::ofstream(file.toString(), std::ios::binary | std::ios::trunc)
        << WSCryptography(defaultKey()).encrypt(plain);
    chmod(file.toString().c_str(), 0600);
  }
  // A pair made and written by the generator, as read back.
  local_link_tls::ProductCredentials made() {
    WSCertGenerator g = generator();
    g.generate();
    auto pair = read();
    EXPECT_TRUE(pair);
    return pair.value_or(local_link_tls::ProductCredentials{});
  }

  TempHome home;
  std::shared_ptr<LinuxAppEnvironment> environment = std::make_shared<LinuxAppEnvironment>();
};

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Certificate parseCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// The same certificate, its validity ended a day ago, signed with `keyPem`.
std::string expired(const std::string& certificatePem, const std::string& keyPem) {
  Certificate certificate = parseCertificate(certificatePem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -86400);
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TEST_F(LocalCredentials, TheFirstPairIsMadePrivateAndEachFileHasItsOwnNonce) {
  EXPECT_FALSE(generator().isValid());
  const auto pair = made();
  EXPECT_TRUE(generator().isValid());
  struct stat st {};
  ASSERT_EQ(stat(environment->getSslFolder().toString().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& [file, plain] :
       {std::pair{environment->getSslKeyFile(), pair.keyPem},
        std::pair{environment->getSslCertFile(), pair.certificatePem}}) {
    ASSERT_EQ(stat(file.toString().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file.toString();
    EXPECT_EQ(sealed(file).size(),
              WSCryptography::kNonceSize + plain.size() + WSCryptography::kTagSize);
  }
  const std::string keyNonce =
      sealed(environment->getSslKeyFile()).substr(0, WSCryptography::kNonceSize);
  const std::string certificateNonce =
      sealed(environment->getSslCertFile()).substr(0, WSCryptography::kNonceSize);
  EXPECT_NE(keyNonce, certificateNonce);
  made();
  EXPECT_NE(sealed(environment->getSslKeyFile()).substr(0, WSCryptography::kNonceSize), keyNonce);
  EXPECT_NE(sealed(environment->getSslCertFile()).substr(0, WSCryptography::kNonceSize),
            certificateNonce);
}

TEST_F(LocalCredentials, TheCertificateIsSelfSignedForTheProductAndLastsAYear) {
  Certificate certificate = parseCertificate(made().certificatePem);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
  char text[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_organizationName, text,
                            sizeof text);
  EXPECT_STREQ(text, "Brevanto Inc.");
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, text,
                            sizeof text);
  EXPECT_STREQ(text, "BrevantoApp");
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_EQ(days * 86400L + seconds, WSCertGenerator::kLifetimeSeconds);
  EXPECT_EQ(X509_get_version(certificate.get()), 2);
}

TEST_F(LocalCredentials, AnUnusablePairIsFoundInvalidAndReplacedByAWorkingOne) {
  struct Case {
    const char* what;
    std::function<void(LocalCredentials&, const local_link_tls::ProductCredentials&)> spoil;
    const char* logged;
  } cases[] = {
      {"the key file is missing",
       [](LocalCredentials& t, auto&) { t.environment->getSslKeyFile().remove(); }, ""},
      {"the certificate has expired",
       [](LocalCredentials& t, auto& pair) {
         t.store(t.environment->getSslCertFile(), expired(pair.certificatePem, pair.keyPem));
       },
       "SSL_WS: Cert expiry validation failed with result: -1"},
      {"the certificate is no PEM",
       [](LocalCredentials& t, auto&) {
         t.store(t.environment->getSslCertFile(), "garbage, not a certificate");
       },
       "SSL_WS: Could not read cert file for expiration validation"},
      {"the key is no PEM",
       [](LocalCredentials& t, auto&) {
         t.store(t.environment->getSslKeyFile(), "-----BEGIN PRIVATE KEY-----\nxx");
       },
       "SSL_WS: Could not validate the private key"},
      {"the key file is cut short",
       [](LocalCredentials& t, auto&) {
         const std::string whole = t.sealed(t.environment->getSslKeyFile());
         std::ofstream(t.environment->getSslKeyFile().toString(), std::ios::trunc)
             << whole.substr(0, whole.size() / 2);
       },
       "SSL_WS: Could not validate the private key"},
      {"the certificate file is empty",
       [](LocalCredentials& t, auto&) {
         std::ofstream(t.environment->getSslCertFile().toString(), std::ios::trunc);
       },
       "SSL_WS: Could not open cert file for validation"},
      {"the key belongs to another pair",
       [](LocalCredentials& t, auto&) {
         const std::string certificate = t.sealed(t.environment->getSslCertFile());
         t.made();
         std::ofstream(t.environment->getSslCertFile().toString(),
                       std::ios::binary | std::ios::trunc)
             << certificate;
       },
       "SSL_WS: Could not validate the private key"},
      {"the folder is open to others",
       [](LocalCredentials& t, auto&) {
         chmod(t.environment->getSslFolder().toString().c_str(), 0755);
       },
       ""},
      {"the files are readable by others",
       [](LocalCredentials& t, auto&) {
         chmod(t.environment->getSslKeyFile().toString().c_str(), 0644);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pair = made();
    c.spoil(*this, pair);
    LogCapture capture;
    ScopedLoggerLevel level("WSCertGenerator", logger::DEBUG);
    WSCertGenerator check = generator();
    EXPECT_FALSE(check.isValid());
    if (*c.logged != '\0') {
      EXPECT_EQ(capture.count(logger::DEBUG, c.logged), 1u);
    }
    check.generate();
    EXPECT_TRUE(generator().isValid());
    const auto fresh = read();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->keyPem, pair.keyPem);
  }
}
