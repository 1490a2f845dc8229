#pragma once
// Seals the auto-delivery tokens for the configuration file under a key of
// this installation: 32 random bytes in the file "tokens.key" beside the
// configuration, made on first use with mode 0600 (private from its first
// byte, put in place whole, so processes starting together agree on one
// key). A key is taken only from a regular file of this user that no other
// user may read or write (never through a link, never waiting on a FIFO);
// any other file in its place is refused and left as it is. Each value gets
// its own random IV and is authenticated:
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
#include <stdexcept>
#include <string>

#include "foundation/crypto/security_key.h"

class TokenSealer {
 public:
  // The key cannot be had: refused as it lies, or not made.
  class KeyUnusable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  static constexpr char kKeyFileName[] = "tokens.key";
  static constexpr char kMark[] = "2:";

  // `keyFile`: where the key lies (made when missing).
  explicit TokenSealer(std::filesystem::path keyFile);

  // Whether `stored` was sealed by a TokenSealer (it bears the mark).
  static bool isSealed(const std::string& stored);
  const std::filesystem::path& keyFile() const { return keyFile_; }
  // The sealed text; empty for the empty text. Throws KeyUnusable naming
  // the key file and why when its key cannot be read or made.
  std::string seal(const std::string& text);
  // The text; empty for the empty text. Throws KeyUnusable when the key
  // cannot be had, std::runtime_error when `stored` is not a value sealed
  // under it.
  std::string open(const std::string& stored);
  // Why the key lying in its place cannot be used; empty when it can or
  // none lies there yet (nothing is made).
  std::string refusal();
  // Whether a usable key is at hand, read or made by this process; nothing
  // is made.
  bool hasKey();

 private:
  const brevanto::crypto::byte_string& key();  // mutex_ held
  // Takes the key lying in its place, if any; why it cannot be used.
  std::string readPresentKey();  // mutex_ held
  std::optional<brevanto::crypto::byte_string> readKey() const;

  const std::filesystem::path keyFile_;
  std::mutex mutex_;
  brevanto::crypto::byte_string key_;
};
