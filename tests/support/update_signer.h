#pragma once
// A signing key pair the tests make for their updates: Ed25519, generated per
// object, the public half as PEM for the program under test. Signs the
// statement launcher/update_signature.h describes, as the release tooling does.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "framework/process_control/update_signature.h"

namespace brevanto::test {

class UpdateSigner {
 public:
  UpdateSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    publicPem_.assign(data, static_cast<std::size_t>(size));
  }

  const std::string& publicPem() const { return publicPem_; }

  // The 64 signature bytes over the statement for `fileName` and `content`.
  std::string sign(const std::string& fileName, const std::string& digestHex) const {
    const std::string text = update_signature::statement(fileName, digestHex);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    return signature;
  }

  static update_signature::Sha256 sha256(const std::string& content) {
    update_signature::Sha256Stream stream;
    stream.update(content.data(), content.size());
    return stream.finish();
  }
  static std::string sha256Hex(const std::string& content) {
    return update_signature::toHex(sha256(content));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string publicPem_;
};

}  // namespace brevanto::test
