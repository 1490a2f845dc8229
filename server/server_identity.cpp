/*
 * Loads the server's certificate and RSA key, or makes a self-signed pair, and answers questions
 * about them. Construction checks the files, the key and the dates of the whole chain, and throws
 * ConfigError on the first problem, so a finished object holds a usable key and two TLS contexts
 * built from the same pair: one encrypting, one with null ciphers. The key also decrypts the
 * passwords peers send. generate() needs no object and has to run before the constructor when the
 * files are still to be made.
 */
#include "server/server_identity.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "foundation/crypto/base64.h"
#include "server/config_error.h"
#include "server/private_file.h"

namespace brevanto::server {
namespace {

// Both limits are inclusive: 2048 and 4096 pass, 1024 and 8192 are refused by load_key().
constexpr int kMinKeyBits = 2048;
// A peer encrypts the password only for keys of at most 512 bytes.
constexpr int kMaxKeyBits = 4096;
// eNULL without the anonymous suites: the server is still authenticated by its
// certificate, whose key also protects the password.
constexpr char kNullCipherList[] = "eNULL:!aNULL";
// "high" under TLS 1.2: forward-secret ECDHE suites first and chosen by the
// server's order; RSA key exchange only for peers that offer nothing else.
constexpr char kHighCipherList[] =
    "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:kRSA+AESGCM:kRSA+AES:!aNULL:!eNULL:!DSS:!PSK";
// OpenSSL ties resumable sessions to this value. It is used without its closing zero byte, 24
// bytes of the 32 that OpenSSL allows.
constexpr unsigned char kSessionIdContext[] = "brevanto-transfer-server";

// Gives the oldest queued error and drops the rest. The queue belongs to the thread, and an entry
// left in it would turn up as the cause of some later, unrelated failure.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

// Run before OpenSSL opens the file, so that a wrong path or missing permission is reported with
// the system's own reason. stat follows links, so a link to a regular file is accepted.
void require_readable(const std::filesystem::path& file, const char* what) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    throw ConfigError(std::string("cannot read ") + what + " " + file.string() + ": " +
                      std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    throw ConfigError(std::string(what) + " " + file.string() + " is not a file");
  }
  if (::access(file.c_str(), R_OK) != 0) {
    throw ConfigError(std::string("cannot read ") + what + " " + file.string() + ": " +
                      std::strerror(errno));
  }
}

// An encrypted key would make OpenSSL prompt on the terminal; refuse instead.
int no_passphrase(char*, int, int, void*) {
  // A negative length means the callback failed, so PEM_read_bio_PrivateKey gives null for an
  // encrypted key and load_key() reports it.
  return -1;
}

// The caller owns the returned key and must free it. The permissions are checked before the
// content is read.
EVP_PKEY* load_key(const std::filesystem::path& key_file) {
  require_readable(key_file, "key file");
  if (is_shared_with_others(key_file)) {
    throw ConfigError("key file " + key_file.string() +
                      " is open to other users; make it private (mode 0600)");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr) : nullptr;
  if (key == nullptr) {
    throw ConfigError("key file " + key_file.string() +
                      " holds no unencrypted PEM private key: " + openssl_error());
  }
  int bits = EVP_PKEY_get_bits(key);
  // The type test goes by name, so an RSA-PSS key, which can only sign, is refused along with
  // elliptic curve keys.
  if (!EVP_PKEY_is_a(key, "RSA") || bits < kMinKeyBits || bits > kMaxKeyBits) {
    EVP_PKEY_free(key);
    throw ConfigError("key file " + key_file.string() + " must hold an RSA key of " +
                      std::to_string(kMinKeyBits) + " to " + std::to_string(kMaxKeyBits) +
                      " bits (peers encrypt the password with it)");
  }
  return key;
}

// "2025-03-01 12:00:00 UTC"
std::string time_text(const ASN1_TIME* time) {
  tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Peers refuse a certificate outside its dates, each connection with an error
// of its own; refused here, the cause is told once, at start.
void require_current(X509* cert, const std::filesystem::path& cert_file) {
  std::string subject = "a certificate";
  // Given no buffer, X509_NAME_oneline allocates the text, which is why it is freed here; on null
  // the general wording stays.
  if (char* name = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
    subject = std::string("the certificate ") + name;
    OPENSSL_free(name);
  }
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  // X509_cmp_current_time gives 1 for a time to come, -1 for one that has passed or is now, and 0
  // for one it cannot read. Counting 0 as a failure in both tests refuses a certificate with an
  // unreadable date.
  if (X509_cmp_current_time(not_before) >= 0) {
    throw ConfigError(subject + " in " + cert_file.string() + " is not valid before " +
                      time_text(not_before) + "; peers refuse it until then");
  }
  if (X509_cmp_current_time(not_after) <= 0) {
    throw ConfigError(subject + " in " + cert_file.string() + " expired on " +
                      time_text(not_after) + "; peers refuse it: renew it");
  }
}

// The caller owns the context. It takes its own reference to `key`, which stays the caller's to
// free.
SSL_CTX* make_context(bool null_ciphers, const std::filesystem::path& cert_file, EVP_PKEY* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw ConfigError("cannot make a TLS context: " + openssl_error());
  // Always throws, so nothing after a call to it runs with the freed context.
  auto fail = [&](const std::string& what) {
    SSL_CTX_free(ctx);
    throw ConfigError(what + ": " + openssl_error());
  };
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) fail("cannot set TLS 1.2 minimum");
  if (null_ciphers) {
    // Suites without encryption count as zero bits of security and are left out at any level above
    // 0.
    SSL_CTX_set_security_level(ctx, 0);
    // The cipher list governs TLS 1.2 and below only. Without this maximum a peer could settle on
    // TLS 1.3, whose suites are set elsewhere, and the list would have no say.
    if (!SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_cipher_list(ctx, kNullCipherList)) {
      fail("cannot set up the TLS context without encryption");
    }
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (!SSL_CTX_set_cipher_list(ctx, kHighCipherList)) fail("cannot set the TLS 1.2 ciphers");
  }
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    fail("certificate file " + cert_file.string() + " is not usable");
  }
  // The certificate has to be in place first: the key is compared with it.
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    fail("the key does not belong to the certificate in " + cert_file.string());
  }
  // The chain is borrowed from the context and must not be freed. It is null when the file holds a
  // single certificate; sk_X509_num then gives -1 and the loop below does not run.
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx, &chain);
  try {
    require_current(SSL_CTX_get0_certificate(ctx), cert_file);
    for (int i = 0; i < sk_X509_num(chain); ++i)
      require_current(sk_X509_value(chain, i), cert_file);
  } catch (...) {
    // require_current() knows nothing of the context, so its exception is caught here to free it.
    SSL_CTX_free(ctx);
    throw;
  }
  return ctx;
}

