// The two drive programs as a user meets them: the exit status says whether
// every file asked for arrived, a failure's cause is shown once, and what
// another attempt cannot mend is not attempted again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_ca.h"

namespace brevanto::test {
namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
  return found;
}

struct Program {
  const char* name;
  const char* path;
  const char* again;  // what the program prints before another attempt
};
const Program kPrograms[] = {
    {"engine_drive", BREVANTO_ENGINE_DRIVE_PROGRAM, "attempt 2 of"},
    {"transfer_drive", BREVANTO_TRANSFER_DRIVE_PROGRAM, "restart 1 of"},
};

class DrivePrograms : public E2eTest, public ::testing::WithParamInterface<Program> {
 protected:
  ProgramRun drive(uint16_t port, const std::string& password, std::vector<std::string> rest,
                   std::filesystem::path ca = {}) {
    if (ca.empty()) ca = server_->ca_file();
    std::vector<std::string> arguments = {
        "--port", std::to_string(port), "--server", "localhost", "--ca", ca.string(), "--user",
        "alice",  "--no-progress"};
    // One more attempt than the first, so that a retry would show.
    if (std::string(GetParam().name) == "engine_drive")
      arguments.insert(arguments.end(), {"--attempts", "2"});
    else
      arguments.insert(arguments.end(), {"--restarts", "1"});
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return run_to_end(GetParam().path, arguments, password + "\n", std::chrono::seconds(120));
  }
};

TEST_P(DrivePrograms, ExitStatusCauseAndAttemptsTellWhatHappened) {
  write_file(stored("in/here.bin"), seeded_bytes(5000, 1));
  const std::filesystem::path down = work_ / "down";
  std::filesystem::create_directories(down);
  ReservedPort closed;
  struct Case {
    const char* what;
    uint16_t port;
    const char* password;
    std::vector<std::string> rest;
    int exit_code;
    const char* cause;  // shown once; nullptr: none looked for
  };
  // None of them is attempted a second time: it succeeds, or another attempt
  // cannot mend it.
  // clang-format off
  const Case cases[] = {
      {"every file arrives", server_->port(), "alice-password",
       {"download", down.string(), "in/here.bin"}, 0, nullptr},
      {"a name not stored among others", server_->port(), "alice-password",
       {"download", down.string(), "in/here.bin", "in/nowhere.bin"}, 1,
       "File 'in/nowhere.bin' could not be located"},
      {"a port where nothing listens", closed.port(), "alice-password",
       {"download", down.string(), "in/here.bin"}, 1, "Connection refused"},
      {"a wrong password", server_->port(), "not-her-password",
       {"download", down.string(), "in/here.bin"}, 1, "nvalid credentials"},
      {"a folder outside the user's", server_->port(), "alice-password",
       {"upload", "../../etc", (work_ / "down" / "in" / "here.bin").string()}, 1,
       "'..' in a name"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = drive(c.port, c.password, c.rest);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    if (c.cause != nullptr) {
      EXPECT_EQ(count(run.output, c.cause), 1u) << run.output;
    }
    EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
  }
}

// A server that goes away after the password went out, before the logon's
// answer, refused nothing: the attempt ends as a connection error, not an
// authentication error, and is made again.
TEST_P(DrivePrograms, AServerGoneBeforeTheLogonsAnswerIsTriedAgain) {
  TestCa ca(work_ / "ca");
  TestCredential credential = ca.leaf("server", {"localhost"});
  ServerTlsOptions tls;
  tls.credential = &credential;
  ScriptedPeer peer(tls);
  auto gone_before_the_answer = [](PeerConnection& c) {
    if (!c.read_line()) return;  // the connect line
    c.send("initiateSSLhandshake\n");
    if (!c.accept_tls() || !c.read_line()) return;  // the user line
    c.send("user=alice\nversion=24\ndomain=lab\n");
    for (auto line = c.read_line(); line && line->rfind("userdata ", 0) != 0;
         line = c.read_line()) {
    }
  };
  peer.start(gone_before_the_answer);
  peer.start_second(gone_before_the_answer);
  ProgramRun run =
      drive(peer.port(), "alice-password", {"download", (work_ / "down").string(), "in/here.bin"},
            ca.root().cert_file);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(count(run.output, GetParam().again), 1u) << run.output;
  EXPECT_NE(run.output.find("61"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Failed to connect control channel"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Authentication error"), std::string::npos) << run.output;
  EXPECT_TRUE(peer.finish());
}

// Over UDP nothing refuses a connection: a port where no server answers
// ends the attempt when the connect times out, and that is what the final
// line names (an attempt of its own is the engine drive's, which picks the
// transport).
TEST_F(E2eTest, AUdpServerThatDoesNotAnswerEndsAsAConnectThatFailedNotAnInternalError) {
  ReservedPort silent;
  ProgramRun run =
      run_to_end(BREVANTO_ENGINE_DRIVE_PROGRAM,
                 {"--port", std::to_string(silent.port()), "--server", "localhost", "--ca",
                  server_->ca_file().string(), "--user", "alice", "--no-progress", "--attempts",
                  "1", "--transport", "udp", "download", (work_ / "down").string(), "in/here.bin"},
                 "alice-password\n", std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("has timed out"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("completion code 61 (Failed to connect control channel)"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("INTERNAL_ERROR"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Both, DrivePrograms, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevanto::test
