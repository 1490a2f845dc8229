/*
 * Tests the cipher that seals a text as nonce, ciphertext and tag in one string. Published vectors
 * pin down decryption alone, because encrypt() is called without a nonce and gives different
 * output on every run; round trips then tie encrypt() to decrypt() and decryptFile(). Data that
 * cannot be opened comes back as an empty optional with a log line, while a key of the wrong size
 * throws from the constructor. The tests share one key and certificate made once for the suite,
 * and each has its own log capture.
 */
#include "foundation/crypto/ws_cryptography.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/crypto/security_key.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using brevanto::crypto::byte_string;
using brevanto::crypto::hex_to_bytes;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;

// The string is built from iterators, so its length comes from the hex text and zero bytes inside
// a nonce or a block do not end it early.
std::string bytes(const std::string& hex) {
  const byte_string b = hex_to_bytes(hex);
  return std::string(b.begin(), b.end());
}

const byte_string kKeyHex(32, 0x5c);

class WSCryptographyTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The PEM texts are copied into static strings, so the directory
  // and the CA can go when this function returns.
  static void SetUpTestSuite() {
    TempDir dir;
    brevanto::test::TestCa ca(dir.path(), brevanto::test::KeyKind::ec_p256);
    const auto local = ca.leaf("local", {"localhost"});
    keyPem_ = local.key_pem;
    certPem_ = local.cert_pem;
  }

  // A credential of the local link, as its two files hold it.
  static inline std::string keyPem_;
  static inline std::string certPem_;
  // Declared ahead of the capture, so the level is set before capturing starts; warnings must get
  // through for the missing-file test to count them.
  ScopedLoggerLevel level_{"WSCryptography", logger::WARN};
  LogCapture capture_;
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to
// 15 (256-bit keys, 96-bit IVs, no additional data), laid out as a file:
// nonce, ciphertext, tag.
TEST_F(WSCryptographyTest, PublishedGcmVectorsDecrypt) {
  struct Case {
    const char* shows;
    const char* key;
    const char* file;
    const char* plain;
  };
  const Case cases[] = {
      {"13: nothing encrypted", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000"
       "530f8afbc74536b9a963b4f1c4cb738b",
       ""},
      {"14: one block of zeros", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000"
       "cea7403d4d606b6e074ec5d3baf39d18"
       "d0d1c8a799996bf0265b98b5d48ab919",
       "00000000000000000000000000000000"},
      {"15: four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888"
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // The key is fixed at construction, so each case needs its own cipher. Case 14 is 12 + 16 + 16
    // = 44 bytes, and case 13 is just 12 + 16 = 28 with no ciphertext between nonce and tag.
    const auto plain = WSCryptography(hex_to_bytes(c.key)).decrypt(bytes(c.file));
    // Stops before the dereference below, and tells the empty plaintext of case 13 from a refusal.
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, bytes(c.plain));
  }
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(WSCryptographyTest, CredentialFilesRoundTripEachUnderItsOwnNonce) {
  const WSCryptography crypto(kKeyHex);
  TempDir dir;
  for (const std::string* pem : {&keyPem_, &certPem_}) {
    const std::string sealed = crypto.encrypt(*pem);
    // The ciphertext is as long as the text, so sealing adds exactly 12 + 16 = 28 bytes.
    ASSERT_EQ(sealed.size(), WSCryptography::kNonceSize + pem->size() + WSCryptography::kTagSize);
    EXPECT_EQ(sealed.find("-----BEGIN"), std::string::npos);
    const auto plain = crypto.decryptFile(dir.write("credential", sealed).string());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, *pem);
  }
  // The same text twice: neither the nonce nor anything else repeats.
  const std::string first = crypto.encrypt(keyPem_);
  const std::string second = crypto.encrypt(keyPem_);
  EXPECT_NE(first.substr(0, WSCryptography::kNonceSize),
            second.substr(0, WSCryptography::kNonceSize));
  // Under one key a new nonce gives a new keystream, so equal texts must already differ in their
  // first 32 ciphertext bytes.
  EXPECT_NE(first.substr(WSCryptography::kNonceSize, 32),
            second.substr(WSCryptography::kNonceSize, 32));

  // An empty text is sealed too, and reads back as a success.
  const std::string empty = crypto.encrypt("");
  ASSERT_EQ(empty.size(), WSCryptography::kNonceSize + WSCryptography::kTagSize);
  EXPECT_EQ(crypto.decrypt(empty), std::optional<std::string>(""));
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(WSCryptographyTest, AnyChangedByteIsRefused) {
  const WSCryptography crypto(kKeyHex);
  const std::string sealed = crypto.encrypt(certPem_);
  const std::size_t tagAt = sealed.size() - WSCryptography::kTagSize;
  struct Case {
    const char* shows;
    std::size_t at;
  };
  // Both edges of each of the three parts are hit, so a slip of one byte in where a part starts or
  // ends would show.
  const Case cases[] = {
      {"the first nonce byte", 0},
      {"the last nonce byte", WSCryptography::kNonceSize - 1},
      {"the first ciphertext byte", WSCryptography::kNonceSize},
      {"a ciphertext byte inside", sealed.size() / 2},
      {"the last ciphertext byte", tagAt - 1},
      {"the first tag byte", tagAt},
      {"the last tag byte", sealed.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // The count below is exactly one per case, so lines from the previous case must go first.
    capture_.clear();
    std::string changed = sealed;
    // Flipping the lowest bit changes the byte whatever its value, so no case can pass by leaving
    // the data as it was.
    changed[c.at] = static_cast<char>(changed[c.at] ^ 0x01);
    EXPECT_EQ(crypto.decrypt(changed), std::nullopt);
    EXPECT_EQ(capture_.count(logger::ERROR, "Invalid encrypted data"), 1u);
  }
  capture_.clear();
  EXPECT_EQ(WSCryptography(byte_string(32, 0x5d)).decrypt(sealed), std::nullopt);
  EXPECT_EQ(capture_.count(logger::ERROR, "Invalid encrypted data"), 1u);
  // Bytes added or cut off at the end move the tag.
  EXPECT_EQ(crypto.decrypt(sealed + '\n'), std::nullopt);
  EXPECT_EQ(crypto.decrypt(sealed.substr(0, sealed.size() - 1)), std::nullopt);
}

TEST_F(WSCryptographyTest, DataTooShortForANonceAndATagIsRefused) {
  const WSCryptography crypto(kKeyHex);
  TempDir dir;
  // The longest size is one byte short of the 28 that an empty text seals to. Size 0 is a file
  // that exists, so it counts as invalid data and not as a missing file.
  for (std::size_t size : {0, 1, 16, 27}) {
    SCOPED_TRACE(size);
    capture_.clear();
    EXPECT_EQ(crypto.decryptFile(dir.write("short", std::string(size, 'x')).string()),
              std::nullopt);
    EXPECT_EQ(capture_.count(logger::ERROR, "Invalid encrypted data"), 1u);
  }
}

TEST_F(WSCryptographyTest, AMissingFileGivesNothingAndOneWarning) {
  TempDir dir;
  EXPECT_EQ(WSCryptography(kKeyHex).decryptFile((dir / "absent").string()), std::nullopt);
  EXPECT_EQ(capture_.count(logger::WARN, "Unable to open file for read"), 1u);
  // With the count above, this shows that a failed open is not reported a second time as invalid
  // data.
  EXPECT_EQ(capture_.lines().size(), 1u);
}

TEST_F(WSCryptographyTest, OnlyAThirtyTwoByteKeyIsTaken) {
  // 16 bytes is a valid AES key length, but for AES-128, so it is refused like the sizes one off
  // on either side of 32.
  for (std::size_t size : {0, 16, 31, 33}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(WSCryptography crypto(byte_string(size, 1)), std::length_error);
  }
}

}  // namespace
