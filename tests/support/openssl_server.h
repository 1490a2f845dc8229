#pragma once
// `openssl s_server` on 127.0.0.1 and a free port: an independent TLS peer for
// the client tests. In its -HTTP mode a GET of "/name" answers with the bytes
// of the file "name" in `folder`, which hold a whole HTTP response.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_output.h"
#include "tests/support/test_ca.h"

namespace brevanto::test {

class OpensslServer {
 public:
  // Throws std::runtime_error when the server does not start listening.
  OpensslServer(const TestCredential& credential, const std::filesystem::path& folder,
                const std::vector<std::string>& extra_arguments = {});
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Everything the server wrote so far.
  std::string output() const;

 private:
  void stop();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  ChildOutput output_;
};

}  // namespace brevanto::test