// `write` must return 1 on success, as the PEM_write_bio functions do.
std::string to_pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || write(out.get()) != 1) throw ConfigError("cannot write PEM: " + openssl_error());
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  // The BIO owns `data`, so the text is copied before it goes.
  return std::string(data, static_cast<size_t>(length));
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  if (!added) throw ConfigError("cannot add certificate extension " + value);
}

bool is_ip_address(const std::string& name) {
  // Sized for IPv6, the larger of the two; only the verdict is used, not the bytes.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

X509* self_signed_certificate(EVP_PKEY* key, const std::string& server_name) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // Versions count from zero: 2 means X.509 version 3, the one that can carry extensions. The
  // 127-bit random serial fits in 16 bytes with the sign bit clear.
  if (!cert || !serial || !X509_set_version(cert.get(), 2) ||
      !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), ServerIdentity::kGeneratedValidityDays, 0,
                       nullptr) == nullptr ||
      !X509_set_pubkey(cert.get(), key)) {
    throw ConfigError("cannot make a certificate: " + openssl_error());
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds at most 64 characters; the subjectAltName names the server.
  if (server_name.size() <= 64 &&
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(server_name.c_str()), -1,
                                  -1, 0)) {
    throw ConfigError("cannot name the certificate: " + openssl_error());
  }
  // Copies the subject as it is now, so the common name has to be added before this.
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_subject_alt_name,
                (is_ip_address(server_name) ? "IP:" : "DNS:") + server_name);
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  // "hash" is computed from the certificate's public key, which therefore has to be set already.
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers everything above, so any field or extension must be set before it.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    throw ConfigError("cannot sign the certificate: " + openssl_error());
  }
  return cert.release();
}

}  // namespace

ServerIdentity::ServerIdentity(const std::filesystem::path& cert_file,
                               const std::filesystem::path& key_file) {
  require_readable(cert_file, "certificate file");
  // Outside the try block, because nothing is held yet if this throws.
  key_ = load_key(key_file);
  try {
    high_ = make_context(false, cert_file, key_);
    null_cipher_ = make_context(true, cert_file, key_);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was already acquired is
    // freed here.
    SSL_CTX_free(high_);
    EVP_PKEY_free(key_);
    throw;
  }
  const ASN1_TIME* not_after = X509_get0_notAfter(SSL_CTX_get0_certificate(high_));
  expiry_ = time_text(not_after);
  int seconds = 0;
  // A null start means now. Only whole days are kept: with 36 hours left, days_left_ is 1 and the
  // other 12 hours go to `seconds`, which is dropped.
  ASN1_TIME_diff(&days_left_, &seconds, nullptr, not_after);
}

