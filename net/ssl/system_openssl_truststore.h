#pragma once
// SSLhelper::system_openssl_truststore: the process's trust store on Linux:
// the system CA bundle plus the certificate files the configuration adds.
// The process has one, bv::singleton<SSLhelper::system_openssl_truststore>;
// the bundle is read the first time a TLS connection needs it.

#include <string>

#include "net/ssl/openssl_truststore.h"

namespace SSLhelper {

class system_openssl_truststore : public openssl_truststore {
 public:
  static constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

  explicit system_openssl_truststore(std::string bundle = system_bundle);

  // Adds every certificate of a PEM file; false (logged) when it cannot be
  // read or holds none.
  bool add_certificate_file(const std::string& path);

 protected:
  bool load_certificates() override;

 private:
  // Certificates added, or -1 when the file cannot be opened.
  int read_file(const std::string& path);

  const std::string bundle_;
};

}  // namespace SSLhelper
