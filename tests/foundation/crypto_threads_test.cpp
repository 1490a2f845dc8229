// The crypto types that threads may share: one JsonConfigObfuscator or one
// WSCryptography serves several threads at once, and the first use of OpenSSL
// may come from several threads together.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/evp_crypto_filter.h"
#include "foundation/config/json_config_obfuscator.h"
#include "foundation/crypto/ws_cryptography.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 50;

// Runs `work(thread)` on kThreads threads released together.
template <typename Work>
void together(Work work) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      work(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(CryptoThreadsTest, OneObfuscatorAndOneCredentialCipherServeSeveralThreads) {
  const JsonConfigObfuscator obfuscator;
  const WSCryptography credentials(brevanto::crypto::byte_string(32, 7));
  std::atomic<int> wrong{0};
  together([&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string value = "token-" + std::to_string(t) + "-" + std::to_string(round);
      if (obfuscator.deobfuscate(obfuscator.obfuscate(value)) != value) ++wrong;
      if (credentials.decrypt(credentials.encrypt(value)) != value) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CryptoThreadsTest, FiltersOfTheirOwnOnEachThreadAgree) {
  using namespace brevanto::crypto;
  std::vector<byte_string> streams(kThreads);
  together([&](int t) {
    aes_256_ctr_encrypt_filter f(aes_security_key<32>(byte_string(32, 3)),
                                 aes_iv(byte_string(16, 0)));
    const byte_string zeros(4096, 0);
    streams[t].resize(zeros.size());
    f.update(streams[t].data(), zeros.data(), static_cast<int>(zeros.size()));
  });
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(streams[t], streams[0]);
}

}  // namespace
