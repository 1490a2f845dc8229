#include "foundation/crypto/ssl_utils.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "foundation/crypto/openssl_instance.h"
#include "foundation/qsk/qsk_singleton.h"

namespace SSLhelper {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const char* step) {
  // What OpenSSL queued on the way is told by the step's text.
  ERR_clear_error();
  throw std::runtime_error(step);
}

}  // namespace

int daysUntilExpiry(const std::string& pem) {
  bv::singleton<openssl_instance>::instance();
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) fail("BIO_new failed");
  // Written with its length, so a NUL inside the text cannot cut it short.
  if (pem.size() > INT_MAX || BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size())) < 0) {
    fail("BIO_puts failed");
  }
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) fail("PEM_read_bio_X509 failed (could not parse the cert)");
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  if (notAfter == nullptr) fail("X509_get0_notAfter failed");
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) fail("ASN1_TIME_diff failed");
  return days;
}

}  // namespace SSLhelper

int SSLUtils::daysUntilExpiry(const std::string& pem) { return SSLhelper::daysUntilExpiry(pem); }
