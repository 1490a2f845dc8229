/*
 * Seals short texts with AES-256-GCM under a 32-byte key kept in a file, and opens them again.
 * seal() and open() obtain the key from key(), which reads the file on first use, creates it when
 * absent and then serves the copy in key_. refusal() and hasKey() use readPresentKey() instead,
 * which creates nothing. These four take mutex_ before they reach key_; the helpers do not lock,
 * so a new caller must hold it. A key file that exists but is unacceptable raises KeyUnusable and
 * is never replaced.
 */
#include "foundation/config/token_sealer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/crypto/base64.h"

using brevanto::crypto::byte_string;

namespace {

// The sealed bytes are IV, ciphertext and tag in that order. GCM ciphertext is as long as the
// text, so a 5-byte token takes 12 + 5 + 16 = 33 bytes before base64. Changing a size makes stored
// tokens unreadable.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

TokenSealer::KeyUnusable failure(const std::filesystem::path& file, const std::string& what) {
  return TokenSealer::KeyUnusable("token key " + file.string() + ": " + what);
}

// Why an open key file is not one to take; empty when it is.
std::string refusalOf(int fd) {
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the same one readKey()
  // then reads, even if the name is moved to another file meanwhile.
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file, refused";
  if (st.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
           std::to_string(::geteuid()) + "), refused";
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + " lets other users in, refused (it must be 0600)";
  }
  return {};
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // write() may take only part of the data or be interrupted by a signal; the loop goes on from
    // the first byte not yet written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TokenSealer::TokenSealer(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

bool TokenSealer::isSealed(const std::string& stored) {
  return stored.compare(0, sizeof kMark - 1, kMark) == 0;
}

std::optional<byte_string> TokenSealer::readKey() const {
  // Non-blocking: a FIFO in its place opens at once and is refused.
  int fd = ::open(keyFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Absence is the one failure that is not an exception: key() answers it by making a key,
    // readPresentKey() by leaving key_ empty.
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw failure(keyFile_, "a symbolic link, refused");
    throw failure(keyFile_, std::strerror(errno));
  }
  const std::string refused = refusalOf(fd);
  if (!refused.empty()) {
    ::close(fd);
    throw failure(keyFile_, refused);
  }
  // One byte more than a key, so that a longer file shows itself: 32 bytes read is accepted, 33 or
  // fewer than 32 is refused.
  byte_string key(kKeySize + 1);
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeySize)) {
    OPENSSL_cleanse(key.data(), key.size());
    throw failure(keyFile_, "not a key of 32 bytes");
  }
  key.resize(kKeySize);
  return key;
}

const byte_string& TokenSealer::key() {
  if (!key_.empty()) return key_;
  if (auto found = readKey()) return key_ = std::move(*found);
  // A new key, private from its first byte, put in place whole: link() does
  // not replace a key another process made meanwhile; that one is taken.
  byte_string fresh(kKeySize);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    throw failure(keyFile_, "no random bytes");
  std::filesystem::path temporary = keyFile_;
  temporary += ".new-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw failure(keyFile_, std::string("cannot make it: ") + std::strerror(errno));
  bool written =
      ::fchmod(fd, 0600) == 0 && writeAll(fd, fresh.data(), fresh.size()) && ::fsync(fd) == 0;
  // close() stands first so that it runs even after a failed write.
  written = ::close(fd) == 0 && written;
  int linked = written ? ::link(temporary.c_str(), keyFile_.c_str()) : -1;
  // Saved before unlink() can overwrite it; EEXIST decides below whether another process's key is
  // taken.
  int error = errno;
  ::unlink(temporary.c_str());
  if (!written || (linked != 0 && error != EEXIST))
    throw failure(keyFile_, std::string("cannot make it: ") + std::strerror(error));
  if (linked != 0) {
    OPENSSL_cleanse(fresh.data(), fresh.size());
    auto theirs = readKey();
    if (!theirs) throw failure(keyFile_, "vanished while it was made");
    return key_ = std::move(*theirs);
  }
  // key_ is set only once the file is in place, so no token is sealed under a key that was not
  // stored.
  return key_ = std::move(fresh);
}

std::string TokenSealer::readPresentKey() {
  if (!key_.empty()) return {};
  try {
    if (auto found = readKey()) key_ = std::move(*found);
  } catch (const KeyUnusable& e) {
    return e.what();
  }
  return {};
}

std::string TokenSealer::refusal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return readPresentKey();
}

bool TokenSealer::hasKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A missing file gives an empty refusal as well, hence the second test.
  return readPresentKey().empty() && !key_.empty();
}

std::string TokenSealer::seal(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX / 2) throw std::length_error("token too long");
  std::lock_guard<std::mutex> lock(mutex_);
  const byte_string& k = key();
  byte_string out(kIvSize + text.size() + kTagSize);
  // A fresh IV for each call is essential, as GCM loses its protection when one repeats under the
  // same key. It also makes equal tokens seal to different texts.
  if (RAND_bytes(out.data(), static_cast<int>(kIvSize)) != 1)
    throw std::runtime_error("no random bytes for a token's IV");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, last = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &n,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvSize + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kIvSize + text.size()) != 1)
    throw std::runtime_error("cannot seal a token");
  return std::string(kMark) + SSLhelper::base64().encodeBytes(out.data(), out.size());
}

std::string TokenSealer::open(const std::string& stored) {
  if (stored.empty()) return {};
  if (!isSealed(stored)) throw std::runtime_error("not a sealed token");
  byte_string in;
  SSLhelper::base64().decodeBytes(stored.substr(sizeof kMark - 1), in);
  // 28 bytes or fewer leave no ciphertext, which seal() never produces because it returns empty
  // text unsealed. The check also keeps the subtraction below from wrapping around.
  if (in.size() <= kIvSize + kTagSize || in.size() > INT_MAX / 2)
    throw std::runtime_error("a sealed token of the wrong size");
  std::lock_guard<std::mutex> lock(mutex_);
  const byte_string& k = key();
  const std::size_t size = in.size() - kIvSize - kTagSize;
  byte_string plain(size + kTagSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, last = 0;
  bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), in.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, in.data() + kIvSize, static_cast<int>(size)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          in.data() + kIvSize + size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
  std::string text;
  if (opened) text.assign(plain.begin(), plain.begin() + static_cast<long>(size));
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!opened) throw std::runtime_error("a sealed token that does not open under this key");
  return text;
}
