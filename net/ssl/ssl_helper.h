#pragma once
// SSLhelper: the TLS client set-up shared by every socket of the HTTP client:
// the cipher list, peer verification with the standard host-name check, and
// the texts of OpenSSL failures and certificates for errors and logs.

#include <openssl/ssl.h>

#include <string>

#include "foundation/logging/logger.h"

namespace SSLhelper {

// TLS 1.2 suites offered by every client context (TLS 1.3 keeps OpenSSL's).
extern const char* const cipherList;

// The "SSLhelper" logger of the certificate lines.
std::shared_ptr<logger::logger> logger();

// Options (no SSLv3, TLS 1.2 at least), cipher list, and peer verification:
// the chain against the context's store and the certificate against `host`
// (DNS names, leftmost-label wildcards only, the common name only without DNS
// names; a trailing root dot ignored; an address text is matched against the
// certificate's addresses).
// False when the context is missing, the host is empty or the cipher list is
// refused. Nothing here can turn a failed verification into success.
bool setupVerification(SSL_CTX* context, const std::string& host);

// 0 when the certificate names `host` by the rules above, -1 otherwise.
int checkHost(X509* certificate, const std::string& host);

// True when `host` is a numeric IPv4 or IPv6 address.
bool isAddress(const std::string& host);
// The host without one trailing root dot ("host." names "host").
std::string withoutRootDot(const std::string& host);

// prefix + " Subject: '…', Issuer: '…'" (" Subject and Issuer: '…'" when both
// are equal), with ", Fingerprint: '<sha-256 hex>'" when asked; at `level`.
void logCertificate(const std::string& prefix, X509* certificate, logger::level level,
                    bool fingerprint);

// text + ": " + OpenSSL's text of `code` + "(" + code + ") | ", then " - " and
// a line feed around each error taken out of the thread's OpenSSL queue.
std::string sslErrorText(const std::string& text, unsigned long code);
// text + ": " + the verification error's text + " (" + code + ")".
std::string verifyErrorText(const std::string& text, long code);

}  // namespace SSLhelper
