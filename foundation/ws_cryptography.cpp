/*
 * Encrypts and decrypts strings with AES-256-GCM, using one layout for both directions: nonce,
 * ciphertext, tag. encrypt() builds that layout in a single buffer and decrypt() splits it again,
 * each taking a cipher context from gcmContext() and a short-lived copy of the key. A failed
 * cipher step gives an empty string from encrypt() and nullopt from decrypt().
 */
#include "foundation/crypto/ws_cryptography.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "foundation/fileops/file_reader.h"
#include "foundation/crypto/openssl_instance.h"
#include "foundation/qsk/qsk_singleton.h"

namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytesOf(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// A context set up for AES-256-GCM with a 12-byte nonce, or none.
Context gcmContext(bool encrypt, const brevanto::crypto::byte_string& key,
                   const unsigned char* nonce) {
  // The key goes to OpenSSL as a bare pointer, so it must hold 32 bytes.
  Context context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is selected first without key or nonce, because the nonce length can be set only on
  // a context that has a cipher, and must be set before the nonce is read.
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(WSCryptography::kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce, encrypt) != 1) {
    return Context(nullptr, EVP_CIPHER_CTX_free);
  }
  return context;
}

}  // namespace

WSCryptography::WSCryptography(const brevanto::crypto::byte_string& key)
    : logger_(logger::getLogger("WSCryptography")) {
  key_.set(key);
  bv::singleton<SSLhelper::openssl_instance>::instance();
}

std::optional<std::string> WSCryptography::decrypt(const std::string& data) const {
  // The first test also keeps the unsigned subtraction in the second from wrapping; the second
  // keeps the length within the int that OpenSSL takes.
  if (data.size() < kNonceSize + kTagSize || data.size() - kNonceSize - kTagSize > INT_MAX) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Invalid encrypted data: ", data.size(),
                     " bytes cannot hold a nonce and a tag");
    }
    return std::nullopt;
  }
  const unsigned char* nonce = bytesOf(data);
  const unsigned char* cipher = nonce + kNonceSize;
  const int length = static_cast<int>(data.size() - kNonceSize - kTagSize);
  const unsigned char* tag = cipher + length;

  brevanto::crypto::byte_string key = key_.get();
  Context context = gcmContext(false, key, nonce);
  // The context has its own key state by now, so the copy is cleared before the early return can
  // skip it.
  OPENSSL_cleanse(key.data(), key.size());
  if (!context) return std::nullopt;
  std::string plain(static_cast<std::size_t>(length), '\0');
  int written = 0;
  int finished = 0;
  // GCM releases plaintext before the tag is checked, so the failure paths from here on wipe the
  // buffer.
  if (EVP_DecryptUpdate(context.get(), bytesOf(plain), &written, cipher, length) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  // The expected tag must be in place before the final call, which does the comparison. The cast
  // is needed only because the control call takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Unable to set encryption tag");
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(context.get(), bytesOf(plain) + written, &finished) != 1) {
    // What was decrypted is not to be trusted, nor left in memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Invalid encrypted data");
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + finished));
  return plain;
}

std::optional<std::string> WSCryptography::decryptFile(const fileops::FilePath& path) const {
  std::string data;
  if (!FileReader(path).readAll(data, false)) {
    if (logger_->isEnabled(logger::WARN)) logger_->warn("Unable to open file for read");
    return std::nullopt;
  }
  return decrypt(data);
}

// An empty result means failure: even empty input yields a nonce and a tag.
std::string WSCryptography::encrypt(const std::string& data) const {
  if (data.size() > INT_MAX - kNonceSize - kTagSize) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Data encryption failed: too long");
    return {};
  }
  std::string sealed(kNonceSize + data.size() + kTagSize, '\0');
  unsigned char* nonce = bytesOf(sealed);
  // Each call draws a fresh nonce, since repeating one under the same key breaks GCM. It is
  // written straight to the front of the output, where decrypt() looks for it.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Unable to generate a nonce");
    return {};
  }
  brevanto::crypto::byte_string key = key_.get();
  Context context = gcmContext(true, key, nonce);
  OPENSSL_cleanse(key.data(), key.size());
  if (!context) return {};
  unsigned char* cipher = nonce + kNonceSize;
  int written = 0;
  int finished = 0;
  // GCM ciphertext is as long as its plaintext, so the buffer sized above fits exactly.
  if (EVP_EncryptUpdate(context.get(), cipher, &written, bytesOf(data),
                        static_cast<int>(data.size())) != 1) {
    return {};
  }
  if (EVP_EncryptFinal_ex(context.get(), cipher + written, &finished) != 1) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Data encryption failed");
    return {};
  }
  // The tag goes right behind the ciphertext: for 5 bytes of data, the ciphertext fills offsets 12
  // to 16 and the tag starts at 17.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + written + finished) != 1) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Unable to get encryption tag");
    return {};
  }
  return sealed;
}
