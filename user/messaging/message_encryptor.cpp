/*
 * Encrypts and decrypts message content with AES-256-CBC through OpenSSL-based filters. Each side
 * registers its handler by mode name in its constructor, and transform runs the one for the
 * current mode. The encryptor writes the IV and the cipher text into a small JSON envelope, which
 * the decryptor takes apart again; both run the cipher through runFilter.
 */
#include "user/messaging/message_encryptor.h"

#include <openssl/crypto.h>

#include <climits>
#include <stdexcept>

#include "foundation/crypto/aes_iv.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/evp_crypto_filter.h"
#include "foundation/format/json_forms.h"
#include "foundation/crypto/security_key.h"

namespace messaging {

namespace {

using brevanto::crypto::byte_string;

// Room the cipher may add to the input: at most one block of padding.
constexpr std::size_t kCipherSlack = 64;

// The filters take the length as an int. With 64 bytes of slack the longest input is 2147483647 -
// 64 = 2147483583 bytes, so the output count fits an int too.
void checkLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX) - kCipherSlack) {
    throw std::length_error("message content too long for the cipher");
  }
}

// finalize writes behind what update wrote, and only the sum of both counts is returned.
// Encrypting 20 bytes gives 32: one full block, and one of 4 bytes and 12 of padding.
template <typename Filter>
std::string runFilter(Filter& filter, const unsigned char* in, std::size_t length) {
  checkLength(length);
  byte_string out(length + kCipherSlack, 0);
  int written = filter.update(out.data(), in, static_cast<int>(length));
  written += filter.finalize(out.data() + written);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

// An absent or non-string member reads as "", so a missing "iv" fails later as an IV of the wrong
// size.
std::string textMember(const Json::Value& root, const char* key) {
  if (!root.isObject()) return std::string();
  const Json::Value& value = root[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

message_cipher::message_cipher(const std::string& keyText) {
  SSLhelper::base64().decodeBytes(keyText, key_);
  // mode_ starts as "NONE", so transform needs this handler from the first message on.
  addMode(kModeNone, [](const message& m) { return m; });
}

message_cipher::~message_cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

void message_cipher::setMode(const std::string& name) {
  if (name != kModeAes256Cbc) return;
  std::lock_guard<std::mutex> lock(modeMutex_);
  mode_ = name;
}

std::string message_cipher::mode() const {
  std::lock_guard<std::mutex> lock(modeMutex_);
  return mode_;
}

// mode() returns a copy and releases the lock, so the cipher runs unlocked and a switch made
// meanwhile counts from the next message. The map itself needs no lock, since it is filled only
// during construction.
message message_cipher::transform(const message& m) const { return modes_.at(mode())(m); }

message_encryptor::message_encryptor(const std::string& keyText) : message_cipher(keyText) {
  // The handler keeps `this`. The mutex member makes the class uncopyable, so no copy can carry a
  // handler that points to another object.
  addMode(kModeAes256Cbc, [this](const message& m) { return encryptAes256Cbc(m); });
}

message message_encryptor::encryptAes256Cbc(const message& m) const {
  const auto iv = brevanto::crypto::aes_iv::random();
  message copy = m;
  // Empty content returns before the key is built, so a key of the wrong size does not stop such a
  // message.
  if (copy.content.empty()) return copy;
  const brevanto::crypto::aes_security_key<32> aesKey(key());
  brevanto::crypto::aes_256_cbc_encrypt_filter filter(aesKey, iv);
  const std::string cipherText = runFilter(
      filter, reinterpret_cast<const unsigned char*>(copy.content.data()), copy.content.size());
  const SSLhelper::base64 base64;
  copy.content =
      makeEnvelope(base64.encodeBytes(iv.get().data(), iv.get().size()), base64.encode(cipherText));
  return copy;
}

// Nothing is escaped here, so both arguments must be base64, whose letters need no escaping in
// JSON.
std::string message_encryptor::makeEnvelope(const std::string& ivText,
                                            const std::string& cipherText) {
  return "{\"iv\" : \"" + ivText + "\", \"cipherText\": \"" + cipherText + "\" }";
}

message_decryptor::message_decryptor(const std::string& keyText) : message_cipher(keyText) {
  addMode(kModeAes256Cbc, [this](const message& m) { return decryptAes256Cbc(m); });
}

message message_decryptor::decryptAes256Cbc(const message& m) const {
  message copy = m;
  if (copy.content.empty()) return copy;
  Json::Value envelope;
  if (!json_forms::read(copy.content, envelope)) {
    throw std::runtime_error("cannot parse message content for decryption: " + copy.content);
  }
  const SSLhelper::base64 base64;
  byte_string cipherText;
  byte_string ivBytes;
  base64.decodeBytes(textMember(envelope, "cipherText"), cipherText);
  base64.decodeBytes(textMember(envelope, "iv"), ivBytes);
  const brevanto::crypto::aes_security_key<32> aesKey(key());
  const brevanto::crypto::aes_iv iv(ivBytes);
  brevanto::crypto::aes_256_cbc_decrypt_filter filter(aesKey, iv);
  copy.content = runFilter(filter, cipherText.data(), cipherText.size());
  return copy;
}

}  // namespace messaging
