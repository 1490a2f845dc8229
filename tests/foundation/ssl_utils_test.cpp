/*
 * Checks how many days of validity are read from PEM text, using certificates issued on the spot
 * by a test CA that the suite shares. expiringIn turns an offset in seconds into a certificate, so
 * the expected days hold whenever the tests run. Text that holds no certificate must end in one
 * exact exception message.
 */
#include "foundation/crypto/ssl_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using brevanto::test::CertSpec;
using brevanto::test::KeyKind;
using brevanto::test::TempDir;
using brevanto::test::TestCa;

class SslUtilsTest : public ::testing::Test {
 protected:
  // The CA is given the directory's path, so the directory is made first and, in
  // TearDownTestSuite, removed last.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    ca_ = std::make_unique<TestCa>(dir_->path(), KeyKind::ec_p256);
  }
  static void TearDownTestSuite() {
    ca_.reset();
    dir_.reset();
  }

  // The PEM of a certificate whose validity ends `seconds` from now.
  static std::string expiringIn(long seconds) {
    CertSpec cert_spec;
    cert_spec.common_name = "expiry.test";
    cert_spec.valid_from_days = -30;
    cert_spec.valid_to_seconds = seconds;
    cert_spec.key = KeyKind::ec_p256;
    return ca_->issue("expiry", cert_spec).cert_pem;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<TestCa> ca_;
};

std::unique_ptr<TempDir> SslUtilsTest::dir_;
std::unique_ptr<TestCa> SslUtilsTest::ca_;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

TEST_F(SslUtilsTest, DaysAreWholeDaysRoundedTowardZero) {
  struct Case {
    const char* shows;
    long expiresIn;
    int days;
  };
  // 36 hours is 1.5 days and gives 1; -12 hours is -0.5 days and gives 0, so 0 does not tell a
  // certificate about to expire from one just expired. The last case has a spare hour because time
  // passes between issue and check: exactly 365 days would soon count as 364.
  const Case cases[] = {
      {"36 hours ahead", 36 * kHour, 1},
      {"less than a day ahead", 2 * kHour, 0},
      {"expired 12 hours ago", -12 * kHour, 0},
      {"expired 3 days ago", -3 * kDay, -3},
      {"a year and an hour ahead", 365 * kDay + kHour, 365},
  };
  SSLUtils utils;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(utils.daysUntilExpiry(expiringIn(c.expiresIn)), c.days);
  }
}

TEST_F(SslUtilsTest, TheFirstCertificateOfAChainCounts) {
  CertSpec cert_spec;
  cert_spec.common_name = "chained.test";
  cert_spec.valid_to_seconds = 10 * kDay + kHour;
  cert_spec.key = KeyKind::ec_p256;
  // The intermediate behind it is valid for ten years.
  EXPECT_EQ(SSLhelper::daysUntilExpiry(ca_->issue("chained", cert_spec).chain_pem), 10);
}

TEST_F(SslUtilsTest, TextWithoutACertificateIsRefused) {
  // The key is PEM of another kind, and the last entry has the right markers around a body that is
  // no certificate.
  const std::string notCertificates[] = {
      "",
      "not a certificate",
      ca_->intermediate().key_pem,
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& text : notCertificates) {
    SCOPED_TRACE(text);
    try {
      SSLhelper::daysUntilExpiry(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "PEM_read_bio_X509 failed (could not parse the cert)");
    }
  }
}

}  // namespace
