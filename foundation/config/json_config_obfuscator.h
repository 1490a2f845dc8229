#pragma once
// The form auto-delivery tokens had in the configuration file before they
// were sealed under a key of the installation (token_sealer.h); now only read,
// once, to seal them again: AES-256-CTR under a fixed key and initial counter block, then
// base64. No IV is stored and the counter starts afresh for each value, so
// equal tokens give equal texts and a text is exactly as long as the base64
// of its token. Nothing checks a decryption: text that was not made with the
// same key and counter block decrypts, without an error, to other bytes.
//
// Keeps no state between calls; one instance may serve several threads.

#include <string>

#include "foundation/crypto/security_key.h"

class JsonConfigObfuscator {
 public:
  // The key and counter block that "token-encryption-key" and
  // "token-encryption-iv" have by default.
  JsonConfigObfuscator();
  // Sizes are checked when used: 32 key bytes, 16 counter-block bytes.
  JsonConfigObfuscator(brevanto::crypto::byte_string key, brevanto::crypto::byte_string counter);
  virtual ~JsonConfigObfuscator() = default;

  // Both give the empty text for the empty text, and throw the exceptions of
  // the key, IV and cipher types (std::length_error for a key or counter block
  // of the wrong size).
  virtual std::string obfuscate(const std::string& text) const;
  virtual std::string deobfuscate(const std::string& text) const;

 private:
  brevanto::crypto::aes_security_key<32> key_;
  brevanto::crypto::byte_string counter_;
};
