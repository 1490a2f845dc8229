// The by-hand logon program against the real server: what an operator sees.

#include <gtest/gtest.h>

#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

TEST(TryLogon, PrintsTheServersAnswersAndExitsWithTheOutcome) {
  TransferServerOptions options;
  options.encryption_modes = {"high", "off"};
  TransferServerFixture server(options);
  struct Case {
    const char* name;
    std::string mode;
    std::string password;
    int exit_code;
    std::string last_answer;
  } cases[] = {
      {"right password", "high", "alice-password", 0, "< userdata-ok\n"},
      {"right password in the clear", "off", "alice-password", 0, "< userdata-ok\n"},
      {"wrong password", "high", "guess", 1, "< login rejected\n"},
      {"mode the server does not allow", "none", "alice-password", 1,
       "< xvq_pc: encryption mode 'none' is not allowed on this server; allowed: high, off\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_to_end(BREVANTO_TRY_LOGON_PROGRAM,
                                {"--port", std::to_string(server.port()), "--server", "localhost",
                                 "--ca", server.ca_file().string(), "--mode", c.mode, "--param",
                                 "os.name=Linux", "alice"},
                                c.password + "\n");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.last_answer), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(c.password), std::string::npos) << run.output;
  }
}

TEST(TryLogon, RefusesAServerItCannotVerify) {
  TransferServerFixture server;
  TransferServerFixture other;  // its certificate authority is not the server's
  ProgramRun run = run_to_end(BREVANTO_TRY_LOGON_PROGRAM,
                              {"--port", std::to_string(server.port()), "--server", "localhost",
                               "--ca", other.ca_file().string(), "alice"},
                              "alice-password\n");
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_NE(run.output.find("TLS handshake failed"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("userdata"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace brevanto::test
