#pragma once
// Encryption of the local link's credential files: the TLS private key and
// certificate (PEM texts) that BrevantoClient writes to the application
// support folder and every process reads back when it sets up TLS for the
// link. AES-256-GCM under the key of "local-credential-key", with a random
// nonce of its own for every file, so that no two files share a keystream.
//
// File layout:
// clang-format off
//   | field      | size                     |
//   |------------|--------------------------|
//   | nonce      | 12 bytes, random         |
//   | ciphertext | as long as the PEM text  |
//   | tag        | 16 bytes, GCM            |
// clang-format on
// No additional authenticated data. The tag is always checked: a file that
// was changed, cut short or made under another key is refused.
//
// Keeps no state but the key; each caller makes one where it needs it.

#include <memory>
#include <optional>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/crypto/security_key.h"

class WSCryptography {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // `key`: IJsonConfig::getLocalCredentialKey. Throws std::length_error
  // unless it holds 32 bytes.
  explicit WSCryptography(const brevanto::crypto::byte_string& key);

  // The plain text, or nothing (logged at ERROR: "Invalid encrypted data")
  // when the data is shorter than a nonce and a tag or fails the check. An
  // empty text is a success. Never throws for a cryptographic failure.
  std::optional<std::string> decrypt(const std::string& data) const;
  // decrypt() of the whole file; nothing, with the WARN line "Unable to open
  // file for read", when it cannot be read.
  std::optional<std::string> decryptFile(const fileops::FilePath& path) const;
  // The file's bytes for `data`: a fresh nonce, the ciphertext and the tag;
  // empty (logged at ERROR) on failure.
  std::string encrypt(const std::string& data) const;

 private:
  brevanto::crypto::aes_security_key<32> key_;
  std::shared_ptr<logger::logger> logger_;
};
