#pragma once
// A certificate authority made at run time for tests: a root, an intermediate
// below it, and whatever certificates a test asks for (DNS and IP names,
// wildcards, validity in the past, self-signed, extra CAs). Everything is
// written as PEM into a folder the test owns, so servers and clients load
// files as they would outside tests, and is also kept in memory.
//
//   TempDir dir;
//   TestCa ca(dir.path());
//   TestCredential server = ca.leaf("server", {"node7.lab.test", "localhost"});
//   SSL_CTX_use_certificate_chain_file(server_ctx, server.chain_file.c_str());
//   SSL_CTX_use_PrivateKey_file(server_ctx, server.key_file.c_str(), SSL_FILETYPE_PEM);
//   SSL_CTX_load_verify_locations(client_ctx, ca.root().cert_file.c_str(), nullptr);

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::test {

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

enum class KeyKind { rsa2048, ec_p256 };

struct TestCredential {
  std::string name;
  X509Ptr cert;
  KeyPtr key;
  // The issuing CAs from the direct issuer up to, not including, the root.
  std::vector<X509Ptr> issuers;
  std::filesystem::path cert_file;   // <name>.pem: the certificate alone
  std::filesystem::path key_file;    // <name>.key: the private key, unencrypted, mode 0600
  std::filesystem::path chain_file;  // <name>-chain.pem: the certificate, then its issuers
  std::string cert_pem;
  std::string key_pem;
  std::string chain_pem;
};

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1")
  // Signing CA; nullptr: the intermediate. Ignored when self_signed.
  const TestCredential* issuer = nullptr;
  bool self_signed = false;
  bool ca = false;           // basicConstraints CA:TRUE and certificate signing
  int valid_from_days = -1;  // notBefore, days from now
  int valid_to_days = 365;   // notAfter, days from now
  // notAfter in seconds from now, for expiry to the hour; overrides valid_to_days.
  std::optional<long> valid_to_seconds;
  KeyKind key = KeyKind::rsa2048;
};

class TestCa {
 public:
  // Makes the root ("root") and the intermediate ("intermediate") in folder,
  // creating the folder when needed. `keys` is the key kind of the two CAs and
  // of the certificates the shapes below make (EC keys are made at once,
  // RSA keys take a while under the sanitizers).
  explicit TestCa(const std::filesystem::path& folder, KeyKind keys = KeyKind::rsa2048);
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const TestCredential& root() const { return root_; }
  const TestCredential& intermediate() const { return intermediate_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Any certificate; files are named after name. Throws std::runtime_error
  // when OpenSSL refuses.
  TestCredential issue(const std::string& name, const CertSpec& cert_spec) const;

  // Common shapes, signed by the intermediate unless said otherwise; the
  // common name is the first DNS name.
  TestCredential leaf(const std::string& name, const std::vector<std::string>& dns_names) const;
  // A leaf for "*.<domain>".
  TestCredential wildcard_leaf(const std::string& name, const std::string& domain) const;
  // Signed with its own key; subject and issuer are equal.
  TestCredential self_signed(const std::string& name,
                             const std::vector<std::string>& dns_names) const;
  // Valid from 30 days ago until yesterday.
  TestCredential expired(const std::string& name, const std::vector<std::string>& dns_names) const;

 private:
  std::filesystem::path folder_;
  KeyKind keys_;
  TestCredential root_;
  TestCredential intermediate_;
};

}  // namespace brevanto::test
