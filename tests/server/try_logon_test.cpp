// The by-hand logon program against the real server: what an operator sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hosts_file_only.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

// Runs the logon program against a live server fixture and judges it only by its exit status and
// its output. A test builds the arguments from the fixture's port and CA file, hands the password
// over apart from them as a newline-ended string, then searches the output for a text that names
// the outcome. The expected statuses run from 0 for a logon to 4 for a failed connection, and one
// test holds the text of --help to the same numbers. Fixtures are locals of their test, so the
// server outlives the runs made against it.
TEST(TryLogon, PrintsTheServersAnswersAndExitsWithTheOutcome) {
  TransferServerOptions options;
  // Leaves out "none", which the last case asks for; the refusal expected there lists these modes
  // in this order.
  options.encryption_modes = {"high", "off"};
  TransferServerFixture server(options);
  struct Case {
    const char* name;
    std::string mode;
    std::string password;
    int exit_code;
    // Searched for anywhere in the output, newline included, so the end of the line must match
    // too.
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
    // The password must not be echoed. A new case needs one that no expected line contains: "log"
    // would fail on "login rejected".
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
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_NE(run.output.find("TLS handshake failed"), std::string::npos) << run.output;
  // "userdata" begins the answer to an accepted logon, so its absence shows that the program
  // stopped at the handshake.
  EXPECT_EQ(run.output.find("userdata"), std::string::npos) << run.output;
}

// Each cause that ends the program before a logon has its own status, as
// --help lists them, and the line names the cause.
TEST(TryLogon, EndsEachFailureWithTheStatusItsHelpLists) {
  TransferServerFixture server;
  TempDir work;
  ReservedPort closed;
  // Never created in the fresh directory, so opening it fails; the argument and the expected cause
  // both use this path.
  const std::string missing = (work.path() / "nowhere.pem").string();
  struct Case {
    const char* shows;
    // Each case breaks one thing only: both CA file cases name the live server's port, so status 2
    // cannot come from the connection.
    std::vector<std::string> arguments;
    int exit_code;
    std::string cause;
  } cases[] = {
      {"a CA file that is not there",
       {"--port", std::to_string(server.port()), "--ca", missing, "alice"},
       2,
       "--ca " + missing + ": No such file or directory"},
      {"a CA file that holds no certificate",
       {"--port", std::to_string(server.port()), "--ca", work.write("empty.pem", "none\n").string(),
        "alice"},
       2,
       "no PEM certificate in it"},
      {"a port where nothing listens",
       {"--port", std::to_string(closed.port()), "--ca", server.ca_file().string(), "alice"},
       4,
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    ProgramRun run = run_to_end(BREVANTO_TRY_LOGON_PROGRAM, c.arguments, "alice-password\n");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.cause), std::string::npos) << run.output;
  }
  const ProgramRun help = run_to_end(BREVANTO_TRY_LOGON_PROGRAM, {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.output;
  // The leading newline and two spaces make each status start a line of its own, while the rest of
  // its wording may change.
  for (const char* line : {"Exit status:\n", "\n  0  logged on", "\n  1  the server refused",
                           "\n  2  bad options", "\n  3  the TLS handshake failed",
                           "\n  4  connection: host not found"})
    EXPECT_NE(help.output.find(line), std::string::npos) << line << "\n" << help.output;
}

TEST(TryLogon, AHostNameNotFoundIsAConnectionFailure) {
  if (run_in_private_mounts("a name lookup from /etc/hosts alone")) return;
  TempDir work;
  HostsFileOnly lookups(work.path());
  // Without lookups limited to the hosts file the result would hang on the machine's resolver, so
  // the test skips.
  if (!lookups.active()) GTEST_SKIP() << lookups.error();
  TransferServerFixture server;
  ProgramRun run = run_to_end(BREVANTO_TRY_LOGON_PROGRAM,
                              {"--host", "nowhere.invalid", "--port", std::to_string(server.port()),
                               "--ca", server.ca_file().string(), "alice"},
                              "alice-password\n");
  // A refused connection also gives 4, so the message below is what tells the two causes apart.
  EXPECT_EQ(run.exit_code, 4) << run.output;
  EXPECT_NE(run.output.find("host not found: nowhere.invalid"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace brevanto::test
