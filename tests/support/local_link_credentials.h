#pragma once
// The local link's credential files as the transfer client writes them,
// encrypted with the configuration's key and private to the user, for tests
// of a client end of the link. Header only.

#include <sys/stat.h>

#include <fstream>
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

}  // namespace brevanto::test
