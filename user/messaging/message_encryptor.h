#pragma once
// The content transformations of the encrypted channel. Both sides start in
// pass-through ("NONE") and switch to AES-256-CBC when told; no mode switches
// encryption off again.
//
// Encrypted content (the page's wire form), written exactly so:
//   {"iv" : "<base64 of the 16-byte IV>", "cipherText": "<base64 of the cipher text>" }
// Readers parse it as JSON and take "iv" and "cipherText" by name. Every
// message gets a fresh random IV; the key is the base64 decoding of the
// session's "symmetricKey" (32 bytes); padding is PKCS#7. Only the content is
// encrypted, the other envelope fields travel in clear, and empty content
// stays empty.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "user/messaging/message.h"

namespace messaging {

// The encryption mode names of the page.
inline constexpr char kModeNone[] = "NONE";
inline constexpr char kModeAes256Cbc[] = "AES-256-CBC";

// The shared part of the encryptor and the decryptor: the key and the mode.
class message_cipher {
 public:
  // The key text is decoded here and checked only when a message needs it.
  explicit message_cipher(const std::string& keyText);
  // Wipes the key.
  virtual ~message_cipher();

  // Takes "AES-256-CBC" only; any other name keeps the current mode.
  void setMode(const std::string& name);
  std::string mode() const;

  // The message as the current mode makes it; throws std::exception when the
  // content cannot be transformed.
  message transform(const message& m) const;

 protected:
  using handler = std::function<message(const message&)>;
  void addMode(const std::string& name, handler h) { modes_[name] = std::move(h); }
  const std::vector<unsigned char>& key() const { return key_; }

 private:
  std::vector<unsigned char> key_;
  mutable std::mutex modeMutex_;  // configure may run beside a transform
  std::string mode_ = kModeNone;
  std::map<std::string, handler> modes_;
};

class message_encryptor : public message_cipher {
 public:
  explicit message_encryptor(const std::string& keyText);

  // The copy with its content replaced by the encrypted content.
  message encryptAes256Cbc(const message& m) const;
  static std::string makeEnvelope(const std::string& ivText, const std::string& cipherText);
};

class message_decryptor : public message_cipher {
 public:
  explicit message_decryptor(const std::string& keyText);

  // The copy with its encrypted content replaced by the plain text. Throws
  // for content that is no readable encrypted content, a key or IV of the
  // wrong size, and cipher text that does not decrypt (padding included).
  message decryptAes256Cbc(const message& m) const;
};

}  // namespace messaging
