/*
 * Parses hex text into key bytes and holds them in key objects that overwrite the old bytes before
 * replacing or releasing them. Hex text passes through hex_to_bytes() into the base set(), while
 * aes_security_key<32> adds an exact length check to its own set().
 */
#include "foundation/crypto/security_key.h"

#include <openssl/crypto.h>

#include <locale>
#include <stdexcept>

namespace brevanto::crypto {

namespace {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(byte_string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

// Both bounds are inclusive, so equal min and max demand one exact length.
void validate_length(const unsigned char* first, const unsigned char* last, std::size_t min,
                     std::size_t max) {
  const auto length = static_cast<std::size_t>(last - first);
  if (length < min) {
    throw std::length_error("Invalid length. The length is smaller than the minimum value.");
  }
  if (length > max) {
    throw std::length_error("Invalid length. The length is exceeds the maximum value.");
  }
}

unsigned char hex_digit_value(char digit) {
  const char lower = std::tolower(digit, std::locale());
  if (lower >= '0' && lower <= '9') return static_cast<unsigned char>(lower - '0');
  if (lower >= 'a' && lower <= 'f') return static_cast<unsigned char>(lower - 'a' + 10);
  throw std::invalid_argument("Received invalid hex digit");
}

// Two digits make one byte, high digit first: "1F" gives 1 * 16 + 15 = 31. Empty text gives no
// bytes.
byte_string hex_to_bytes(const std::string& text) {
  if (text.size() % 2 != 0) throw std::length_error("Invalid value specified.");
  byte_string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    bytes.push_back(
        static_cast<unsigned char>(hex_digit_value(text[at]) * 16 + hex_digit_value(text[at + 1])));
  }
  return bytes;
}

security_key::security_key(byte_string bytes) : bytes_(std::move(bytes)) {}

security_key::security_key(const security_key& other) : bytes_(other.bytes_) {}

security_key& security_key::operator=(const security_key& other) {
  security_key::set(other.bytes_);
  return *this;
}

security_key::~security_key() { wipe(bytes_); }

void security_key::set_hex(const std::string& text) {
  byte_string parsed;
  try {
    parsed = hex_to_bytes(text);
  } catch (const std::exception& e) {
    // Odd length and bad digits both surface as invalid_argument, and the key held so far is kept.
    throw std::invalid_argument(std::string("Error creating encryption key: ") + e.what());
  }
  // Not the size-checking set() of a derived key: a cipher filter refuses a
  // key of the wrong size when it is used.
  security_key::set(parsed);
  wipe(parsed);
}

void security_key::set(const byte_string& bytes) {
  // Given its own bytes, the wipe below would destroy the source before it is copied.
  if (&bytes == &bytes_) return;
  wipe(bytes_);
  bytes_ = bytes;
}

void aes_security_key<32>::set(const byte_string& bytes) {
  security_key::set(bytes);
  validate_key_size();
}

void aes_security_key<32>::validate_key_size() const {
  validate_length(bytes().data(), bytes().data() + bytes().size(), size, size);
}

}  // namespace brevanto::crypto
