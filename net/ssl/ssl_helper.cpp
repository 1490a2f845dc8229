/*
 * Prepares a client TLS context so that the handshake itself checks the peer's chain and name, and
 * turns certificates and OpenSSL errors into text. setupVerification stores the expected host in
 * the context's verification parameters, which connections created from the context afterwards
 * inherit, so it has to run before them. log_verification reads that host back during the
 * handshake for its debug line. checkHost makes the same address-or-name choice for a certificate
 * already at hand.
 */
#include "net/ssl/ssl_helper.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace SSLhelper {

const char* const cipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:"
    "AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "AES128-GCM-SHA256:AES128-SHA256:AES128-SHA";

namespace {

// A wildcard has to fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
// setupVerification and checkHost share the flag so that both accept the same names.
constexpr unsigned int kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

std::string name_text(X509_NAME* name) {
  if (!name) return "unknown";
  // With a null buffer OpenSSL allocates the text itself, so it has to go back through
  // OPENSSL_free; that is a macro, hence the lambda around it.
  std::unique_ptr<char, void (*)(void*)> text(X509_NAME_oneline(name, nullptr, 0),
                                              [](void* p) { OPENSSL_free(p); });
  return text ? std::string(text.get()) : "unknown";
}

std::string fingerprint_text(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "unknown";
  std::string hex;
  // Two hex digits and the terminating NUL. A SHA-256 digest of 32 bytes thus becomes 64
  // characters.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    if (std::snprintf(pair, sizeof pair, "%02x", digest[i]) != 2) return "failed to get fingerprint";
    hex += pair;
  }
  return hex;
}

// Logs each certificate of the chain as OpenSSL checks it; the verdict is
// OpenSSL's own and is returned unchanged.
int log_verification(int preverified, X509_STORE_CTX* store) {
  auto log = logger();
  if (log->isEnabled(logger::DEBUG)) {
    // Null when the context was set up for an IP address, which is stored apart from the host
    // names; the line then shows ''.
    const char* host = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(store), 0);
    logCertificate("Verifying cert for '" + std::string(host ? host : "") +
                       "' at depth: " + std::to_string(X509_STORE_CTX_get_error_depth(store)) + ",",
                   X509_STORE_CTX_get_current_cert(store), logger::DEBUG, true);
  }
  return preverified;
}

}  // namespace

std::shared_ptr<logger::logger> logger() {
  static const std::shared_ptr<logger::logger> instance = logger::getLogger("SSLhelper");
  return instance;
}

std::string withoutRootDot(const std::string& host) {
  // The length test keeps a lone "." from becoming an empty host. One dot is cut at most: "host.."
  // becomes "host.".
  if (host.size() > 1 && host.back() == '.') return host.substr(0, host.size() - 1);
  return host;
}

bool isAddress(const std::string& host) {
  // Sized for IPv6, the larger of the two results. Only the success of the conversion counts; the
  // bytes are dropped. An address in brackets, as in a URL, is not recognised.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool setupVerification(SSL_CTX* context, const std::string& host) {
  if (!context || host.empty()) return false;
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_cipher_list(context, cipherList) != 1) return false;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, log_verification);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  // An address goes into its own parameter because a host set as a name would be compared with the
  // certificate's DNS names.
  if (isAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  const std::string name = withoutRootDot(host);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

int checkHost(X509* certificate, const std::string& host) {
  if (!certificate || host.empty()) return -1;
  // OpenSSL answers 1 for a match, 0 for a mismatch and a negative value for an error; comparing
  // with 1 turns both of the latter into -1.
  if (isAddress(host)) return X509_check_ip_asc(certificate, host.c_str(), 0) == 1 ? 0 : -1;
  const std::string name = withoutRootDot(host);
  return X509_check_host(certificate, name.c_str(), name.size(), kHostFlags, nullptr) == 1 ? 0 : -1;
}

void logCertificate(const std::string& prefix, X509* certificate, logger::level level, bool fingerprint) {
  auto log = logger();
  if (!log->isEnabled(level)) return;
  std::string subject = certificate ? name_text(X509_get_subject_name(certificate)) : "unknown";
  std::string issuer = certificate ? name_text(X509_get_issuer_name(certificate)) : "unknown";
  // A missing certificate has "unknown" for both names and so takes the short form.
  std::string line = subject == issuer ? prefix + " Subject and Issuer: '" + subject + "'"
                                       : prefix + " Subject: '" + subject + "', Issuer: '" + issuer + "'";
  if (fingerprint) line += ", Fingerprint: '" + (certificate ? fingerprint_text(certificate) : "unknown") + "'";
  if (level == logger::TRACE) {
    log->trace(line);
  } else {
    log->debug(line);
  }
}

std::string sslErrorText(const std::string& text, unsigned long code) {
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  std::string result = text + ": " + buffer + "(" + std::to_string(code) + ") | ";
  // Reading an error also removes it, so the queue is empty afterwards and a later failure does
  // not report these again. `code` is printed apart from the queue: if the caller only peeked at
  // it, it appears a second time here.
  while (unsigned long queued = ERR_get_error()) {
    ERR_error_string_n(queued, buffer, sizeof buffer);
    result += std::string(" - ") + buffer + "\n";
  }
  return result;
}

std::string verifyErrorText(const std::string& text, long code) {
  // For example, code 10 with the text "verify" gives "verify: certificate has expired (10)".
  const char* reason = X509_verify_cert_error_string(code);
  std::string reason_text;
  if (reason) {
    reason_text = reason;
  } else {
    char buffer[256];
    ERR_error_string_n(static_cast<unsigned long>(code), buffer, sizeof buffer);
    reason_text = buffer;
  }
  return text + ": " + reason_text + " (" + std::to_string(code) + ")";
}

}  // namespace SSLhelper
