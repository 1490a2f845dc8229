/*
 * Checks the stored certificate and private key of the local link and makes a new self-signed pair
 * on request. isValid() reads both files, decrypts them with credentialKey_ and tests the
 * certificate before the key, because the key is compared with the certificate_ that
 * validateCert() leaves behind. generate() creates the key first, since the certificate contains
 * its public half and is signed with it, and writes each part encrypted. Its steps pass their
 * results through key_ and certificate_, which this object owns, and failures are only logged, so
 * a caller learns the outcome by reading the files again.
 */
#include "client/ws_cert_generator.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "foundation/fileops/file_writer.h"
#include "foundation/crypto/ws_cryptography.h"
#include "framework/link/local_link_tls.h"

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr int kKeyBits = 2048;

// The BIO points into text without copying it, so the string must outlive the BIO.
Bio memoryOf(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The data still belongs to the BIO, so it is copied out before the BIO is freed. An empty BIO
// gives an empty string.
std::string contentOf(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The subject (and issuer) of the certificate, in this order.
// clang-format off
const struct { const char* field; const char* value; } kSubject[] = {
    {"C",  "US"},
    {"ST", "Texas"},
    {"L",  "Austin"},
    {"O",  "Brevanto Inc."},
    {"CN", "BrevantoApp"},
};
// clang-format on

// The folder of the credentials is the user's alone: a folder of ours that
// others may enter is closed again, or no reader would trust its files.
void closeFolder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test and its target keeps
  // its mode. Mode 0755 has 055 under the mask 077 and becomes 0700; 0700 has nothing there and is
  // left alone.
  if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) != 0) {
    chmod(folder.c_str(), 0700);
  }
}

}  // namespace

WSCertGenerator::WSCertGenerator(std::shared_ptr<AppEnvironment> environment,
                                 std::vector<unsigned char> credentialKey)
    : environment_(std::move(environment)),
      credentialKey_(std::move(credentialKey)),
      logger_(logger::getLogger("WSCertGenerator")) {}

WSCertGenerator::~WSCertGenerator() {
  EVP_PKEY_free(key_);
  X509_free(certificate_);
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away.
  OPENSSL_cleanse(credentialKey_.data(), credentialKey_.size());
}

// The order matters: validateKey() needs the certificate_ that validateCert() sets, and the short
// circuit keeps it from running when the certificate was refused.
bool WSCertGenerator::isValid() { return filesExist() && validateCert() && validateKey(); }

bool WSCertGenerator::filesExist() {
  return environment_->getSslKeyFile().exists() && environment_->getSslCertFile().exists();
}

// Returns the decrypted content. A file that cannot be read, a failed decryption and a length
// error all give an empty string, which the callers treat as unusable.
std::string WSCertGenerator::readFile(const char* name) {
  std::string error;
  std::optional<std::string> sealed =
      local_link_tls::readCredentialFile(environment_->getSslFolder().toString(), name, error);
  if (!sealed) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("SSL_WS: ", error);
    return {};
  }
  try {
    std::optional<std::string> plain = WSCryptography(credentialKey_).decrypt(*sealed);
    return plain ? std::move(*plain) : std::string();
  } catch (const std::length_error& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: ", e.what());
    return {};
  }
}

bool WSCertGenerator::validateCert() {
  const std::string pem = readFile(local_link_tls::kCertificateFile);
  if (pem.empty()) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("SSL_WS: Could not open cert file for validation");
    return false;
  }
  Bio bio = memoryOf(pem);
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                          X509_free);
  ERR_clear_error();
  // checkExpiry() comes first and refuses a null certificate, so a failed parse ends here.
  if (!checkExpiry(certificate.get()) || !checkContent(certificate.get())) return false;
  // The member is replaced only after both checks pass. release() hands ownership to certificate_,
  // which the destructor frees.
  X509_free(certificate_);
  certificate_ = certificate.release();
  return true;
}

bool WSCertGenerator::checkExpiry(X509* certificate) {
  if (certificate == nullptr) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("SSL_WS: Could not read cert file for expiration validation");
    }
    return false;
  }
  // A null second argument means the current time. Only 1 says that the end lies in the future; 0
  // is an unreadable time and -1 an expired one, so testing for non-zero would let expired
  // certificates through.
  const int result = X509_cmp_time(X509_get0_notAfter(certificate), nullptr);
  if (result == 1) return true;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("SSL_WS: Cert expiry validation failed with result: ", result);
  return false;
}

bool WSCertGenerator::checkContent(X509* certificate) {
  if (certificate == nullptr) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("SSL_WS: Could not read cert file for content validation");
    return false;
  }
  // The store starts empty and gets only this certificate, which must therefore serve as its own
  // issuer, as those from createCert() do. No system authority is consulted. The context is
  // declared after the store it uses, so it is freed first.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  int result = 0;
  if (store && context && X509_STORE_add_cert(store.get(), certificate) == 1 &&
      X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) == 1) {
    result = X509_verify_cert(context.get());
  }
  ERR_clear_error();
  // X509_verify_cert can also return a negative value on error, so only 1 counts as success. If
  // the setup above failed, result is still 0.
  if (result == 1) return true;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("SSL_WS: Cert content validation failed with result: ", result);
  return false;
}

