#include "foundation/crypto/aes_iv.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "foundation/crypto/openssl_instance.h"
#include "foundation/qsk/qsk_singleton.h"

namespace brevanto::crypto {

aes_iv::aes_iv(byte_string bytes) : bytes_(std::move(bytes)) { validate_iv_size(); }

aes_iv aes_iv::random() {
  bv::singleton<SSLhelper::openssl_instance>::instance();
  byte_string bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("Failed to generate a random iv");
  }
  return aes_iv(std::move(bytes));
}

void aes_iv::assign(const unsigned char* address) { bytes_.assign(address, address + size); }

void aes_iv::increment(std::uint64_t blocks) {
  // Byte by byte from the end: the low eight bytes take the count, and the
  // carry runs on through the high ones, wrapping at 2^128.
  unsigned carry = 0;
  for (std::size_t i = size; i-- > 0;) {
    const unsigned sum = bytes_[i] + static_cast<unsigned>(blocks & 0xff) + carry;
    bytes_[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    blocks >>= 8;
    if (blocks == 0 && carry == 0) break;
  }
}

void aes_iv::validate_iv_size() const {
  validate_length(bytes_.data(), bytes_.data() + bytes_.size(), size, size);
}

}  // namespace brevanto::crypto
