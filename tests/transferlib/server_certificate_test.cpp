/*
 * Tests the check that a server certificate given as PEM text can be used, and the clean-up of
 * line ends that goes with it. Certificates come from a throwaway test CA; valid ones are
 * rewritten with several kinds of line ends, and damaged ones are cut out of a valid text.
 * Acceptance means that nothing is thrown, while refusal is a ValidationException whose message
 * has a fixed start and then a reason.
 */
#include "transferlib/server_certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

using ::testing::StartsWith;

// Line ends written as JSON carries them when a page or the portal sends PEM.
std::string escaped(std::string pem, const std::string& lineEnd) {
  std::string out;
  for (char c : pem) {
    // Real newlines alone are replaced, so with "\\n" the PEM becomes one long line that holds a
    // backslash and an n at each former line end.
    if (c == '\n')
      out += lineEnd;
    else
      out += c;
  }
  return out;
}

class CertificateChecks : public ::testing::Test {
 protected:
  const std::string& rootPem() const { return ca_.root().cert_pem; }

  brevanto::test::TempDir dir_;
  // Needs the path of dir_, which therefore has to stay declared first.
  brevanto::test::TestCa ca_{dir_.path(), brevanto::test::KeyKind::ec_p256};
};

TEST(NormalizeCertificate, TurnsEscapedLineEndsIntoRealOnesAndDropsCarriageReturns) {
  EXPECT_EQ(normalizeCertificate(""), "");
  EXPECT_EQ(normalizeCertificate("a\\nb"), "a\nb");
  // Escaped and real line ends may be mixed. Both forms of CR LF shrink to one newline, and the
  // lone escaped CR between c and d vanishes without leaving a line break.
  EXPECT_EQ(normalizeCertificate("a\\r\\nb\r\nc\\rd"), "a\nb\ncd");
  EXPECT_EQ(normalizeCertificate("plain\ntext"), "plain\ntext");
}

TEST_F(CertificateChecks, AcceptCertificatesWithRealOrEscapedLineEnds) {
  EXPECT_NO_THROW(validateCertificate(rootPem()));
  EXPECT_NO_THROW(validateCertificate(escaped(rootPem(), "\\n")));
  EXPECT_NO_THROW(validateCertificate(escaped(rootPem(), "\\r\\n")));
  EXPECT_NO_THROW(validateCertificate(escaped(rootPem(), "\r\n")));
  // A leaf certificate is accepted as well, so the check does not insist on a CA certificate.
  EXPECT_NO_THROW(validateCertificate(ca_.leaf("leaf", {"node7.lab.test"}).cert_pem));
}

TEST_F(CertificateChecks, RefuseTextsThatHoldNoCertificate) {
  const std::string pem = rootPem();
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  // Takes the base64 text between the two marker lines: it starts after the BEGIN line, and the
  // length is the position of the END line less the length of the BEGIN line.
  const std::string body = pem.substr(begin.size(), pem.find("-----END") - begin.size());
  // Both markers are present here, so the header test passes and the refusal has to come from
  // reading the shortened content.
  const std::string truncated =
      begin + body.substr(0, body.size() / 2) + "\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* shows;
    std::string text;
    const char* message;  // the whole message, or its start
  } cases[] = {
      {"no END line", pem.substr(0, pem.find("-----END")),
       "Invalid server certificate: missing header or footer"},
      {"no BEGIN line", body + "-----END CERTIFICATE-----\n",
       "Invalid server certificate: missing header or footer"},
      {"empty text", "", "Invalid server certificate: missing header or footer"},
      {"body that is not base64", begin + "!!!!\n-----END CERTIFICATE-----\n",
       "Invalid server certificate: "},
      {"empty body", begin + "-----END CERTIFICATE-----\n", "Invalid server certificate: "},
      {"a body cut in half", truncated, "Invalid server certificate: "},
  };
  for (const Case& c : cases) {
    // An exception of another type is not caught here and fails the test, so callers can rely on
    // ValidationException.
    try {
      validateCertificate(c.text);
      ADD_FAILURE() << c.shows << ": accepted";
    } catch (const ValidationException& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message)) << c.shows;
      // The start of the message alone is not enough; some text has to follow it to say what was
      // wrong.
      EXPECT_GT(std::string(e.what()).size(), std::string("Invalid server certificate: ").size())
          << c.shows << ": a reason follows";
    }
  }
}

}  // namespace
}  // namespace Brevanto::Dvt