bool WSCertGenerator::validateKey() {
  std::string pem = readFile(local_link_tls::kPrivateKeyFile);
  bool valid = false;
  if (!pem.empty()) {
    Bio bio = memoryOf(pem);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            EVP_PKEY_free);
    if (key && EVP_PKEY_is_a(key.get(), "RSA")) {
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
          EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
      // A key of another certificate would pass the check and then fail to
      // load beside this one: it is as unusable as a broken key.
      valid = check && EVP_PKEY_check(check.get()) == 1 && certificate_ != nullptr &&
              X509_check_private_key(certificate_, key.get()) == 1;
    }
    // Wipes the decrypted private key before the string gives its memory back, whether or not the
    // key was valid.
    OPENSSL_cleanse(pem.data(), pem.size());
  }
  ERR_clear_error();
  if (!valid && logger_->isEnabled(logger::DEBUG))
    logger_->debug("SSL_WS: Could not validate the private key");
  return valid;
}

void WSCertGenerator::generate() {
  closeFolder(environment_->getSslFolder().toString());
  // Nothing of the pair validated before goes into the new one.
  X509_free(certificate_);
  certificate_ = nullptr;
  createKey();
  writeKey();
  createCert();
  writeCert();
}

void WSCertGenerator::createKey() {
  EVP_PKEY* key = EVP_RSA_gen(kKeyBits);  // public exponent 65537
  if (key == nullptr) {
    ERR_clear_error();
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: Could not create RSA key");
    return;
  }
  // The previous key is freed only once the new one exists. On failure key_ is left as it was; if
  // it is null, writeKey() and createCert() log and make nothing.
  EVP_PKEY_free(key_);
  key_ = key;
}

// Only the encrypted text reaches the disk. The result is true when encryption, writing and
// setting the mode all succeeded; after a length error an empty file is written and the result is
// false.
bool WSCertGenerator::writeFile(const fileops::FilePath& path, const std::string& plain) {
  std::string sealed;
  try {
    sealed = WSCryptography(credentialKey_).encrypt(plain);
  } catch (const std::length_error& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: ", e.what());
  }
  // An empty file is refused at the next validation, which makes a new pair.
  if (!FileWriter(sealed, path).write(true)) return false;
  // A file replaced in place keeps its old mode, which may be too open.
  return ::chmod(path.toString().c_str(), 0600) == 0 && !sealed.empty();
}

void WSCertGenerator::writeKey() {
  const fileops::FilePath path = environment_->getSslKeyFile();
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  // The PEM text is made without a passphrase, in memory only; writeFile() encrypts it before it
  // is stored.
  if (key_ == nullptr || !bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("SSL_WS: Could not create private key to write to file: ", path.toString());
    }
    return;
  }
  std::string pem = contentOf(bio.get());
  const bool written = writeFile(path, pem);
  // The plain key is wiped before the result is looked at, so a failed write leaves no copy in
  // this string either.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!written) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("SSL_WS: Could not write private key to file: ", path.toString());
  } else if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("SSL_WS: Success writing private key to file: ", path.toString());
  }
}

void WSCertGenerator::createCert() {
  Certificate certificate(X509_new(), X509_free);
  if (!certificate) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: Could not create cert object");
    return;
  }
  X509* c = certificate.get();
  // This name belongs to the certificate and must not be freed. Entries added to it below change
  // the certificate directly.
  X509_NAME* name = X509_get_subject_name(c);
  // Each step runs only if those before it succeeded, so one flag covers them all and a null key_
  // never reaches X509_set_pubkey.
  bool filled = key_ != nullptr && ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(c), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(c), kLifetimeSeconds) != nullptr &&
                X509_set_pubkey(c, key_) == 1;
  for (const auto& entry : kSubject) {
    filled = filled && X509_NAME_add_entry_by_txt(
                           name, entry.field, MBSTRING_ASC,
                           reinterpret_cast<const unsigned char*>(entry.value), -1, -1, 0) == 1;
  }
  // Using the subject as issuer makes the certificate self-issued, which checkContent() relies on.
  // Versions count from zero, so 2 means X.509 version 3.
  filled = filled && X509_set_issuer_name(c, name) == 1 && X509_set_version(c, 2) == 1;
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, not 1, so failure is tested as 0.
  if (!filled || X509_sign(c, key_, EVP_sha256()) == 0) {
    ERR_clear_error();
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: Could not sign cert");
    return;
  }
  X509_free(certificate_);
  certificate_ = certificate.release();
}

void WSCertGenerator::writeCert() {
  const fileops::FilePath path = environment_->getSslCertFile();
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (certificate_ == nullptr || !bio || PEM_write_bio_X509(bio.get(), certificate_) != 1) {
    ERR_clear_error();
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("SSL_WS: Could not generate certificate to write to file: ", path.toString());
    }
    return;
  }
  // The certificate is encrypted on disk like the key, but its PEM text is not wiped afterwards,
  // as it holds no private part.
  if (!writeFile(path, contentOf(bio.get()))) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("SSL_WS: Could not write certificate to file: ", path.toString());
  } else if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("SSL_WS: Success writing certificate to file: ", path.toString());
  }
}
