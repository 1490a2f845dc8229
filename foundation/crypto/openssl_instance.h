#pragma once
// SSLhelper::openssl_instance: the process-wide OpenSSL start-up, taken through
// bv::singleton<SSLhelper::openssl_instance> before the HTTP client or the
// cipher wrappers first use OpenSSL.

namespace SSLhelper {

class openssl_instance {
 public:
  // Throws std::runtime_error "Failed to initialize openssl random" when the
  // random generator cannot be seeded.
  openssl_instance();
};

}  // namespace SSLhelper
