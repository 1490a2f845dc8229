#pragma once
// The server's TLS identity: its certificate chain and RSA key, the TLS
// contexts of the three encryption modes made from them, and the decryption of
// the password that a peer encrypts with the key of this certificate.
//
// "high" takes TLS 1.2 or newer at OpenSSL's default security level,
// preferring forward-secret suites. "none" and "off" take exactly TLS 1.2
// with the suites that authenticate the server but do not encrypt (security
// level 0); "off" peers drop TLS after the handshake, which the channel does,
// not the context.

#include <openssl/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/encryption_mode.h"

namespace brevanto::server {

class ServerIdentity {
 public:
  static constexpr int kGeneratedKeyBits = 3072;
  static constexpr int kGeneratedValidityDays = 3650;

  // Loads and checks both files; throws ConfigError when a file is missing,
  // unreadable, open to other users (the key), not PEM, when the key is not
  // RSA of 2048 to 4096 bits or does not belong to the certificate, and when a
  // certificate of the chain has expired or is not valid yet.
  ServerIdentity(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  ~ServerIdentity();
  ServerIdentity(const ServerIdentity&) = delete;
  ServerIdentity& operator=(const ServerIdentity&) = delete;

  // Makes a new RSA key and a self-signed certificate for `server_name`, both
  // mode 0600, when neither file exists; returns whether it made them. One of
  // the two existing without the other is a ConfigError.
  static bool generate(const std::filesystem::path& cert_file,
                       const std::filesystem::path& key_file, const std::string& server_name);

  // When the server's own certificate (the first of the chain) expires, as
  // text ("2026-03-01 12:00:00 UTC"), and the whole days left until then.
  const std::string& expiry() const { return expiry_; }
  int days_left() const { return days_left_; }

  // Whether peers that connect to `server_name` accept the certificate's
  // name, by the rules they check it with (a DNS name of the
  // subjectAltName, a wildcard only as the whole leftmost label; the common
  // name only when there is no DNS name).
  bool names(const std::string& server_name) const;
  // The names peers check: the DNS names of the subjectAltName, else the
  // common name; separated by ", ".
  std::string names_text() const;
  // The SHA-256 fingerprint of the certificate, as `openssl x509
  // -fingerprint -sha256` prints it ("AB:CD:..."), for colleagues to compare
  // with what their machines are asked to trust.
  std::string fingerprint() const;

  // Shared by every connection; OpenSSL contexts are safe to use from many
  // threads once set up.
  SSL_CTX* context(EncryptionMode mode) const;

  // The password from the base64 text of its RSA PKCS#1 v1.5 encryption with
  // this certificate's key; nothing when the text or the ciphertext is bad.
  std::optional<std::string> decrypt_password(std::string_view base64) const;

 private:
  std::string expiry_;
  int days_left_ = 0;
  EVP_PKEY* key_ = nullptr;
  SSL_CTX* high_ = nullptr;
  SSL_CTX* null_cipher_ = nullptr;
};

}  // namespace brevanto::server
