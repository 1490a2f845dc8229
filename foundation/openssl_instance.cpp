#include "foundation/crypto/openssl_instance.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace SSLhelper {

openssl_instance::openssl_instance() {
  // OpenSSL 3 starts itself on first use; the explicit start-up runs only
  // when a probe context cannot be made.
  if (SSL_CTX* probe = SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_free(probe);
  } else {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (RAND_status() != 1) throw std::runtime_error("Failed to initialize openssl random");
  }
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

}  // namespace SSLhelper
