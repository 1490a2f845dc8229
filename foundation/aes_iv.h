#pragma once
// The 16-byte initialisation vector of AES. In counter mode it is the first
// counter block, and increment() is the arithmetic that positions a stream:
// one block is 16 bytes of keystream.

#include <cstdint>

#include "foundation/crypto/security_key.h"

namespace brevanto::crypto {

class aes_iv {
 public:
  static constexpr std::size_t size = 16;

  // Copies the bytes; std::length_error of validate_length unless there are
  // exactly 16.
  explicit aes_iv(byte_string bytes);

  // 16 bytes from OpenSSL's random generator, a fresh IV for each message;
  // std::runtime_error "Failed to generate a random iv" when the generator
  // fails, rather than an IV anyone could guess.
  static aes_iv random();

  const byte_string& get() const { return bytes_; }
  // Replaces the bytes with the 16 found at `address`.
  void assign(const unsigned char* address);
  // Adds `blocks` to the IV read as one big-endian 128-bit number, carrying
  // from the last eight bytes into the first eight as OpenSSL's counter mode
  // does, so that any position of a stream is reached exactly.
  void increment(std::uint64_t blocks);
  void validate_iv_size() const;

 private:
  byte_string bytes_;
};

}  // namespace brevanto::crypto
