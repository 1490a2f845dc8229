#pragma once
// Key material of the system's AES-256 encryption: a key of any length with
// hex parsing, and its fixed-size AES variant aes_security_key<32>. Keys hold
// their bytes by value (every copy is a copy, nothing is shared) and wipe them
// when they are replaced or destroyed. Failures throw standard exceptions
// with fixed texts, which the cipher filters and their callers pass on or log.

#include <cstddef>
#include <string>
#include <vector>

namespace brevanto::crypto {

using byte_string = std::vector<unsigned char>;

// Checks that [first, last) holds at least `min` and at most `max` bytes;
// throws std::length_error "Invalid length. The length is smaller than the
// minimum value." or "Invalid length. The length is exceeds the maximum value."
void validate_length(const unsigned char* first, const unsigned char* last, std::size_t min,
                     std::size_t max);

// 0 to 15 for one hex digit of either case; std::invalid_argument "Received
// invalid hex digit" for anything else.
unsigned char hex_digit_value(char digit);

// The bytes a hex text spells, two digits a byte, no prefix or separators.
// std::length_error "Invalid value specified." for a text of odd length, then
// the errors of hex_digit_value.
byte_string hex_to_bytes(const std::string& text);

class security_key {
 public:
  explicit security_key(byte_string bytes = {});
  security_key(const security_key& other);
  security_key& operator=(const security_key& other);
  virtual ~security_key();

  byte_string get() const { return bytes_; }
  // Replaces the bytes with those of a hex text; on a bad text the key keeps
  // its bytes and std::invalid_argument "Error creating encryption key: " +
  // the parsing error's text is thrown.
  virtual void set_hex(const std::string& text);
  virtual void set(const byte_string& bytes);

 protected:
  const byte_string& bytes() const { return bytes_; }

 private:
  byte_string bytes_;
};

template <std::size_t Size>
class aes_security_key;

// An AES-256 key. set() stores the bytes, then checks that there are exactly
// 32 (throwing the std::length_error of validate_length, the bytes kept);
// set_hex() does not check the size: a cipher filter refuses a wrong one.
template <>
class aes_security_key<32> : public security_key {
 public:
  static constexpr std::size_t size = 32;

  aes_security_key() = default;
  explicit aes_security_key(byte_string bytes) : security_key(std::move(bytes)) {}

  void set(const byte_string& bytes) override;
  void validate_key_size() const;
};

}  // namespace brevanto::crypto
