/*
 * Builds a small certificate authority with OpenSSL and writes what it issues as PEM files into
 * one folder. The constructor makes a root and an intermediate signed by it; later certificates
 * are signed by the intermediate unless their CertSpec says otherwise. The public makers fill a
 * CertSpec and hand it to issue, which does the signing, chain building and writing. A failed step
 * throws, so a returned credential has its files written. File names come from the given name, so
 * issuing under the same name again overwrites the earlier files.
 */
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace brevanto::test {
namespace {

const char kOrganisation[] = "Brevanto Test";

// This throws, so a caller must first release the raw OpenSSL objects it holds; the helpers below
// do so before calling it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test CA: " + what);
}

// The returned pointer owns the key and frees it with EVP_PKEY_free. Any kind but rsa2048 gives a
// P-256 key.
KeyPtr make_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) fail("cannot generate a key");
  return KeyPtr(key, EVP_PKEY_free);
}

void set_serial(X509* cert) {
  BIGNUM* serial = BN_new();
  // A random serial keeps certificates of one issuer apart without a counter. At most 63 bits make
  // a positive number of up to 8 bytes. It is written into the certificate's own serial field, so
  // only the BIGNUM is freed here.
  if (serial == nullptr || !BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) == nullptr) {
    BN_free(serial);
    fail("cannot set a serial number");
  }
  BN_free(serial);
}

void set_subject(X509* cert, const std::string& common_name) {
  // This points into the certificate, so the entries added below change it directly. An empty
  // common name leaves the organisation alone in the subject; OpenSSL refuses one longer than 64
  // characters, which ends in fail.
  X509_NAME* name = X509_get_subject_name(cert);
  const auto* org = reinterpret_cast<const unsigned char*>(kOrganisation);
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) ||
      (!common_name.empty() &&
       !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0))) {
    fail("cannot set the subject of " + common_name);
  }
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that values such as "hash" and "keyid:always" are
  // computed from: the key of `cert` for the first, the key identifier of `issuer` for the second.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || !X509_add_ext(cert, ext, -1)) {
    X509_EXTENSION_free(ext);
    fail("cannot add extension " + value);
  }
  // X509_add_ext stores a copy, so the extension is freed on success too.
  X509_EXTENSION_free(ext);
}

std::string alt_names(const CertSpec& cert_spec) {
  // Builds OpenSSL's list syntax: the names "a" and "b" give "DNS:a,DNS:b". A comma inside a name
  // would start a new entry. With no names the text is empty and issue adds no extension.
  std::string text;
  for (const auto& dns : cert_spec.dns_names) text += (text.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : cert_spec.ip_addresses) text += (text.empty() ? "" : ",") + ("IP:" + ip);
  return text;
}

std::string to_pem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr || !PEM_write_bio_X509(out, cert)) {
    BIO_free(out);
    fail("cannot write a certificate");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  // The data belongs to the BIO and has no closing NUL, so it is copied by length before the BIO
  // is freed.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  return pem;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr ||
      !PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    BIO_free(out);
    fail("cannot write a key");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  return pem;
}

void write_file(const std::filesystem::path& file, const std::string& content, mode_t mode) {
  // The mode applies when the file is created, less the umask; a file that already exists is
  // emptied but keeps its mode.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create " + file.string());
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      fail("cannot write " + file.string());
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& folder, KeyKind keys) : folder_(folder), keys_(keys) {
  std::filesystem::create_directories(folder_);
  CertSpec root;
  root.key = keys_;
  root.common_name = "Brevanto Test Root CA";
  // Needed here: intermediate_ is still empty, and without this flag issue would fall back to it
  // as the signer.
  root.self_signed = true;
  root.ca = true;
  root.valid_to_days = 3650;
  root_ = issue("root", root);

  CertSpec intermediate;
  intermediate.common_name = "Brevanto Test Intermediate CA";
  // root_ must be complete by now, since issue takes its name, key and key identifier from it.
  intermediate.issuer = &root_;
  intermediate.ca = true;
  intermediate.valid_to_days = 3650;
  intermediate.key = keys_;
  intermediate_ = issue("intermediate", intermediate);
}

