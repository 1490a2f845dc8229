/*
 * Drives an OpenSSL cipher context from a stored key and IV. Construction, init(), reset() and
 * seek() all end in restart(), which clears the context, checks the sizes, loads the cipher and
 * uses up keystream to the starting byte. iv_ and skip_ together say where the stream starts and
 * position_ how far update() has gone since; seek() folds all three into a new start.
 */
#include "foundation/crypto/basic_openssl_evp.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

namespace brevanto::crypto {

namespace {

std::length_error sizeError(const char* what, std::size_t bytes) {
  return std::length_error(std::string("Invalid ") + what + " size.  The size should be " +
                           std::to_string(bytes) + " Bytes (" + std::to_string(bytes * 8) +
                           " bits).");
}

}  // namespace

template <typename Key, typename IV, typename Traits>
basic_openssl_evp<Key, IV, Traits>::basic_openssl_evp(const Key& key, const IV& iv)
    : key_(key), iv_(iv) {
  cipher_ = EVP_get_cipherbyname(Traits::name);
  restart();
}

template <typename Key, typename IV, typename Traits>
basic_openssl_evp<Key, IV, Traits>::~basic_openssl_evp() {
  // Wipes the expanded key before the base frees the context.
  EVP_CIPHER_CTX_reset(context_);
}

template <typename Key, typename IV, typename Traits>
int basic_openssl_evp<Key, IV, Traits>::update(unsigned char* out, const unsigned char* in,
                                               int length) {
  int written = 0;
  if (EVP_CipherUpdate(context_, out, &written, in, length) != 1) {
    throw_openssl_error("Failed to update cipher");
  }
  position_ += static_cast<std::uint64_t>(length);
  return written;
}

template <typename Key, typename IV, typename Traits>
int basic_openssl_evp<Key, IV, Traits>::finalize(unsigned char* out) {
  // In CBC up to one 16-byte block comes out here, the padded last one; counter mode holds nothing
  // back.
  int written = 0;
  if (EVP_CipherFinal_ex(context_, out, &written) != 1) {
    throw_openssl_error("Failed to finalize cipher");
  }
  return written;
}

template <typename Key, typename IV, typename Traits>
void basic_openssl_evp<Key, IV, Traits>::init(const byte_string& key, const byte_string& iv) {
  // Both lengths are checked on locals, so a wrong one throws while key_, iv_ and the running
  // context are unchanged.
  Key newKey(key);
  validate_length(key.data(), key.data() + key.size(), Key::size, Key::size);
  IV newIv(iv);
  key_ = newKey;
  iv_ = newIv;
  skip_ = 0;
  restart();
}

template <typename Key, typename IV, typename Traits>
void basic_openssl_evp<Key, IV, Traits>::reset() {
  restart();
}

template <typename Key, typename IV, typename Traits>
std::uint64_t basic_openssl_evp<Key, IV, Traits>::seek(std::uint64_t offset) {
  if constexpr (!Traits::counter_mode) {
    throw std::logic_error("Only a counter-mode stream can be positioned");
  } else {
    // Block and byte of the new position, counted from the block of iv_;
    // split so that no sum can overflow.
    const std::uint64_t here = skip_ + position_;
    // The offset counts forward from the current position. With skip_ 5, position_ 30 and offset
    // 30, here is 35 and inBlock is 3 + 14 = 17; the IV moves on by 2 + 1 + 1 = 4 blocks and skip_
    // becomes 1, which is byte 65 = 35 + 30.
    const std::uint64_t inBlock = here % 16 + offset % 16;
    iv_.increment(here / 16 + offset / 16 + inBlock / 16);
    skip_ = static_cast<unsigned>(inBlock % 16);
    restart();
    return offset;
  }
}

template <typename Key, typename IV, typename Traits>
void basic_openssl_evp<Key, IV, Traits>::validate() const {
  try {
    key_.validate_key_size();
  } catch (const std::length_error&) {
    throw sizeError("key", Key::size);
  }
  try {
    iv_.validate_iv_size();
  } catch (const std::length_error&) {
    throw sizeError("iv", IV::size);
  }
}

template <typename Key, typename IV, typename Traits>
void basic_openssl_evp<Key, IV, Traits>::init_cipher() {
  // OpenSSL may write to the IV it is given.
  byte_string iv = iv_.get();
  byte_string key = key_.get();
  const int done =
      EVP_CipherInit_ex(context_, cipher_, nullptr, key.data(), iv.data(), Traits::direction);
  // Wiped before the result is looked at, so the key copy is gone on the throwing path too.
  OPENSSL_cleanse(key.data(), key.size());
  if (done != 1) throw_openssl_error("Failed to initialize cipher");
}

template <typename Key, typename IV, typename Traits>
void basic_openssl_evp<Key, IV, Traits>::restart() {
  EVP_CIPHER_CTX_reset(context_);
  position_ = 0;
  validate();
  init_cipher();
  // skip_ is a remainder of 16, so scratch is large enough. Transforming zeros leaves bare
  // keystream in it, hence the wipe. The call goes round update(), so position_ stays 0.
  if (skip_ > 0) {
    // Steps into the block: the keystream bytes before the start are used up.
    unsigned char scratch[16] = {};
    int written = 0;
    if (EVP_CipherUpdate(context_, scratch, &written, scratch, static_cast<int>(skip_)) != 1) {
      throw_openssl_error("Failed to update cipher");
    }
    OPENSSL_cleanse(scratch, sizeof scratch);
  }
}

// The member bodies are in this source file, so other sources can link only against the
// combinations instantiated here.
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<0>>;
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<1>>;
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<0>>;
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<1>>;

}  // namespace brevanto::crypto
