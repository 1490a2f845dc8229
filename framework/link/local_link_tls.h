#pragma once
// TLS of the local link between the product's own programs: both ends
// present the per-install product certificate and accept exactly it, by its
// SHA-256 fingerprint, over TLS 1.2 or later. The certificate is the only
// trust anchor of the context, so OpenSSL's own verification passes for it
// and for nothing else; no verify result is ever overridden.
//
// The credential files ("cert.pem", "key.pem") are read only from a folder
// of the running user's that nobody else can enter (0700) and only when
// nobody else can read them (0600), never through a symbolic link.

#include <openssl/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace local_link_tls {

inline constexpr char kCertificateFile[] = "cert.pem";
inline constexpr char kPrivateKeyFile[] = "key.pem";
// The ciphers both ends offer below TLS 1.3.
inline constexpr char kCipherList[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:"
    "AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA";

// The product certificate (with any chain after it) and its private key as
// PEM texts.
struct ProductCredentials {
  std::string certificatePem;
  std::string keyPem;
};

// Lower-case hexadecimal SHA-256 of the certificate's DER form; empty for null.
std::string sha256Fingerprint(X509* certificate);

// Makes `context` require a peer certificate whose fingerprint is that of
// `expected`, and TLS 1.2 at least. False when OpenSSL refuses.
bool pinPeerCertificate(SSL_CTX* context, X509* expected);

// The file's content, or nothing with the reason in `error` when the folder
// or the file is open to others, belongs to another user, is a link or
// cannot be read.
std::optional<std::string> readCredentialFile(const std::filesystem::path& folder, const std::string& name,
                                              std::string& error);

// Both credential files of `folder`, read as readCredentialFile does and
// decrypted with `key` (the configuration's local credential key); nothing,
// with the reason in `error`, when either cannot be read or decrypted.
std::optional<ProductCredentials> readProductCredentials(const std::filesystem::path& folder,
                                                         const std::vector<unsigned char>& key, std::string& error);

// Puts the PEM certificate (with any chain after it) and private key into
// the context; false when they do not load or do not belong together.
bool useCertificateAndKey(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem);

}  // namespace local_link_tls
