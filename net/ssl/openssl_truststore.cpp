#include "net/ssl/openssl_truststore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "net/ssl/ssl_helper.h"

namespace SSLhelper {

openssl_truststore::openssl_truststore(const std::string& logger_name)
    : logger_(logger::getLogger(logger_name)) {}

openssl_truststore::~openssl_truststore() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

void openssl_truststore::add_to_store(SSL_CTX* context, const std::string& /*ca_file*/) {
  std::vector<X509*> copy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loaded_) loaded_ = load_certificates();
    for (X509* certificate : certificates_) {
      X509_up_ref(certificate);
      copy.push_back(certificate);
    }
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (X509* certificate : copy) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  // A certificate already in the store leaves an error behind; it must not
  // show up in the text of a later, unrelated failure.
  ERR_clear_error();
}

bool openssl_truststore::add_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!certificate) return false;
  logCertificate("Certificate:", certificate, logger::TRACE, false);
  append(certificate);
  return true;
}

void openssl_truststore::append(X509* certificate) {
  // OpenSSL fills a certificate's cached fields on first use under the
  // certificate's lock; later users skip the lock through an atomic that
  // ThreadSanitizer does not see in the uninstrumented library. Filled before
  // any context holds the certificate, they are only read by the handshakes
  // that verify against it at once. An invalid extension is left for the
  // verification to report.
  X509_check_purpose(certificate, -1, 0);
  ERR_clear_error();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  certificates_.push_back(certificate);
}

std::size_t openssl_truststore::size() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return certificates_.size();
}

}  // namespace SSLhelper
