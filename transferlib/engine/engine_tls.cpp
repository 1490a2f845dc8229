/*
 * Gives the library's HTTPS client the engine's cipher list and wraps the engine's server identity
 * check as a yes or no for certificate verification.
 */
#include "transferlib/engine/engine_tls.h"

#include <openssl/x509.h>

#include "engine/transport/channel_ssl.h"

namespace Brevanto::Dvt {

const char* strongCipherList() { return CHANNEL_SSL_STRONG_CIPHERS; }

bool verifyServerIdentity(bool preverified, X509_STORE_CTX* context, const std::string& hostName) {
  if (!preverified || context == nullptr) return false;
  // Depth 0 is the server's own certificate; those above it are issuers, for which OpenSSL's chain
  // result is enough.
  if (X509_STORE_CTX_get_error_depth(context) > 0) return true;
  // No sinks: the library's client has no engine session to trace into.
  channel_verify_context verify{};
  verify.server_name = hostName.c_str();
  if (ssl_verify_server_identity(&verify, X509_STORE_CTX_get_current_cert(context)) == 0)
    return true;
  // Makes the verification result name the mismatch as the reason for the refusal.
  X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

}  // namespace Brevanto::Dvt
