/*
 * Checks that an update's name and digest were signed with a given key, and supplies the hashing,
 * file reading and hex conversion around that check. A digest comes from Sha256Stream, directly or
 * through digestOfFile; verify turns it into hex, rebuilds the signed statement and checks the
 * signature over that text. The stream keeps its OpenSSL context behind a void pointer, so the
 * header needs no OpenSSL types.
 */
#include "framework/process_control/update_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "framework/process_control/update_key/release_public_key.h"

namespace update_signature {

const std::string& builtInPublicKey() {
  static const std::string key = kReleasePublicKeyPem;
  return key;
}

// Signer and verifier must build the same bytes: changing the layout, even a newline, makes
// existing signatures fail.
std::string statement(const std::string& fileName, const std::string& digestHex) {
  return "Brevanto update\n" + fileName + "\n" + digestHex + "\n";
}

std::string toHex(const Sha256& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    // High half first: byte 0xa7 becomes "a7". The digits are lower case because the signed
    // statement is.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

bool isDigestText(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool verify(const std::string& publicKeyPem, const std::string& fileName, const Sha256& digest,
            const std::string& signature) {
  if (signature.size() != 64) return false;
  // The BIO reads the caller's string in place, without a copy. The smart pointers free whatever
  // was created on each early return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing and takes none.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  const std::string text = statement(fileName, toHex(digest));
  // OpenSSL may return 0 or a negative value on failure, so only an exact 1 counts as valid.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

// Finalising closes the context and nothing initialises it again, so a stream yields one digest
// and takes no update afterwards.
Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size);
  return digest;
}

bool digestOfFile(int fd, Sha256& digest) {
  Sha256Stream stream;
  // A fixed 64 KiB buffer keeps memory use the same for a file of any size.
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    stream.update(buffer.data(), static_cast<std::size_t>(got));
  }
  // Assigned only at the end of the file, so a failed read leaves the caller's digest unchanged.
  digest = stream.finish();
  return true;
}

bool readSmallFile(int folder, const std::string& name, std::size_t limit, std::string& out) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  // The type is checked on the open descriptor, so it describes the very file that is read, even
  // if the name is replaced meanwhile.
  bool fits = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  std::size_t have = 0;
  if (fits) {
    // The one extra byte reveals a file that is too long: with a limit of 64, reading 64 bytes
    // fits and a 65th does not.
    out.assign(limit + 1, '\0');
    while (have < out.size()) {
      const ssize_t got = ::read(fd, &out[have], out.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    fits = have <= limit;
  }
  ::close(fd);
  return fits;
}

bool parseDigest(const std::string& text, Sha256& digest) {
  if (!isDigestText(text)) return false;
  // Relies on the check above: a character that is neither a digit nor a lower-case letter is
  // taken as upper case. "a7" becomes 10 * 16 + 7 = 167.
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return true;
}

}  // namespace update_signature
