// The remote agent of brevanto-transfer-server as a peer of its own writing
// sees it: launch requests taken or refused line by line, and the refusal of
// a bad request through the real program. The whole start with the engine is
// in the engine's agent tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/launch_request.h"
#include "tests/server/agent_peer.h"
#include "tests/server/logon_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using server::EncryptionMode;
using server::LaunchRequestReader;
using Result = LaunchRequestReader::Result;

// Gives launch requests to the reader line by line, and to a running server after logon, and
// checks what is taken, what is refused and the wording of the refusal. The reader tests need no
// server: they add lines to a LaunchRequestReader and look at the result of the adds, then at its
// fault or its request. The server tests talk over the control channel, where TLS and the logon
// must be done before the request is sent. The constant is a well-formed upload request in mode
// high; it ends in a blank, so a case can append further words.
const std::string kExecute =
    "execute xvq_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 "
    "-cleanlogs ";

TEST(LaunchRequest, LinesAreTakenUntilTheExecuteLineOrRefusedWithTheirReason) {
  // The member last is the result expected of the final line only. The lines before it are
  // expected to give more, unless the case ends in a fault.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Result last;
    const char* fault;  // part of the reason, for faults
  } const cases[] = {
      {"variables then the execute line", {"XVQ_LOGBASE=s1", "XVQ_HEARTBEATS=REQUESTED", kExecute},
       Result::complete, ""},
      {"the execute line alone", {kExecute}, Result::complete, ""},
      {"a value may hold blanks, quotes and equals signs",
       {"XVQ_MASTER_USER=\"a b=c\"", kExecute}, Result::complete, ""},
      {"a line without a name", {"=value"}, Result::fault, "NAME=value"},
      {"a lower-case name", {"xvq_logbase=x"}, Result::fault, "NAME=value"},
      {"a control character", {"XVQ_LOGBASE=a\tb"}, Result::fault, "control character"},
      {"an unknown agent", {"execute rm -target -sslauth serveronly -encryption high -slave "
                            "-streams 2 -cleanlogs"},
       Result::fault, "unknown agent 'rm'"},
      {"an unknown encryption", {"execute xvq_file_agnt -target -sslauth serveronly -encryption "
                                 "max -slave -streams 2 -cleanlogs"},
       Result::fault, "unknown encryption 'max'"},
      {"a missing word", {"execute xvq_file_agnt -target -sslauth serveronly -encryption high "
                          "-slave -streams 2"},
       Result::fault, "expected \"execute"},
      {"a word out of place", {"execute xvq_file_agnt -target -sslauth serveronly -encryption high "
                               "-slave -streams 3 -cleanlogs"},
       Result::fault, "expected \"execute"},
      {"a word after the trace", {kExecute + "-trace -more"}, Result::fault, "expected \"execute"},
      {"a line after the request", {kExecute, "XVQ_LOGBASE=late"}, Result::fault, "is over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A reader remembers the lines it has taken, as the refusal of a line after the execute line
    // shows, so cases cannot share one.
    LaunchRequestReader reader;
    Result result = Result::more;
    for (size_t i = 0; i < c.lines.size(); i++) {
      result = reader.add(c.lines[i]);
      // Fault cases are left out because an earlier line need not give more there: in "a line
      // after the request" the first line already gives complete, and only the second is the
      // fault.
      if (i + 1 < c.lines.size() && c.last != Result::fault) {
        EXPECT_EQ(result, Result::more);
      }
    }
    EXPECT_EQ(result, c.last);
    // Cases that end complete have an empty fault text, which find() reports at position 0 of
    // whatever string it searches, so this check says something about fault cases only.
    EXPECT_NE(reader.fault().find(c.fault), std::string::npos) << reader.fault();
  }
}