TestCredential TestCa::issue(const std::string& name, const CertSpec& cert_spec) const {
  // self_signed wins over a named issuer, which wins over the intermediate. A null issuer means
  // below that the certificate signs itself with its own key.
  const TestCredential* issuer =
      cert_spec.self_signed ? nullptr : (cert_spec.issuer != nullptr ? cert_spec.issuer : &intermediate_);

  TestCredential made;
  made.name = name;
  made.key = make_key(cert_spec.key);
  made.cert = X509Ptr(X509_new(), X509_free);
  X509* cert = made.cert.get();
  // Versions count from 0, so 2 means X.509 version 3, the one that allows extensions.
  if (cert == nullptr || !X509_set_version(cert, 2)) fail("cannot make " + name);
  set_serial(cert);
  set_subject(cert, cert_spec.common_name);
  X509* signer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : made.key.get();
  // Both ends of the validity count from the moment of issue: -30 days is 2592000 seconds ago.
  // valid_to_seconds, when set, replaces valid_to_days and allows a lifetime of seconds.
  if (!X509_set_issuer_name(cert, X509_get_subject_name(signer_cert)) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert), 86400L * cert_spec.valid_from_days) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert),
                       cert_spec.valid_to_seconds.value_or(86400L * cert_spec.valid_to_days)) ||
      !X509_set_pubkey(cert, made.key.get())) {
    fail("cannot fill " + name);
  }

  if (cert_spec.ca) {
    add_extension(cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert, signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // The order matters: the public key is already set, as the hash is taken from it, and the
  // subject identifier comes before the authority one, which a self-signed certificate reads from
  // itself. All extensions must be in place before X509_sign, as the signature covers them.
  add_extension(cert, signer_cert, NID_subject_key_identifier, "hash");
  add_extension(cert, signer_cert, NID_authority_key_identifier, "keyid:always");
  std::string alt = alt_names(cert_spec);
  if (!alt.empty()) add_extension(cert, signer_cert, NID_subject_alt_name, alt);
  if (!X509_sign(cert, signer_key, EVP_sha256())) fail("cannot sign " + name);

  // The root is the trust anchor and stays out of chains.
  if (issuer != nullptr && issuer->cert != root_.cert) {
    // A leaf of the intermediate gets just the intermediate, whose own list is empty because the
    // root issued it. A certificate signed by a further CA below the intermediate gets that CA and
    // then the intermediate.
    made.issuers.push_back(issuer->cert);
    made.issuers.insert(made.issuers.end(), issuer->issuers.begin(), issuer->issuers.end());
  }

  made.cert_pem = to_pem(cert);
  made.key_pem = key_to_pem(made.key.get());
  made.chain_pem = made.cert_pem;
  // The certificate itself comes first and each issuer after the one it signed, the order a TLS
  // server presents them in.
  for (const auto& ca : made.issuers) made.chain_pem += to_pem(ca.get());
  made.cert_file = folder_ / (name + ".pem");
  made.key_file = folder_ / (name + ".key");
  made.chain_file = folder_ / (name + "-chain.pem");
  write_file(made.cert_file, made.cert_pem, 0644);
  write_file(made.key_file, made.key_pem, 0600);
  write_file(made.chain_file, made.chain_pem, 0644);
  return made;
}

TestCredential TestCa::leaf(const std::string& name,
                            const std::vector<std::string>& dns_names) const {
  CertSpec cert_spec;
  // The first DNS name doubles as the common name. Without DNS names the file name takes its place
  // and the certificate carries no alternative names.
  cert_spec.common_name = dns_names.empty() ? name : dns_names.front();
  cert_spec.dns_names = dns_names;
  cert_spec.key = keys_;
  return issue(name, cert_spec);
}

TestCredential TestCa::wildcard_leaf(const std::string& name, const std::string& domain) const {
  // The wildcard stands for exactly one label: "*.dovrane.example" matches
  // "portals.dovrane.example", but neither "dovrane.example" nor "a.b.dovrane.example".
  return leaf(name, {"*." + domain});
}

TestCredential TestCa::self_signed(const std::string& name,
                                   const std::vector<std::string>& dns_names) const {
  CertSpec cert_spec;
  cert_spec.common_name = dns_names.empty() ? name : dns_names.front();
  cert_spec.dns_names = dns_names;
  // Leaves the root out altogether: no issuers, and a chain file that holds just this certificate,
  // so a client that trusts the root alone rejects it.
  cert_spec.self_signed = true;
  cert_spec.key = keys_;
  return issue(name, cert_spec);
}

TestCredential TestCa::expired(const std::string& name,
                               const std::vector<std::string>& dns_names) const {
  CertSpec cert_spec;
  cert_spec.common_name = dns_names.empty() ? name : dns_names.front();
  cert_spec.dns_names = dns_names;
  // The validity ran from 30 days ago to one day ago. The intermediate signs it as it does a leaf,
  // so the chain still leads to the root and the dates are what a client objects to.
  cert_spec.valid_from_days = -30;
  cert_spec.valid_to_days = -1;
  cert_spec.key = keys_;
  return issue(name, cert_spec);
}

}  // namespace brevanto::test
