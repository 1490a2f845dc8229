#pragma once
// An OpenSSL EVP cipher over a key and an IV of the types in security_key.h
// and aes_iv.h, in one direction. Instantiated for AES-256 in CBC mode (the
// messaging encryption, PKCS#7 padding) and CTR mode (encrypted configuration
// values and file encryption, no padding), each to decrypt and to encrypt;
// evp_crypto_filter.h names the four.
//
// A counter-mode stream can be positioned at any byte: the wrapper counts the
// bytes it has transformed since it was (re)started, and seek() restarts the
// cipher at the counter block of the new position and steps into that block.
// The start of the stream is the IV plus a few bytes into its block, and
// moves with each seek(), so reset() after a seek() restarts there.

#include <cstdint>

#include "foundation/crypto/aes_iv.h"
#include "foundation/crypto/openssl_crypto.h"
#include "foundation/crypto/security_key.h"

namespace brevanto::crypto {

template <int Direction>
struct aes_256_cbc_traits {
  static constexpr const char* name = "aes-256-cbc";
  static constexpr int direction = Direction;  // 0 decrypt, 1 encrypt
  static constexpr bool counter_mode = false;
};

template <int Direction>
struct aes_256_ctr_traits {
  static constexpr const char* name = "aes-256-ctr";
  static constexpr int direction = Direction;
  static constexpr bool counter_mode = true;
};

template <typename Key, typename IV, typename Traits>
class basic_openssl_evp final : public openssl_crypto {
 public:
  // Ready to transform when it returns. Throws std::length_error "Invalid key
  // size.  The size should be 32 Bytes (256 bits)." or "Invalid iv size.  The
  // size should be 16 Bytes (128 bits).", or std::runtime_error "Failed to
  // initialize cipher:" + OpenSSL's text.
  basic_openssl_evp(const Key& key, const IV& iv);
  ~basic_openssl_evp() override;

  // std::runtime_error "Failed to update cipher:" / "Failed to finalize
  // cipher:" + OpenSSL's text (bad padding when decrypting CBC).
  int update(unsigned char* out, const unsigned char* in, int length) override;
  int finalize(unsigned char* out) override;

  // New key and IV, checked first with the plain texts of validate_length.
  void init(const byte_string& key, const byte_string& iv);
  void reset();
  // Counter mode only; CBC throws std::logic_error, as its blocks depend on
  // each other and no position can be reached without the data before it.
  std::uint64_t seek(std::uint64_t offset);

 private:
  void validate() const;
  void init_cipher();
  // Clears the context and starts it at iv_ and skip_.
  void restart();

  Key key_;
  IV iv_;
  unsigned skip_ = 0;           // bytes into the block of iv_ where the stream starts
  std::uint64_t position_ = 0;  // bytes transformed since the start
};

}  // namespace brevanto::crypto
