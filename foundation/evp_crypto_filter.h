#pragma once
// The filter over one EVP cipher wrapper, and the four AES-256 filters of the
// programs: CBC for message content, CTR for configuration values and files.
//
//   auto encrypt = std::make_shared<aes_256_ctr_encrypt_filter>(key, iv);
//   int n = encrypt->update(out, in, length);
//   n += encrypt->finalize(out + n);

#include "foundation/crypto/basic_openssl_evp.h"
#include "foundation/crypto/crypto_filter.h"

namespace brevanto::crypto {

template <typename E>
class evp_crypto_filter final : public filter {
 public:
  template <typename Key, typename IV>
  evp_crypto_filter(const Key& key, const IV& iv) : evp_(key, iv) {}

  int update(unsigned char* out, const unsigned char* in, int length) override {
    return evp_.update(out, in, length);
  }
  int finalize(unsigned char* out) override { return evp_.finalize(out); }
  void add_filter(const std::shared_ptr<filter>&) override {}
  void remove_filter(const std::shared_ptr<filter>&) override {}
  std::size_t filter_count() const override { return 0; }
  std::uint64_t seek(std::uint64_t offset) override { return evp_.seek(offset); }
  void init(const byte_string& key, const byte_string& iv) override { evp_.init(key, iv); }
  void reset() override { evp_.reset(); }

 private:
  E evp_;
};

template <typename Traits>
using aes_256_evp = basic_openssl_evp<aes_security_key<32>, aes_iv, Traits>;

using aes_256_cbc_decrypt_filter = evp_crypto_filter<aes_256_evp<aes_256_cbc_traits<0>>>;
using aes_256_cbc_encrypt_filter = evp_crypto_filter<aes_256_evp<aes_256_cbc_traits<1>>>;
using aes_256_ctr_decrypt_filter = evp_crypto_filter<aes_256_evp<aes_256_ctr_traits<0>>>;
using aes_256_ctr_encrypt_filter = evp_crypto_filter<aes_256_evp<aes_256_ctr_traits<1>>>;

}  // namespace brevanto::crypto
