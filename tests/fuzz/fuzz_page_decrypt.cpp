// libFuzzer target for the decryption of a page's encrypted message content
// ({"iv": ..., "cipherText": ...} under the session's key): any content a
// channel may receive either decrypts or is refused with an exception, and
// whatever decrypts encrypts and decrypts back to itself.

#include <stdint.h>
#include <stdlib.h>

#include <exception>
#include <string>

#include "user/messaging/message.h"
#include "user/messaging/message_encryptor.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// base64 of the 32 bytes 0x00..0x1f: the key the seeds are encrypted with.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const messaging::message_decryptor decryptor(kKey);
  static const messaging::message_encryptor encryptor(kKey);
  messaging::message received;
  received.content.assign(reinterpret_cast<const char*>(data), size);
  std::string plain;
  try {
    plain = decryptor.decryptAes256Cbc(received).content;
  } catch (const std::exception&) {
    return 0;
  }
  messaging::message again;
  again.content = plain;
  const messaging::message sealed = encryptor.encryptAes256Cbc(again);
  check(plain.empty() == sealed.content.empty());
  check(decryptor.decryptAes256Cbc(sealed).content == plain);
  return 0;
}
