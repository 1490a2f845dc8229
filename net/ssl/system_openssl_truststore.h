#pragma once
// SSLhelper::system_openssl_truststore: the process's trust store on Linux:
// the system CA bundle plus the PEM files the configuration names
// ("trusted-certificates" of the IJsonConfig in the module registry). The
// process has one, bv::singleton<SSLhelper::system_openssl_truststore>; both
// are read the first time a TLS connection needs them, each configured file
// once (a changed setting takes effect at the next start).

#include <set>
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
  void add_configured_certificates();

  const std::string bundle_;
  // Configured files already read (or refused); under the store's lock.
  std::set<std::string> configured_;
};

}  // namespace SSLhelper
