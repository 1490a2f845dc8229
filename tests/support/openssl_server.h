#pragma once
// `openssl s_server` on 127.0.0.1 and a free port: an independent TLS peer for
// the client tests. In its -HTTP mode a GET of "/name" answers with the bytes
// of the file "name" in `folder`, which hold a whole HTTP response.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void read_output(int fd);
  void stop();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace brevanto::test
