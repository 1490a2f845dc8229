#pragma once
// The credentials of BrevantoClient's local link: one RSA key and one
// self-signed certificate per install, made at the first start and again
// whenever the stored pair is missing, cannot be read, has expired or does
// not hold together. Both ends of the link present this pair and accept only
// it, so one pair authenticates every program of the product.
//
// The two files ("key.pem", "cert.pem" in the data folder's "openssl"
// folder, mode 0700) are written in WSCryptography's format under the
// configured local credential key, each with its own random nonce, mode 0600
// and replaced atomically. They are validated through the same reader the
// connectors use, so a pair that passes here also loads there.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"

class WSCertGenerator {
 public:
  // The certificate's lifetime from its making.
  static constexpr long kLifetimeSeconds = 31536000;

  // `credentialKey`: IJsonConfig::getLocalCredentialKey.
  WSCertGenerator(std::shared_ptr<AppEnvironment> environment,
                  std::vector<unsigned char> credentialKey);
  virtual ~WSCertGenerator();
  WSCertGenerator(const WSCertGenerator&) = delete;
  WSCertGenerator& operator=(const WSCertGenerator&) = delete;

  // Both files exist, decrypt, parse, the certificate is current and
  // verifies, the key passes the RSA check and belongs to the certificate.
  bool isValid();
  // Makes a new pair and writes both files; failures are logged only.
  void generate();

 private:
  bool filesExist();
  bool validateCert();
  bool checkExpiry(X509* certificate);
  bool checkContent(X509* certificate);
  bool validateKey();
  void createKey();
  void writeKey();
  void createCert();
  void writeCert();
  // The decrypted file, empty when it cannot be read or decrypted.
  std::string readFile(const char* name);
  // Encrypts and replaces the file; false (logged) when that failed.
  bool writeFile(const fileops::FilePath& path, const std::string& plain);

  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  std::shared_ptr<AppEnvironment> environment_;
  std::vector<unsigned char> credentialKey_;
  std::shared_ptr<logger::logger> logger_;
};
