// A server certificate the client refuses, through the transfer library's
// tool as a user meets it: the message says which of the two it was, a
// certificate for another name or one no authority of this machine signed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/test_ca.h"

namespace brevanto::test {
namespace {

class CertificateRejection : public E2eTest {};

TEST_F(CertificateRejection, TheMessageSaysWhetherTheNameOrTheTrustFailed) {
  write_file(stored("in/here.bin"), seeded_bytes(100, 1));
  TempDir elsewhere;
  const TestCa stranger(elsewhere.path(), KeyKind::ec_p256);
  const std::string rejected = "Brevanto Server's SSL certificate was rejected. ";
  struct Case {
    const char* what;
    std::string server;  // the name connected to, which the certificate must carry
    std::string ca;
    std::string cause;
  } cases[] = {
      {"a certificate for another name", "transfer.example.org", server_->ca_file().string(),
       rejected + "It does not name the server 'transfer.example.org' that was connected to"},
      {"a certificate no trusted authority signed", "localhost", stranger.root().cert_file.string(),
       rejected + "It is not signed by an authority this machine trusts ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path down = work_ / "down";
    const ProgramRun run = run_to_end(
        BREVANTO_TRANSFER_DRIVE_PROGRAM,
        {"--port", std::to_string(server_->port()), "--server", c.server, "--ca", c.ca, "--user",
         "alice", "--no-progress", "--restarts", "0", "download", down.string(), "in/here.bin"},
        "alice-password\n", std::chrono::seconds(120));
    EXPECT_NE(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(c.cause), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("  Brevanto Server's"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(down / "in/here.bin"));
  }
}

}  // namespace
}  // namespace brevanto::test
