/*
 * Checks the AES-256 filters in CBC and counter mode, first against published vectors and then for
 * how they move and restart. A filter carries a position that update() advances, so the order of
 * calls within a test is part of what it checks. run() takes a stream to its end through
 * finalize(), while transform() leaves it open for more. The seek, reset and init tests compare
 * with keystream(), which reaches the same bytes on a fresh filter without seeking.
 */
#include "foundation/crypto/evp_crypto_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace brevanto::crypto;

// NIST SP 800-38A, F.2.5/F.2.6 (CBC-AES256) and F.5.5/F.5.6 (CTR-AES256).
constexpr char kKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Four blocks, 64 bytes, the input of both modes.
constexpr char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kCbcCipher[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
// The last byte is ff, so the counter of the second block already carries: it ends in ff00 after
// feff.
constexpr char kCtrIv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr char kCtrCipher[] =
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

aes_security_key<32> key(const std::string& hex = kKey) {
  return aes_security_key<32>(hex_to_bytes(hex));
}
aes_iv iv(const std::string& hex) { return aes_iv(hex_to_bytes(hex)); }

// update() over all of `in`, then finalize(), in an output with room to spare.
byte_string run(filter& f, const byte_string& in) {
  // CBC encryption can add up to 16 bytes of padding, so two spare blocks are more than enough.
  byte_string out(in.size() + 32);
  int n = f.update(out.data(), in.data(), static_cast<int>(in.size()));
  // finalize() writes behind what update() produced; writing at the start would overwrite the
  // first block.
  n += f.finalize(out.data() + n);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Feeds zeros, which in counter mode come out as the bare keystream. The length check holds for
// counter mode only, as CBC update() hands out whole blocks. The stream is not finalized, so the
// next call carries on from here.
byte_string transform(filter& f, std::size_t length) {
  const byte_string zeros(length, 0);
  byte_string out(length);
  EXPECT_EQ(f.update(out.data(), zeros.data(), static_cast<int>(length)), static_cast<int>(length));
  return out;
}

// The counter-mode keystream (the encryption of zeros) from byte `from`, `length` bytes.
byte_string keystream(const std::string& ivHex, std::size_t from, std::size_t length) {
  aes_256_ctr_encrypt_filter straight(key(), iv(ivHex));
  // Produces everything from byte 0 and drops the first `from` bytes, so a fault in seek() cannot
  // hide in the expected value.
  byte_string all = transform(straight, from + length);
  return byte_string(all.begin() + static_cast<long>(from), all.end());
}

// Gives the message of the runtime_error from finalize(), or an empty text if nothing was thrown.
// Other exception types pass through and fail the test.
std::string finalizeError(filter& f) {
  unsigned char out[32];
  try {
    f.finalize(out);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(EvpCryptoFilterTest, PublishedVectorsEncryptAndDecrypt) {
  const byte_string plain = hex_to_bytes(kPlain);
  {
    aes_256_ctr_encrypt_filter encrypt(key(), iv(kCtrIv));
    EXPECT_EQ(run(encrypt, plain), hex_to_bytes(kCtrCipher));
    aes_256_ctr_decrypt_filter decrypt(key(), iv(kCtrIv));
    EXPECT_EQ(run(decrypt, hex_to_bytes(kCtrCipher)), plain);
  }
  {
    // CBC adds a block of padding behind the published blocks.
    aes_256_cbc_encrypt_filter encrypt(key(), iv(kCbcIv));
    byte_string cipher = run(encrypt, plain);
    ASSERT_EQ(cipher.size(), plain.size() + 16);
    // Only the first 64 bytes have a published value; the padding block is covered by the
    // decryption below.
    EXPECT_EQ(byte_string(cipher.begin(), cipher.begin() + 64), hex_to_bytes(kCbcCipher));
    aes_256_cbc_decrypt_filter decrypt(key(), iv(kCbcIv));
    EXPECT_EQ(run(decrypt, cipher), plain);
  }
}

TEST(EvpCryptoFilterTest, CbcPadsToWholeBlocksAndRefusesBadPadding) {
  struct Case {
    std::size_t plain;
    std::size_t cipher;
  };
  // The cipher size is (plain / 16 + 1) * 16: 15 bytes fill up to 16, but 16 bytes already need a
  // whole extra block and give 32, and 100 give 112.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const byte_string plain(c.plain, 0x5a);
    aes_256_cbc_encrypt_filter encrypt(key(), iv(kCbcIv));
    const byte_string cipher = run(encrypt, plain);
    EXPECT_EQ(cipher.size(), c.cipher);
    aes_256_cbc_decrypt_filter decrypt(key(), iv(kCbcIv));
    EXPECT_EQ(run(decrypt, cipher), plain);
  }

  // An empty input: nothing from update(), one block of sixteen 16s from finalize().
  aes_256_cbc_encrypt_filter encrypt(key(), iv(kCbcIv));
  byte_string block(16);
  EXPECT_EQ(encrypt.update(block.data(), nullptr, 0), 0);
  EXPECT_EQ(encrypt.finalize(block.data()), 16);
  aes_256_cbc_decrypt_filter decrypt(key(), iv(kCbcIv));
  EXPECT_EQ(run(decrypt, block), byte_string(0));
  // run() has finalized this filter, so it must go back to its key and IV before it can decrypt
  // again.
  decrypt.reset();
  byte_string padding(16);
  EXPECT_EQ(decrypt.update(padding.data(), block.data(), 16) + decrypt.finalize(padding.data()), 0);

  // The wrong key leaves padding that does not check out.
  aes_256_cbc_decrypt_filter wrongKey(key(std::string(64, '1')), iv(kCbcIv));
  byte_string out(32);
  wrongKey.update(out.data(), hex_to_bytes(kCbcCipher).data(), 32);
  // rfind() from position 0 matches only at the start, so the detail after the colon is left open.
  EXPECT_EQ(finalizeError(wrongKey).rfind("Failed to finalize cipher:", 0), 0u)
      << finalizeError(wrongKey);
}

TEST(EvpCryptoFilterTest, CounterModeKeepsTheLengthAndStreamsInAnyPieces) {
  const byte_string plain = hex_to_bytes(kPlain);
  aes_256_ctr_encrypt_filter encrypt(key(), iv(kCtrIv));
  byte_string cipher(plain.size());
  std::size_t at = 0;
  // The pieces end at 1, 16, 19, 35 and 64: some stop on a block boundary and others inside a
  // block, where the rest of that keystream block must carry over. They must add up to the 64
  // bytes of both buffers.
  for (std::size_t piece : {1, 15, 3, 16, 29}) {
    EXPECT_EQ(encrypt.update(cipher.data() + at, plain.data() + at, static_cast<int>(piece)),
              static_cast<int>(piece));
    at += piece;
  }
  ASSERT_EQ(at, plain.size());
  // Counter mode has no padding, so nothing is written here and the start of the finished
  // ciphertext can serve as the output.
  EXPECT_EQ(encrypt.finalize(cipher.data()), 0);
  EXPECT_EQ(cipher, hex_to_bytes(kCtrCipher));
}

// Each row moves a counter-mode stream and compares what comes next with a
// straight run from the start.
TEST(EvpCryptoFilterTest, SeekGivesTheBytesOfAStraightRunAtAnyOffset) {
  struct Case {
    const char* shows;
    const char* iv;
    std::size_t processed;  // bytes transformed before the seek
    std::uint64_t offset;
  };
  // The offset counts from the current position, so 5 processed and 40 sought continue at byte 45.
  // In the carry row 3 + 61 = 64 is block 4, whose counter has passed from fffffffffffffffd into
  // the upper eight bytes. In the wrap row 17 + 30 = 47 lies in block 2, where the counter is back
  // at zero.
  const Case cases[] = {
      {"nowhere on a fresh stream", kCtrIv, 0, 0},
      {"to a block boundary", kCtrIv, 0, 48},
      {"into a block", kCtrIv, 0, 37},
      {"forward from a block boundary", kCtrIv, 32, 16},
      {"forward from inside a block", kCtrIv, 5, 40},
      {"from inside a block to the next boundary", kCtrIv, 13, 3},
      {"a few bytes inside one block", kCtrIv, 2, 7},
      {"across the carry out of the last eight bytes", "0000000000000000fffffffffffffffd", 3, 61},
      {"across the wrap of the whole counter", "fffffffffffffffffffffffffffffffe", 17, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    aes_256_ctr_encrypt_filter f(key(), iv(c.iv));
    transform(f, c.processed);
    // The result is the distance asked for, not the new position: after 32 bytes a seek of 16
    // returns 16, not 48.
    EXPECT_EQ(f.seek(c.offset), c.offset);
    // 70 bytes span more than four blocks, so the counter is also checked as it runs on after the
    // seek.
    EXPECT_EQ(transform(f, 70), keystream(c.iv, c.processed + c.offset, 70));
  }
}

TEST(EvpCryptoFilterTest, ResetRestartsWhereTheLastSeekLeftTheStream) {
  // 48 is a block boundary; 45 is byte 13 of block 2, so reset() must restore the place inside the
  // block as well as the counter.
  for (std::uint64_t offset : {48u, 45u}) {
    SCOPED_TRACE(offset);
    aes_256_ctr_encrypt_filter f(key(), iv(kCtrIv));
    f.seek(offset);
    transform(f, 21);
    f.reset();
    EXPECT_EQ(transform(f, 40), keystream(kCtrIv, offset, 40));
    f.reset();
    EXPECT_EQ(transform(f, 40), keystream(kCtrIv, offset, 40));
    // A second seek counts from the new start.
    f.reset();
    f.seek(offset);
    EXPECT_EQ(transform(f, 40), keystream(kCtrIv, 2 * offset, 40));
  }
  aes_256_ctr_encrypt_filter plain(key(), iv(kCtrIv));
  transform(plain, 30);
  plain.reset();
  EXPECT_EQ(transform(plain, 40), keystream(kCtrIv, 0, 40));
}

TEST(EvpCryptoFilterTest, InitTakesANewKeyAndIvOrNothingAtAll) {
  const std::string otherKey(64, 'c');
  const std::string otherIv(32, '3');
  aes_256_ctr_encrypt_filter f(key(), iv(kCtrIv));
  // Gives the filter a position away from zero, so that a refused init() which restarted the
  // stream would be noticed.
  f.seek(20);

  struct Case {
    const char* shows;
    byte_string key;
    byte_string iv;
    std::string error;
  };
  // The IV row comes with a valid new key, so a filter that took the key before checking the IV
  // would fail the comparison after the loop.
  const Case refused[] = {
      {"a 31-byte key", byte_string(31, 1), hex_to_bytes(otherIv),
       "Invalid length. The length is smaller than the minimum value."},
      {"a 33-byte key", byte_string(33, 1), hex_to_bytes(otherIv),
       "Invalid length. The length is exceeds the maximum value."},
      {"a 15-byte IV", hex_to_bytes(otherKey), byte_string(15, 1),
       "Invalid length. The length is smaller than the minimum value."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.shows);
    try {
      f.init(c.key, c.iv);
      ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Still the old key and IV, at the position the seek gave.
  EXPECT_EQ(transform(f, 40), keystream(kCtrIv, 20, 40));

  f.init(hex_to_bytes(otherKey), hex_to_bytes(otherIv));
  aes_256_ctr_encrypt_filter fresh(key(otherKey), iv(otherIv));
  // The fresh filter starts at byte 0, so the earlier seek of 20 must not survive a successful
  // init().
  EXPECT_EQ(transform(f, 40), transform(fresh, 40));
}

TEST(EvpCryptoFilterTest, AKeyOfTheWrongSizeIsRefusedAtConstruction) {
  aes_security_key<32> shortKey;
  // 62 hex digits are 31 bytes. The key object takes them without an exception, which leaves the
  // size check to the filter's constructor.
  shortKey.set_hex(std::string(62, 'a'));
  try {
    aes_256_ctr_encrypt_filter f(shortKey, iv(kCtrIv));
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Invalid key size.  The size should be 32 Bytes (256 bits).");
  }
}

TEST(EvpCryptoFilterTest, CbcCannotBePositioned) {
  aes_256_cbc_decrypt_filter f(key(), iv(kCbcIv));
  // A CBC block depends on the ciphertext before it, so even an offset of one whole block is
  // refused.
  EXPECT_THROW(f.seek(16), std::logic_error);
}

TEST(EvpCryptoFilterTest, ASingleFilterHasNoStagesOfItsOwn) {
  auto f = std::make_shared<aes_256_ctr_decrypt_filter>(key(), iv(kCtrIv));
  auto other = std::make_shared<aes_256_ctr_encrypt_filter>(key(), iv(kCtrIv));
  // Adding is ignored rather than refused, and so is removing a filter that was never kept.
  f->add_filter(other);
  EXPECT_EQ(f->filter_count(), 0u);
  f->remove_filter(other);
  EXPECT_EQ(f->filter_count(), 0u);
}

}  // namespace
