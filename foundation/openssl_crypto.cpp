/*
 * Owns one OpenSSL cipher context from constructor to destructor and turns OpenSSL failures into
 * exceptions. OpenSSL start-up runs before the context is allocated.
 */
#include "foundation/crypto/openssl_crypto.h"

#include <openssl/err.h>

#include <stdexcept>

#include "foundation/crypto/openssl_instance.h"
#include "foundation/qsk/qsk_singleton.h"

namespace brevanto::crypto {

namespace {

EVP_CIPHER_CTX* newContext() {
  // The start-up stays done for the process; the reference is not needed.
  bv::singleton<SSLhelper::openssl_instance>::instance();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) throw std::runtime_error("Failed to allocate cipher context");
  return context;
}

}  // namespace

openssl_crypto::openssl_crypto() : context_(newContext()) {}

openssl_crypto::~openssl_crypto() { EVP_CIPHER_CTX_free(context_); }

void openssl_crypto::throw_openssl_error(const std::string& message) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  // ERR_get_error removed only the oldest entry; clearing the rest keeps them out of this thread's
  // next error report.
  ERR_clear_error();
  throw std::runtime_error(message + ":" + text);
}

}  // namespace brevanto::crypto
