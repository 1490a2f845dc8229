// A BrevantoUser of a broken release, for the update tests: put into an
// update's tree under that name, it fails as such a release would.
//   built with BREVANTO_BROKEN_USER_CRASHES: it opens its session with
//     BrevantoClient as "BrevantoUser" over the real local link, holds it
//     for a second and crashes (SIGSEGV);
//   otherwise: it exits with status 1 a moment after its start, as a
//     program whose set-up failed.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/config/json_config.h"
#include "framework/link/local_link_tls.h"
#include "framework/process/linux_app_environment.h"
#include "tests/support/ws_test_client.h"

namespace {

// What the release does before it fails: long enough to be seen running
// right after its start.
constexpr std::chrono::milliseconds kLifetime{1000};

#ifdef BREVANTO_BROKEN_USER_CRASHES
// The session with BrevantoClient, as BrevantoUser opens it; false when none
// could be had within the bound.
bool openSession(brevanto::test::WsTestClient& client) {
  const LinuxAppEnvironment environment;
  JsonConfig config(environment.getConfigFilePath());
  config.load();
  char folderName[] = "/tmp/brevanto-broken-user-XXXXXX";
  if (mkdtemp(folderName) == nullptr) return false;
  const std::filesystem::path folder = folderName;
  bool begun = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!begun && std::chrono::steady_clock::now() < deadline) {
    std::string error;
    const auto credentials = local_link_tls::readProductCredentials(
        environment.getSslFolder().toString(), config.getLocalCredentialKey(), error);
    if (credentials) {
      std::ofstream(folder / "cert.pem") << credentials->certificatePem;
      std::ofstream(folder / "key.pem") << credentials->keyPem;
      const brevanto::test::ClientCredentials files{folder / "cert.pem", folder / "key.pem"};
      if (client.connect(config.getStoredApiPort(), files, files.cert_file).empty()) {
        client.sendText(
            R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"BrevantoUser"}})");
        const auto answer = client.receiveText();
        begun = answer && answer->find("\"begun\"") != std::string::npos;
      }
    }
    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::filesystem::remove_all(folder);
  return begun;
}
#endif

}  // namespace

int main() {
#ifdef BREVANTO_BROKEN_USER_CRASHES
  brevanto::test::WsTestClient client;
  if (!openSession(client)) {
    std::fprintf(stderr, "broken user: no session with BrevantoClient\n");
    return 1;
  }
  std::this_thread::sleep_for(kLifetime);
  // A crash, as a fault in the release would end it.
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 1;
#else
  std::this_thread::sleep_for(kLifetime / 4);
  return 1;
#endif
}
