/*
 * Loads the product certificate and key into an OpenSSL context and makes that context accept only
 * one peer certificate. Credentials go from readCredentialFile through decryption in
 * readProductCredentials to useCertificateAndKey. pinPeerCertificate stores the expected
 * fingerprint in the context itself, and verifyPinned reads it back during each handshake; both
 * reach it through the slot number from fingerprintIndex.
 */
#include "framework/link/local_link_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/crypto/ws_cryptography.h"

namespace local_link_tls {

namespace {

// OpenSSL calls this for the slot when a context is freed, with null data if that context was
// never pinned; delete accepts null.
void freeFingerprint(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(data); }

// The slot is registered once per process, on first use; the static initialization makes that safe
// across threads.
int fingerprintIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeFingerprint);
  return index;
}

// OpenSSL has verified the chain up to the one trust anchor; the leaf must
// also be that very certificate, not one it signed.
int verifyPinned(int preverified, X509_STORE_CTX* store) {
  // Runs for the certificates of the chain, and a failure found by OpenSSL stays a failure. Depth
  // 0 is the peer's own certificate; issuers above it pass on OpenSSL's verdict, and only the leaf
  // is compared with the pin.
  if (preverified != 1) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  const auto* expected = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), fingerprintIndex()));
  if (expected == nullptr || expected->empty()) return 0;
  if (sha256Fingerprint(X509_STORE_CTX_get_current_cert(store)) == *expected) return 1;
  // Without this the refused handshake would carry no reason of its own in the verify result.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The mask covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
// fails.
bool privateTo(const struct stat& st, uid_t owner) { return st.st_uid == owner && (st.st_mode & 077) == 0; }

}  // namespace

std::string sha256Fingerprint(X509* certificate) {
  if (certificate == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // High half first: byte 0xA7 gives 10 and 7, so "a7". The 32 digest bytes make 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// The store takes its own reference to `expected`, so the caller still owns and frees it.
bool pinPeerCertificate(SSL_CTX* context, X509* expected) {
  const std::string fingerprint = sha256Fingerprint(expected);
  if (fingerprint.empty()) return false;
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr || X509_STORE_add_cert(store, expected) != 1) return false;
  // The product certificate may be issued by a CA nobody else trusts: it
  // stands as the anchor itself.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The new string is in place before the old one is deleted, so the context never points at freed
  // memory, and a failed set leaves the old pin. Replacing a value does not run freeFingerprint,
  // hence the explicit delete.
  auto* kept = new std::string(fingerprint);
  auto* previous = static_cast<std::string*>(SSL_CTX_get_ex_data(context, fingerprintIndex()));
  if (SSL_CTX_set_ex_data(context, fingerprintIndex(), kept) != 1) {
    delete kept;
    return false;
  }
  delete previous;
  // The second flag matters on the server side: without it a client that sends no certificate
  // would be let in, and verifyPinned would not run.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPinned);
  return true;
}

std::optional<std::string> readCredentialFile(const std::filesystem::path& folder, const std::string& name,
                                              std::string& error) {
  const uid_t me = geteuid();
  struct stat st {};
  // lstat does not follow a link, so a link in place of the folder fails the directory test.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "no credential folder " + folder.string();
    return std::nullopt;
  }
  if (!privateTo(st, me)) {
    error = "credential folder " + folder.string() + " is open to other users";
    return std::nullopt;
  }
  const std::filesystem::path file = folder / name;
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the fstat below then rejects.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  // The checks look at the open descriptor, not at the name, so they hold for the very file that
  // is read even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = file.string() + " is no regular file";
    return std::nullopt;
  }
  if (!privateTo(st, me)) {
    error = file.string() + " is readable by other users";
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + file.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::optional<ProductCredentials> readProductCredentials(const std::filesystem::path& folder,
                                                         const std::vector<unsigned char>& key, std::string& error) {
  // Checked here because the WSCryptography constructor throws on any other length, while this
  // function reports through `error`.
  if (key.size() != 32) {
    error = "the local credential key is not 32 bytes long";
    return std::nullopt;
  }
  const WSCryptography crypto(key);
  ProductCredentials credentials;
  const struct {
    const char* name;
    std::string* pem;
  } files[] = {{kCertificateFile, &credentials.certificatePem}, {kPrivateKeyFile, &credentials.keyPem}};
  for (const auto& file : files) {
    const std::optional<std::string> sealed = readCredentialFile(folder, file.name, error);
    if (!sealed) return std::nullopt;
    std::optional<std::string> plain = crypto.decrypt(*sealed);
    // decrypt() counts an empty text as a success, but an empty PEM is of no use here.
    if (!plain || plain->empty()) {
      error = std::string(file.name) + " does not decrypt with the local credential key";
      return std::nullopt;
    }
    *file.pem = std::move(*plain);
  }
  return credentials;
}

bool useCertificateAndKey(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem) {
  // The memory BIOs read the strings in place without copying; both strings outlive them.
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())),
                                                  BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  if (!certs || !key) return false;
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr), X509_free);
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) return false;
  // Drops the chain of an earlier call, so that issuers do not pile up in a context that is loaded
  // twice.
  SSL_CTX_clear_chain_certs(context);
  while (X509* issuer = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns the issuer; only on failure must it be freed here. The leaf
    // differs: the context takes its own reference to it, and the unique_ptr releases ours.
    if (SSL_CTX_add0_chain_cert(context, issuer) != 1) {
      X509_free(issuer);
      return false;
    }
  }
  ERR_clear_error();  // the end of the chain leaves a "no start line" behind
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  // The certificate is already in the context, so the last check can compare the key with it.
  return pkey && SSL_CTX_use_PrivateKey(context, pkey.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
}

}  // namespace local_link_tls
