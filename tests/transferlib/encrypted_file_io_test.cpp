/*
 * Checks the file I/O table an adapter offers: an upload reads a plain file as AES-256-CTR cipher
 * text, a download takes cipher text and writes the plain file. The openssl tool supplies the
 * expected bytes, so the code is not compared with itself. Helpers build an adapter for one
 * direction, then open, seek, read or write and close through its table, passing the table's
 * context each time. Parameterised tests repeat this for several offsets and request sizes; the
 * others cover files open side by side, pass-through, calls without a context, bad keys and IVs,
 * and parsing of the key setting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "transferlib/engine/jhx_io_builder.h"
#include "transferlib/file_crypt_config.h"

namespace brevanto {
namespace {

using test::run_command;
using test::TempDir;

// 64 hex digits make the 32 bytes of an AES-256 key. The error cases below cut this string by
// digits: its first 62 give 31 bytes.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Low half near its end, so positions far into a file carry into the high half.
const std::string kIv = "f0f1f2f3f4f5f6f7fffffffffffffffe";

// Random content makes bytes taken from a wrong position almost sure to differ. The size is cast
// to int for RAND_bytes, so it must fit in one.
std::string randomBytes(size_t size) {
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

// The outside reference: the openssl tool's own AES-256-CTR.
std::string opensslCtr(const TempDir& dir, const std::string& input) {
  const auto in = dir.write("oracle.in", input);
  const auto out = dir / "oracle.out";
  // -K and -iv take raw hex values, so openssl derives no key and writes no salt header. CTR adds
  // no padding, so cipher byte n belongs to plain byte n and the tests can cut the result at a
  // file offset.
  const std::string command = "openssl enc -aes-256-ctr -K " + kKey + " -iv " + kIv + " -in '" +
                              in.string() + "' -out '" + out.string() + "'";
  if (run_command(command).first != 0) throw std::runtime_error("openssl failed");
  return TempDir::read(out);
}

// Direction 1 is an upload and 0 a download. An empty attribute list gives a table that passes
// bytes through unchanged.
std::shared_ptr<jhx_io_adapter> buildAdapter(int direction,
                                             jhx_io_filter_attribute_list attributes) {
  return jhx_io_builder(direction, std::make_shared<XvqJhxIoDeviceFactory>(), std::move(attributes),
                        nullptr)
      .build();
}

jhx_io_filter_attribute_list aesAttributes(const std::string& key = kKey,
                                           const std::string& iv = kIv) {
  jhx_io_filter_attribute attribute;
  attribute.cryptoType = "aes-256-ctr";
  attribute.key = key;
  attribute.iv = iv;
  return {attribute};
}

// Reads from offset to the end through the table, in requests of `chunk`.
std::string readFrom(const jhx_file_io_interface& io, const std::string& path, double offset,
                     size_t chunk) {
  // ASSERT macros need a function that returns void, so this helper reports with EXPECT and
  // carries on.
  const int fd = io.xvq_open_function(io.context, path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  // At offset 0 the seek is left out, so that case also tests the stream just as the open leaves
  // it.
  if (offset > 0) {
    EXPECT_EQ(io.xvq_set_file_pointer(io.context, fd, offset, nullptr), offset);
  }
  std::string result;
  std::string buffer(chunk, '\0');
  for (;;) {
    const ssize_t n = io.xvq_read(io.context, fd, buffer.data(), chunk);
    EXPECT_GE(n, 0);
    // A failed read gives a negative count; leaving here keeps it from becoming a huge size_t in
    // the append.
    if (n <= 0) break;
    result.append(buffer.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(io.xvq_close(io.context, fd), 0);
  return result;
}

// The offset indexes both the data and the file. With 300007 bytes, offset 100001 and chunk
// 131072, the writes are 131072 and 68934 bytes. A failed ASSERT leaves this helper but not the
// test that called it.
void writeFrom(const jhx_file_io_interface& io, const std::string& path, const std::string& data,
               size_t offset, size_t chunk) {
  // There is no O_TRUNC because the plain bytes an earlier attempt left before the offset must
  // survive the open.
  const int fd = io.xvq_open_function(io.context, path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  if (offset > 0) {
    ASSERT_EQ(io.xvq_set_file_pointer(io.context, fd, static_cast<double>(offset), nullptr),
              offset);
  }
  for (size_t at = offset; at < data.size(); at += chunk) {
    const size_t piece = std::min(chunk, data.size() - at);
    ASSERT_EQ(io.xvq_write(io.context, fd, data.data() + at, piece), static_cast<ssize_t>(piece));
  }
  EXPECT_EQ(io.xvq_close(io.context, fd), 0);
}

struct ResumeCase {
  const char* shows;
  size_t offset;
  size_t chunk;
};

// AES blocks are 16 bytes: 4096 starts block 256, 17 is byte 1 of block 1, 65535 is byte 15 of
// block 4095 and 100001 is byte 1 of block 6250. With kIv the counter's low half overflows at
// block 2, which is byte 32, so the 7-byte requests from 17 cross the carry and the larger offsets
// start beyond it.
const ResumeCase kResumeCases[] = {
    {"from the start in small requests", 0, 1000},
    {"requests larger than the work buffer", 0, 200000},
    {"at a block boundary", 4096, 65536},
    {"one byte into a block", 17, 7},
    {"the last byte of a block", 65535, 65536},
    {"unaligned and beyond one work buffer", 100001, 131072},
};

class EncryptedFileIo : public testing::TestWithParam<ResumeCase> {
 protected:
  TempDir dir_;
  // 300007 is 18750 blocks and 7 bytes, so the last block is partial. It also leaves room for the
  // 150001 bytes digested from the largest offset, which end at 250002.
  std::string plain_ = randomBytes(300007);
};

TEST_P(EncryptedFileIo, AnUploadReadsTheBytesOfAStraightEncryption) {
  const ResumeCase& c = GetParam();
  const std::string cipher = opensslCtr(dir_, plain_);
  const auto source = dir_.write("source", plain_);
  auto adapter = buildAdapter(1, aesAttributes());
  // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of binary;
  // the case's text is shown instead.
  EXPECT_TRUE(readFrom(adapter->table(), source.string(), static_cast<double>(c.offset), c.chunk) ==
              cipher.substr(c.offset))
      << c.shows;
}

TEST_P(EncryptedFileIo, ADownloadResumedAtTheOffsetWritesThePlainFile) {
  const ResumeCase& c = GetParam();
  const std::string cipher = opensslCtr(dir_, plain_);
  // What an earlier attempt left: the plain bytes before the offset.
  const auto target = dir_.write("target", plain_.substr(0, c.offset));
  auto adapter = buildAdapter(0, aesAttributes());
  // The table receives cipher text from the offset on and must decrypt it with the counter for
  // that position, not from the start of the stream.
  writeFrom(adapter->table(), target.string(), cipher, c.offset, c.chunk);
  EXPECT_TRUE(TempDir::read(target) == plain_) << c.shows;
}

// The resume check's digest from offset over the next 150001 bytes, taken
// through the table the way the engine takes it.
std::string digestThrough(const jhx_file_io_interface& io, const std::string& path, double offset) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(md, EVP_sha1(), nullptr), 1);
  const int fd = io.xvq_open_function(io.context, path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(io.xvq_set_file_pointer(io.context, fd, offset, nullptr), offset);
  // Given a digest context, the seek feeds the bytes it passes over into it; the seek before,
  // without one, just sets the starting position.
  EXPECT_EQ(io.xvq_set_file_pointer(io.context, fd, offset + 150001, md), offset + 150001);
  EXPECT_EQ(io.xvq_close(io.context, fd), 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(md, digest, &size), 1);
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Returns the raw 20 bytes, the same form digestThrough returns, so the two compare directly.
std::string sha1(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST_P(EncryptedFileIo, TheResumeDigestCoversTheCipherTextThePeerStores) {
  const ResumeCase& c = GetParam();
  const std::string cipher = opensslCtr(dir_, plain_);
  const auto file = dir_.write("plain", plain_);
  const std::string stored = sha1(cipher.substr(c.offset, 150001));
  // An upload reads the source encrypted; a download's work file holds the
  // plain bytes written so far: either way the peer holds the cipher text.
  for (int direction : {1, 0}) {
    auto adapter = buildAdapter(direction, aesAttributes());
    EXPECT_TRUE(digestThrough(adapter->table(), file.string(), static_cast<double>(c.offset)) ==
                stored)
        << c.shows << ", direction " << direction;
  }
  // Without encryption the file is what the peer stores.
  auto plain = buildAdapter(1, {});
  EXPECT_TRUE(digestThrough(plain->table(), file.string(), static_cast<double>(c.offset)) ==
              sha1(plain_.substr(c.offset, 150001)))
      << c.shows;
}

INSTANTIATE_TEST_SUITE_P(Offsets, EncryptedFileIo, testing::ValuesIn(kResumeCases));

TEST(EncryptedFileIoFiles, FilesOpenAtTheSameTimeKeepTheirOwnStream) {
  TempDir dir;
  const std::string plain = randomBytes(5000);
  const std::string cipher = opensslCtr(dir, plain);
  const auto first = dir.write("first", plain);
  const auto second = dir.write("second", plain);
  auto adapter = buildAdapter(1, aesAttributes());
  const jhx_file_io_interface& io = adapter->table();

  const int a = io.xvq_open_function(io.context, first.c_str(), O_RDONLY);
  const int b = io.xvq_open_function(io.context, second.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string fromA(3000, '\0'), fromB(1000, '\0');
  ASSERT_EQ(io.xvq_read(io.context, a, fromA.data(), 1000), 1000);
  ASSERT_EQ(io.xvq_read(io.context, b, fromB.data(), 1000), 1000);
  // This read goes on at byte 1000, which is byte 8 of block 62. It matches only if the first
  // file's position within the key stream was untouched by the read on the second.
  ASSERT_EQ(io.xvq_read(io.context, a, fromA.data() + 1000, 2000), 2000);
  EXPECT_TRUE(fromA == cipher.substr(0, 3000));
  EXPECT_TRUE(fromB == cipher.substr(0, 1000));
  EXPECT_EQ(io.xvq_close(io.context, a), 0);
  EXPECT_EQ(io.xvq_close(io.context, b), 0);

  // A file opened again starts its stream afresh, whatever the last one did.
  EXPECT_TRUE(readFrom(io, second.string(), 0, 4096) == cipher);
}

TEST(EncryptedFileIoFiles, WithoutEncryptionTheTablePassesFilesThrough) {
  TempDir dir;
  const std::string plain = randomBytes(70000);
  const auto source = dir.write("source", plain);
  auto adapter = buildAdapter(1, {});
  // One request of 100000 asks for more than the 68766 bytes left, so a short read must be
  // returned as it is.
  EXPECT_TRUE(readFrom(adapter->table(), source.string(), 1234, 100000) == plain.substr(1234));
  const auto target = dir / "copy";
  writeFrom(adapter->table(), target.string(), plain, 0, 70000);
  EXPECT_TRUE(TempDir::read(target) == plain);
  EXPECT_GE(adapter->bridge()->getReadTime(), 0);
}

// These are the static functions behind the table. Each reports a null context as -1, which a
// caller going through plain function pointers can handle.
TEST(EncryptedFileIoFiles, AMissingContextFailsTheCallInsteadOfThrowing) {
  char buffer[4];
  EXPECT_EQ(jhx_io_adapter::xvq_open_function(nullptr, "/dev/null", O_RDONLY), -1);
  EXPECT_EQ(jhx_io_adapter::xvq_read(nullptr, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(jhx_io_adapter::xvq_close(nullptr, 0), -1);
  EXPECT_EQ(jhx_io_adapter::xvq_set_file_pointer(nullptr, 0, 0, nullptr), -1);
}

struct BuildErrorCase {
  const char* shows;
  std::string type, key, iv;
  std::string messageStart;
};

// 62 digits decode well but give 31 bytes, hence the size message; 63 digits cannot be paired into
// bytes, hence the creation message. The "zz" key keeps its full length, so just its digits are at
// fault. The table must stay below kKey and kIv, since globals in one file are initialised in the
// order they are defined.
const BuildErrorCase kBuildErrors[] = {
    {"another crypto type", "aes-256-cbc", kKey, kIv, "invalid crypto type parameter"},
    {"a 31-byte key", "aes-256-ctr", kKey.substr(0, 62), kIv, "Invalid key size."},
    {"an odd number of key digits", "aes-256-ctr", kKey.substr(0, 63), kIv,
     "Error creating encryption key: "},
    {"a key that is no hex", "aes-256-ctr", "zz" + kKey.substr(2), kIv,
     "Error creating encryption key: "},
    {"a short IV", "aes-256-ctr", kKey, kIv.substr(0, 30), "Error creating encryption iv: "},
    {"an IV that is no hex", "aes-256-ctr", kKey, "g" + kIv.substr(1),
     "Error creating encryption iv: "},
};

class BuildErrors : public testing::TestWithParam<BuildErrorCase> {};

TEST_P(BuildErrors, AreThrownWhenTheTableIsBuilt) {
  const BuildErrorCase& c = GetParam();
  jhx_io_filter_attribute_list attributes = aesAttributes(c.key, c.iv);
  attributes[0].cryptoType = c.type;
  try {
    buildAdapter(1, attributes);
    FAIL() << c.shows;
  } catch (const std::exception& e) {
    // rfind with position 0 looks at the very start, so it gives 0 exactly when the message begins
    // with the expected text. More detail may follow that.
    EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << c.shows << ": " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildErrors, testing::ValuesIn(kBuildErrors));

TEST(FileCryptConfig, ReadsKeyAndIvAndRefusesOtherShapes) {
  // The raw string pieces join into one JSON object with key, iv and an extra member, which the
  // parser must ignore.
  const auto config = Brevanto::Dvt::FileCryptConfig::parse(R"({"key":")" + kKey + R"(","iv":")" +
                                                            kIv + R"(","extra":1})");
  EXPECT_EQ(config.key, kKey);
  EXPECT_EQ(config.iv, kIv);
  // The shapes are an object without members, an array, a key that is a number, a missing iv, text
  // that is not JSON, and no text. All must give the same message, so callers see one error for a
  // malformed setting.
  for (const char* text :
       {"{}", "[]", R"({"key":5,"iv":"00"})", R"({"key":"00"})", "not json", ""}) {
    try {
      Brevanto::Dvt::FileCryptConfig::parse(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "file encryption config format is wrong") << text;
    }
  }
}

}  // namespace
}  // namespace brevanto