TEST(LaunchRequest, ExecuteLineGivesTheAgentItsRoleEncryptionAndTrace) {
  struct Case {
    const char* line;
    const char* agent;
    bool agent_is_source;
    EncryptionMode mode;
    bool trace;
  } const cases[] = {
      {"execute xvq_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 "
       "-cleanlogs ",
       "xvq_file_agnt", false, EncryptionMode::high, false},
      {"execute xvq_object_agnt -source -sslauth serveronly -encryption off -slave -streams 2 "
       "-cleanlogs -trace",
       "xvq_object_agnt", true, EncryptionMode::off, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LaunchRequestReader reader;
    // The same name is sent twice with different values. Both lines are taken, and the last check
    // of the loop expects "2", so the later value replaces the earlier one.
    ASSERT_EQ(reader.add("XVQ_STATISTICS_PERIOD=1"), Result::more);
    ASSERT_EQ(reader.add("XVQ_STATISTICS_PERIOD=2"), Result::more);
    ASSERT_EQ(reader.add(c.line), Result::complete);
    EXPECT_EQ(reader.request().agent, c.agent);
    EXPECT_EQ(reader.request().agent_is_source, c.agent_is_source);
    EXPECT_EQ(reader.request().encryption, c.mode);
    EXPECT_EQ(reader.request().trace, c.trace);
    EXPECT_EQ(reader.request().variables.at("XVQ_STATISTICS_PERIOD"), "2");
  }
}

TEST(LaunchRequest, TooManyVariablesAreRefused) {
  LaunchRequestReader reader;
  for (size_t i = 0; i < LaunchRequestReader::kMaxVariables; i++)
    ASSERT_EQ(reader.add("V" + std::to_string(i) + "=x"), Result::more);
  // The reader now holds its full number of names. V0 is among them, so this line only replaces a
  // value and is taken; ONE_MORE would be a further name and is refused.
  EXPECT_EQ(reader.add("V0=again"), Result::more);
  EXPECT_EQ(reader.add("ONE_MORE=x"), Result::fault);
}

TEST(AgentStage, BadLaunchRequestIsRefusedWithAProcessControllerLine) {
  struct Case {
    const char* what;
    std::string line;
    std::string answer;
  } const cases[] = {
      {"an unknown agent",
       "execute sh -target -sslauth serveronly -encryption off -slave -streams 2 -cleanlogs",
       "xvq_pc: unknown agent 'sh'\n"},
      {"an encryption other than the connection's", kExecute,
       "xvq_pc: the launch request asks for encryption 'high' on a connection in mode 'off'\n"},
  };
  TransferServerOptions options;
  options.encryption_modes = {"high", "none", "off"};
  TransferServerFixture server(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogonClient client(server.port());
    client.send("connect localhost pqz off\n");
    ASSERT_EQ(client.read_line(), "initiateSSLhandshake\n");
    ASSERT_TRUE(client.start_tls("off", server.ca_file(), "localhost"));
    ASSERT_EQ(client.log_on("alice", "alice-password", "os.name=Linux\\n"), "userdata-ok\n");
    // Both lines go out together. The variable line is in order and gets no answer, so the first
    // line read back is the answer to the execute line. In the second case that line is
    // well-formed and is refused only because it asks for high on a connection made in mode off.
    client.send("XVQ_LOGBASE=s1\n" + c.line + "\n");
    EXPECT_EQ(client.read_line(), c.answer);
  }
}

TEST(AgentStage, BrokerCommandsOfTheTestFileAreSentOnceTheAgentStarts) {
  TempDir dir;
  // Only the path is given to the server at its start; no file is there yet.
  fs::path commands = dir / "broker";
  TransferServerOptions options;
  options.extra_arguments = {"--broker-commands", commands.string()};
  TransferServerFixture server(options);
  // Read when an agent starts: written after the server.
  dir.write("broker", "<XMLCMD><cmd_origin>slave</cmd_origin></XMLCMD>\nbad\tline\n\nsecond\n");
  Agent agent = launch(server, "high", true, upload_profile(""));
  ASSERT_NE(agent.port, 0);
  std::vector<std::string> commands_seen;
  while (commands_seen.size() < 2) {
    std::string line = agent.control->read_line();
    // Without this stop an empty line would be counted below as one of the two commands.
    ASSERT_FALSE(line.empty());
    // Statistics lines may come in between, so they are passed over and not counted.
    if (line.rfind("stats_update:", 0) != 0) commands_seen.push_back(line);
  }
  // The file has four lines, of which the one holding a tab and the empty one must bring no
  // command. Had either been sent, it would stand second here in place of "second".
  EXPECT_EQ(commands_seen,
            (std::vector<std::string>{
                "command: BROKERCMD <XMLCMD><cmd_origin>slave</cmd_origin></XMLCMD>\n",
                "command: BROKERCMD second\n"}));
}

}  // namespace
}  // namespace brevanto::test
