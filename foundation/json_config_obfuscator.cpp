/*
 * Turns text into the base64 form of its AES-256-CTR cipher text and back. Both directions go
 * through run with the key and counter the object keeps, so text reads back only through an object
 * holding the same pair.
 */
#include "foundation/config/json_config_obfuscator.h"

#include <openssl/crypto.h>

#include <climits>

#include "foundation/crypto/base64.h"
#include "foundation/crypto/evp_crypto_filter.h"
#include "foundation/config/json_config_keys.h"

using namespace brevanto::crypto;

namespace {

// update() and finalize() over all of `in`; the bytes they produced.
template <typename Filter>
byte_string run(const aes_security_key<32>& key, const byte_string& counter,
                const unsigned char* in, std::size_t length) {
  key.validate_key_size();
  Filter filter(key, aes_iv(counter));
  // The cipher counts in int.
  validate_length(in, in + length, 0, INT_MAX - 64);
  // The output gets 64 spare bytes beyond the input, the same 64 that the limit above leaves free;
  // resize later cuts the buffer to what was written.
  byte_string out(length + 64);
  int written = filter.update(out.data(), in, static_cast<int>(length));
  written += filter.finalize(out.data() + written);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

JsonConfigObfuscator::JsonConfigObfuscator()
    : JsonConfigObfuscator(hex_to_bytes(config_defaults::kTokenEncryptionKey),
                           hex_to_bytes(config_defaults::kTokenEncryptionIv)) {}

JsonConfigObfuscator::JsonConfigObfuscator(byte_string key, byte_string counter)
    : key_(std::move(key)), counter_(std::move(counter)) {}

std::string JsonConfigObfuscator::obfuscate(const std::string& text) const {
  // Empty text stays empty in both directions and does not reach the cipher.
  if (text.empty()) return {};
  const byte_string cipher = run<aes_256_ctr_encrypt_filter>(
      key_, counter_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return SSLhelper::base64().encodeBytes(cipher.data(), cipher.size());
}

std::string JsonConfigObfuscator::deobfuscate(const std::string& text) const {
  if (text.empty()) return {};
  byte_string cipher;
  SSLhelper::base64().decodeBytes(text, cipher);
  byte_string plain = run<aes_256_ctr_decrypt_filter>(key_, counter_, cipher.data(), cipher.size());
  std::string token(plain.begin(), plain.end());
  // The token is a copy, so the working buffer is wiped here; a plain memset just before
  // destruction could be optimised away.
  OPENSSL_cleanse(plain.data(), plain.size());
  return token;
}
