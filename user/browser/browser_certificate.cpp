/*
 * Supplies the listener's key and certificate: loadOrMake returns the stored pair if readStored
 * accepts it, and otherwise generates one, writes both files and returns the new pair from memory.
 * The same credential key seals the private key on writing and opens it on reading, so another key
 * leads to a new pair. OpenSSL objects sit in owning pointers, which frees them on every early
 * return. spkiHash works on the certificate text alone.
 */
#include "user/browser/browser_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "foundation/crypto/ws_cryptography.h"
#include "foundation/fileops/file_writer.h"
#include "framework/link/local_link_tls.h"

namespace browser_certificate {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads straight from the string's memory without copying it, so `text` must outlive the
// returned object.
Bio memoryOf(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The pointer obtained here still belongs to the BIO; the bytes are copied so that the result
// survives its release.
std::string contentOf(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

Certificate parseCertificate(const std::string& pem) {
  Bio bio = memoryOf(pem);
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                     X509_free);
}

// The stored pair, when both files read, parse, belong together and the
// certificate has more than a day left.
std::optional<Pair> readStored(const std::filesystem::path& folder,
                               const std::vector<unsigned char>& key) {
  // The reason is dropped on purpose of flow: whatever makes the stored pair unusable, loadOrMake
  // goes on to make a new one.
  std::string error;
  std::optional<std::string> certificate =
      local_link_tls::readCredentialFile(folder, kCertificateFile, error);
  std::optional<std::string> sealed =
      local_link_tls::readCredentialFile(folder, kPrivateKeyFile, error);
  if (!certificate || !sealed) return std::nullopt;
  std::optional<std::string> keyPem = WSCryptography(key).decrypt(*sealed);
  if (!keyPem) return std::nullopt;
  Certificate parsed = parseCertificate(*certificate);
  Bio bio = memoryOf(*keyPem);
  Key privateKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                 EVP_PKEY_free);
  // The two files are written one after the other, so a new key can end up beside an old
  // certificate; the key check rejects such a pair.
  const bool sound = parsed && privateKey &&
                     X509_check_private_key(parsed.get(), privateKey.get()) == 1 &&
                     X509_cmp_time(X509_get0_notAfter(parsed.get()), nullptr) == 1;
  // Failed parsing leaves entries in the thread's OpenSSL error queue, which a later, unrelated
  // call could otherwise report as its own.
  ERR_clear_error();
  if (!sound) return std::nullopt;
  return Pair{*certificate, *keyPem};
}

// Issuer and subject are the same certificate because it is self-signed. X509_add_ext stores a
// copy, so the extension made here is freed whether or not adding succeeded; -1 appends it at the
// end.
bool addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

std::optional<Pair> make(std::string& error) {
  Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
  Certificate certificate(X509_new(), X509_free);
  if (!key || !certificate) {
    error = "cannot make a key";
    return std::nullopt;
  }
  X509* c = certificate.get();
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so 0xff becomes 0x7f. With that bit set, DER would put a zero byte in
  // front and the serial would take 17 bytes instead of 16.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr),
                                                     BN_free);
  X509_NAME* name = X509_get_subject_name(c);
  // The chain stops at the first failure. Version value 2 means X.509 v3, which extensions
  // require. Validity starts 3600 seconds back, so a clock up to an hour behind still accepts the
  // certificate, and ends 86400 * 365 = 31536000 seconds from now. Signing comes last because the
  // signature covers all the fields set before it; X509_sign returns the signature's size, hence
  // the test against 0.
  bool filled = number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(c)) != nullptr &&
                X509_set_version(c, 2) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(c), 86400L * kLifetimeDays) != nullptr &&
                X509_set_pubkey(c, key.get()) == 1 &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("localhost"), -1,
                                           -1, 0) == 1 &&
                X509_set_issuer_name(c, name) == 1 &&
                addExtension(c, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
                addExtension(c, NID_basic_constraints, "critical,CA:FALSE") &&
                addExtension(c, NID_ext_key_usage, "serverAuth") &&
                X509_sign(c, key.get(), EVP_sha256()) != 0;
  Bio certificateBio(BIO_new(BIO_s_mem()), BIO_free);
  Bio keyBio(BIO_new(BIO_s_mem()), BIO_free);
  // The key is written as PEM without a passphrase; loadOrMake seals it before it goes to disk.
  filled = filled && certificateBio && keyBio && PEM_write_bio_X509(certificateBio.get(), c) == 1 &&
           PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) == 1;
  ERR_clear_error();
  if (!filled) {
    error = "cannot make the certificate";
    return std::nullopt;
  }
  return Pair{contentOf(certificateBio.get()), contentOf(keyBio.get())};
}

bool writePrivate(const std::filesystem::path& path, const std::string& content) {
  FileWriter writer(content, fileops::FilePath(path.string()));
  writer.setPrivate();
  // Empty content counts as a failure, so no empty credential file replaces an existing one.
  return !content.empty() && writer.write(true);
}

}  // namespace

std::optional<Pair> loadOrMake(const std::filesystem::path& folder,
                               const std::vector<unsigned char>& key, std::string& error) {
  try {
    if (std::optional<Pair> stored = readStored(folder, key)) return stored;
    // The result can be ignored because the lstat check below decides whether the folder is
    // usable.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place is refused even if it
    // points to a directory of the same user.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      error = "the credentials folder is not the user's own";
      return std::nullopt;
    }
    // Tests the group and other bits: 0755 & 077 leaves 055 and leads to chmod, while 0700 leaves
    // 0 and needs no change.
    if ((st.st_mode & 077) != 0) chmod(folder.c_str(), 0700);
    std::optional<Pair> made = make(error);
    if (!made) return std::nullopt;
    // Only the key is sealed; the certificate is public. If the second write fails, the new key
    // stays on disk, and the next start finds no matching certificate and makes another pair.
    if (!writePrivate(folder / kPrivateKeyFile, WSCryptography(key).encrypt(made->keyPem)) ||
        !writePrivate(folder / kCertificateFile, made->certificatePem)) {
      error = "cannot write the credential files";
      return std::nullopt;
    }
    return made;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::string spkiHash(const std::string& certificatePem) {
  Certificate certificate = parseCertificate(certificatePem);
  if (!certificate) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509_PUBKEY allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  // For the 32-byte digest this is 4 * (34 / 3) + 1 = 45: 44 Base64 characters and the terminating
  // zero that EVP_EncodeBlock writes, which the conversion to a string relies on.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<const char*>(encoded);
}

}  // namespace browser_certificate
