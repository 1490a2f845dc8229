/*
 * Prepares CA certificate text and proves that OpenSSL can read it. validateCertificate()
 * normalises the text, looks for the PEM markers and passes the result to loadCertificate(), which
 * parses it and drops the parsed object. Success is a plain return; each failure is a
 * ValidationException.
 */
#include "transferlib/server_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>

#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

// The search resumes behind the inserted text, so a replacement is not scanned again. The searched
// text must not be empty: it would match at every position and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string normalizeCertificate(const std::string& text) {
  std::string pem = text;
  if (pem.empty()) return pem;
  // This matches the two characters backslash and n. An escaped "A\r\nB" first gets a real line
  // end, then loses its escaped "\r", leaving A and B on two lines.
  replaceAll(pem, "\\n", "\n");
  replaceAll(pem, "\\r", "");
  replaceAll(pem, "\r", "");
  return pem;
}

void validateCertificate(const std::string& text) {
  const std::string pem = normalizeCertificate(text);
  // Only the presence of both markers is tested, for a clearer message; their order and the
  // content are left to the parser.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
      pem.find("-----END CERTIFICATE-----") == std::string::npos)
    throw ValidationException("Invalid server certificate: missing header or footer");
  loadCertificate(pem);
}

void loadCertificate(const std::string& pem) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "up to the terminating zero",
  // so a larger size must not reach the cast.
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw ValidationException("Invalid server certificate: failed to load in openSSL");
  // Reasons left by earlier calls on this thread must not be reported as ours.
  ERR_clear_error();
  // The BIO reads pem's own buffer without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw ValidationException("Unable to validate certicate: insufficient memory");
  // Reads the first certificate in the text; later ones are not looked at.
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate) {
    X509_free(certificate);
    return;
  }
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error ? ERR_reason_error_string(error) : nullptr;
  // The reason is a static string of the library, so it stays valid after the queue is emptied.
  ERR_clear_error();
  throw ValidationException(std::string("Invalid server certificate: ") +
                            (reason ? reason : "failed to load in openSSL"));
}

}  // namespace Brevanto::Dvt
