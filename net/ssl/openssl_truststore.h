#pragma once
// SSLhelper::openssl_truststore: the certificates a TLS client trusts, loaded
// once from where the concrete store finds them and added to every new TLS
// context. Certificates added later (from the configuration) join them.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"

namespace SSLhelper {

class openssl_truststore {
 public:
  virtual ~openssl_truststore();
  openssl_truststore(const openssl_truststore&) = delete;
  openssl_truststore& operator=(const openssl_truststore&) = delete;

  // Adds every certificate to the context's certificate store, loading them
  // first when that has not yet succeeded. `ca_file` is the caller's bundle
  // path; the store knows its own sources and does not use it.
  virtual void add_to_store(SSL_CTX* context, const std::string& ca_file);

  // Keeps the first certificate of a PEM text; false when it holds none.
  bool add_pem(const std::string& pem);

  std::size_t size() const;

 protected:
  explicit openssl_truststore(const std::string& logger_name);

  // Reads the store's own sources through add_pem (or append); true when
  // they could be read, so they are not read again.
  virtual bool load_certificates() = 0;
  // Takes over one certificate reference.
  void append(X509* certificate);

  std::shared_ptr<logger::logger> logger_;

 private:
  // Recursive: load_certificates adds under the lock add_to_store holds.
  mutable std::recursive_mutex mutex_;
  std::vector<X509*> certificates_;
  bool loaded_ = false;
};

}  // namespace SSLhelper