bool ServerIdentity::names(const std::string& server_name) const {
  X509* cert = SSL_CTX_get0_certificate(high_);
  if (server_name.empty() || cert == nullptr) return false;
  auto matches = [cert](const std::string& name) {
    // A wildcard has to be a whole label: "*.example.org" can match, "f*.example.org" cannot.
    return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
  };
  // Peers also take the name with a trailing dot left off.
  if (matches(server_name)) return true;
  return server_name.back() == '.' && matches(server_name.substr(0, server_name.size() - 1));
}

// Lists the DNS names of the subjectAltName, such as "a.example, b.example". The common name is
// used only when there are none, and "no name" when that is missing too.
std::string ServerIdentity::names_text() const {
  X509* cert = SSL_CTX_get0_certificate(high_);
  std::string text;
  auto add = [&text](const ASN1_STRING* name) {
    if (name == nullptr) return;
    const unsigned char* data = ASN1_STRING_get0_data(name);
    const int length = ASN1_STRING_length(name);
    // Copied byte by byte by length, since a name in a certificate may hold a zero byte. Whatever
    // is not printable ASCII becomes '?', so a name cannot break up the text it is put into.
    std::string printable;
    for (int i = 0; i < length; ++i)
      printable += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '?';
    text += (text.empty() ? "" : ", ") + printable;
  };
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type == GEN_DNS) add(name->d.dNSName);
  }
  // X509_get_ext_d2i returns a decoded copy that belongs to the caller; null is fine here.
  GENERAL_NAMES_free(alt);
  if (!text.empty()) return text;
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index >= 0) add(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  return text.empty() ? "no name" : text;
}

// SHA-256 over the encoded certificate, as 32 pairs of hex digits with 31 colons between them, 95
// characters in all. It changes whenever the certificate is renewed, even with the same key.
std::string ServerIdentity::fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(SSL_CTX_get0_certificate(high_), EVP_sha256(), digest, &length) != 1) {
    throw ConfigError("cannot take the certificate's fingerprint: " + openssl_error());
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

ServerIdentity::~ServerIdentity() {
  // Each context holds its own reference to the key, so the order of these calls does not matter.
  SSL_CTX_free(null_cipher_);
  SSL_CTX_free(high_);
  EVP_PKEY_free(key_);
}

bool ServerIdentity::generate(const std::filesystem::path& cert_file,
                              const std::filesystem::path& key_file,
                              const std::string& server_name) {
  std::error_code ec;
  bool have_cert = std::filesystem::exists(cert_file, ec);
  bool have_key = std::filesystem::exists(key_file, ec);
  if (have_cert && have_key) return false;
  // A lone file stops the start: a new pair would replace it, and a new half would not match it.
  if (have_cert || have_key) {
    throw ConfigError("will not generate a key: " +
                      (have_cert ? cert_file.string() + " exists but " + key_file.string()
                                 : key_file.string() + " exists but " + cert_file.string()) +
                      " does not");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_RSA_gen(static_cast<unsigned>(kGeneratedKeyBits)), EVP_PKEY_free);
  if (!key) throw ConfigError("cannot generate an RSA key: " + openssl_error());
  std::unique_ptr<X509, decltype(&X509_free)> cert(self_signed_certificate(key.get(), server_name),
                                                   X509_free);
  // Both texts are made in memory before the first write, so a failure in OpenSSL leaves no file
  // behind. The key is written without a cipher, as load_key() requires.
  std::string key_pem = to_pem([&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string cert_pem = to_pem([&](BIO* out) { return PEM_write_bio_X509(out, cert.get()); });
  write_private_file(key_file, key_pem);
  write_private_file(cert_file, cert_pem);
  return true;
}

// The context still belongs to this object, so callers must not free it.
SSL_CTX* ServerIdentity::context(EncryptionMode mode) const {
  return mode == EncryptionMode::high ? high_ : null_cipher_;
}

std::optional<std::string> ServerIdentity::decrypt_password(std::string_view base64) const {
  auto cipher = SSLhelper::base64().decodeStrict(base64);
  if (!cipher) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_, nullptr),
                                                                  EVP_PKEY_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(cipher->data());
  size_t size = 0;
  // The call without an output buffer only asks for the largest possible size, 256 bytes for a
  // 2048-bit key.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, cipher->size()) <= 0) {
    // Cleared so that a bad password from one peer is not taken for an error of the next TLS call
    // on this thread.
    ERR_clear_error();
    return std::nullopt;
  }
  std::string password(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(password.data()), &size, in,
                       cipher->size()) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The second call has set `size` to the real length: an 8-character password shrinks the string
  // from 256 bytes to 8.
  password.resize(size);
  return password;
}

}  // namespace brevanto::server
