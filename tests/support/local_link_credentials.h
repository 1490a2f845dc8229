#pragma once
// The local link's credential files as the transfer client writes them,
// encrypted with the configuration's key and private to the user, for tests
// of a client end of the link. Header only.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "foundation/config/json_config.h"
#include "foundation/crypto/ws_cryptography.h"
#include "framework/process/app_environment.h"
#include "tests/support/test_ca.h"

namespace brevanto::test {

inline void write_link_credentials(const AppEnvironment& environment, const JsonConfig& config,
                                   const TestCredential& credential) {
  const WSCryptography crypto(config.getLocalCredentialKey());
  for (const auto& [file, pem] : {std::pair{environment.getSslCertFile(), credential.chain_pem},
                                  std::pair{environment.getSslKeyFile(), credential.key_pem}}) {
    std::ofstream(file.toString(), std::ios::binary | std::ios::trunc) << crypto.encrypt(pem);
    chmod(file.toString().c_str(), 0600);
  }
}

// The configuration file of `environment` holding only the link's "api-port",
// loaded: what a client end of the link reads before it connects.
inline std::shared_ptr<JsonConfig> link_port_config(const AppEnvironment& environment,
                                                    std::uint16_t port) {
  const std::filesystem::path file = environment.getConfigFilePath().toString();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{\"api-port\": " << port << "}";
  auto config = std::make_shared<JsonConfig>(environment.getConfigFilePath());
  config->load();
  return config;
}

}  // namespace brevanto::test
