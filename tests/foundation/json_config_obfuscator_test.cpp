#include "foundation/config/json_config_obfuscator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/crypto/base64.h"
#include "foundation/config/json_config_keys.h"

namespace {

using brevanto::crypto::byte_string;
using brevanto::crypto::hex_to_bytes;

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt).
const byte_string kKey =
    hex_to_bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const byte_string kCounter = hex_to_bytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const byte_string kPlain = hex_to_bytes(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const byte_string kCipher = hex_to_bytes(
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");

// Copies by iterator range, so zero bytes and bytes above 0x7f survive in the string.
std::string text(const byte_string& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(JsonConfigObfuscatorTest, AValueIsTheBase64OfItsAesCtrEncryption) {
  const JsonConfigObfuscator obfuscator(kKey, kCounter);
  const std::string stored = obfuscator.obfuscate(text(kPlain));
  EXPECT_EQ(stored, SSLhelper::base64().encodeBytes(kCipher.data(), kCipher.size()));
  EXPECT_EQ(obfuscator.deobfuscate(stored), text(kPlain));
  // The counter starts afresh for each value: a shorter value is the start of
  // the same stream.
  const std::string five = obfuscator.obfuscate(text(kPlain).substr(0, 5));
  // Counter mode encrypts byte by byte against a key stream, without padding, so five plain bytes
  // give exactly the first five cipher bytes.
  EXPECT_EQ(five, SSLhelper::base64().encodeBytes(kCipher.data(), 5));
}

TEST(JsonConfigObfuscatorTest, ValuesRoundTripUnderTheDefaultKey) {
  struct Case {
    const char* shows;
    std::string value;
    // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give 8, 32 give 44 and
    // 8 give 12.
    std::size_t storedLength;
  };
  const Case cases[] = {
      {"the empty value is stored empty", "", 0},
      {"five bytes give eight characters", "abcde", 8},
      {"a value of whole blocks", std::string(32, 't'), 44},
      {"bytes of every value", std::string("\0\x01\xfe\xff tok", 8), 12},
  };
  const JsonConfigObfuscator obfuscator;
  // Built from the named defaults, this one must agree with the default constructor; a change to
  // only one of them would make stored values unreadable.
  const JsonConfigObfuscator sameDefaults(hex_to_bytes(config_defaults::kTokenEncryptionKey),
                                          hex_to_bytes(config_defaults::kTokenEncryptionIv));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string stored = obfuscator.obfuscate(c.value);
    EXPECT_EQ(stored.size(), c.storedLength);
    // A second call gives the same text, so no counter position is carried over between calls.
    EXPECT_EQ(obfuscator.obfuscate(c.value), stored);
    EXPECT_EQ(sameDefaults.obfuscate(c.value), stored);
    EXPECT_EQ(obfuscator.deobfuscate(stored), c.value);
  }
}

TEST(JsonConfigObfuscatorTest, AWrongKeyReadsBackOtherBytesWithoutAnError) {
  const JsonConfigObfuscator mine(kKey, kCounter);
  const JsonConfigObfuscator other(byte_string(32, 1), kCounter);
  const std::string stored = mine.obfuscate("auto-delivery-token");
  std::string readBack;
  // Counter mode has no integrity check: a wrong key yields other bytes of the same length, and
  // the caller gets no sign of it.
  ASSERT_NO_THROW(readBack = other.deobfuscate(stored));
  EXPECT_EQ(readBack.size(), std::string("auto-delivery-token").size());
  EXPECT_NE(readBack, "auto-delivery-token");
  // Text that is no base64 reads back as nothing.
  EXPECT_EQ(mine.deobfuscate("not base64!"), "");
}

TEST(JsonConfigObfuscatorTest, KeyAndCounterBlockOfTheWrongSizeThrowWhenUsed) {
  struct Case {
    const char* shows;
    byte_string key;
    byte_string counter;
    std::string error;
  };
  // The key lengths sit one byte either side of the 32 that AES-256 needs; the counter block has 8
  // bytes instead of 16.
  const Case cases[] = {
      {"a short key", byte_string(31, 1), kCounter,
       "Invalid length. The length is smaller than the minimum value."},
      {"a long key", byte_string(33, 1), kCounter,
       "Invalid length. The length is exceeds the maximum value."},
      {"a short counter block", kKey, byte_string(8, 1),
       "Invalid length. The length is smaller than the minimum value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Construction stands outside the try block: wrong sizes are accepted here and reported only
    // by a later call.
    const JsonConfigObfuscator obfuscator(c.key, c.counter);
    // An empty value returns before the key is looked at, so even an unusable key raises no error.
    EXPECT_EQ(obfuscator.obfuscate(""), "");
    for (auto call : {&JsonConfigObfuscator::obfuscate, &JsonConfigObfuscator::deobfuscate}) {
      try {
        (obfuscator.*call)("YWJj");
        ADD_FAILURE() << "no exception";
      } catch (const std::length_error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

}  // namespace
