#pragma once
// Seals the auto-delivery tokens for the configuration file under a key of
// this installation: 32 random bytes in the file "tokens.key" beside the
// configuration, made on first use with mode 0600 (private from its first
// byte, put in place whole, so processes starting together agree on one
// key). Each value gets its own random IV and is authenticated:
//
// clang-format off
//   "2:" base64( iv (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes) )
// clang-format on
//
// Values of earlier builds (base64 without the "2:" mark, under the fixed
// key and counter block of JsonConfigObfuscator) are told apart by the mark.
// Safe to use from every thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/crypto/security_key.h"

class TokenSealer {
 public:
  static constexpr char kKeyFileName[] = "tokens.key";
  static constexpr char kMark[] = "2:";

  // `keyFile`: where the key lies (made when missing).
  explicit TokenSealer(std::filesystem::path keyFile);

  // Whether `stored` was sealed by a TokenSealer (it bears the mark).
  static bool isSealed(const std::string& stored);
  // The sealed text; empty for the empty text. Throws std::runtime_error
  // naming the key file when its key cannot be read or made.
  std::string seal(const std::string& text);
  // The text; empty for the empty text. Throws std::runtime_error when the
  // key cannot be had or `stored` is not a value sealed under it.
  std::string open(const std::string& stored);

 private:
  const brevanto::crypto::byte_string& key();  // mutex_ held
  std::optional<brevanto::crypto::byte_string> readKey() const;

  const std::filesystem::path keyFile_;
  std::mutex mutex_;
  brevanto::crypto::byte_string key_;
};
