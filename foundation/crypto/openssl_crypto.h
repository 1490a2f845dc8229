#pragma once
// The common base of the OpenSSL cipher wrappers: it makes sure OpenSSL is
// started for the process and owns the EVP cipher context; the derived
// wrapper picks the cipher and drives the context.

#include <openssl/evp.h>

#include <string>

namespace brevanto::crypto {

class openssl_crypto {
 public:
  openssl_crypto(const openssl_crypto&) = delete;
  openssl_crypto& operator=(const openssl_crypto&) = delete;

  // Transforms `length` bytes at `in` into `out`; the number of bytes written.
  virtual int update(unsigned char* out, const unsigned char* in, int length) = 0;
  // Ends the stream; the number of bytes written to `out` (at most 16).
  virtual int finalize(unsigned char* out) = 0;
  virtual ~openssl_crypto();

 protected:
  // Throws std::runtime_error "Failed to allocate cipher context" when
  // OpenSSL has no memory for one.
  openssl_crypto();

  // std::runtime_error with message + ":" + OpenSSL's text of its oldest
  // pending error; the rest of the thread's error queue is dropped, so it
  // cannot be blamed on a later call.
  [[noreturn]] static void throw_openssl_error(const std::string& message);

  const EVP_CIPHER* cipher_ = nullptr;  // OpenSSL's, not owned
  EVP_CIPHER_CTX* const context_;
};

}  // namespace brevanto::crypto
