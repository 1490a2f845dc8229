// The real BrevantoClient program in a temporary home, reached over its real
// local link (mutual TLS with the credentials it made) by the tests' own
// WebSocket client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "platform/instance_lock.h"
#include "tests/support/command_line_answers.h"
#include "tests/support/listeners.h"
#include "tests/support/other_user.h"
#include "tests/support/run_command.h"
#include "tests/support/running_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_request_config.h"

using namespace brevanto::test;

// Silence is proved by order: replies on a connection are read one after another, so a reply to
// any bad text would be read in place of the "begun" event. The id in _sid is then followed
// through the session's life: repeated by a second begin, emptied by the end, and different after
// a new begin.
TEST(ClientProgram, SessionsBeginAndEndWhileWhatIsNoCommandGetsNoAnswerAndTheLinkStays) {
  RunningClient program;
  auto client = program.connect();
  // None of these is answered; the begin_session after them is the first reply.
  for (const std::string& ignored :
       {std::string("not json"), std::string(R"({"type":"cmd","cmd":"begin_session"})"),
        std::string(R"({"type":"event","cmd":"begin_session","params":{}})"),
        link_command("no_such_command", {}),
        std::string(R"({"type":"cmd","cmd":{"nested":1},"params":{}})"), std::string("[1,2]")}) {
    ASSERT_TRUE(client->sendText(ignored));
  }
  ASSERT_TRUE(client->sendText(link_command("begin_session", link_session_params("BrevantoUser"))));
  const Json::Value begun = link_next(*client);
  EXPECT_EQ(begun["type"].asString(), "session_event");
  EXPECT_EQ(begun["state"].asString(), "begun");
  const std::string sid = begun["_sid"].asString();
  EXPECT_EQ(sid.size(), 36u);

  // A second begin repeats the session it has.
  client->sendText(link_command("begin_session", link_session_params("BrevantoWatchdog")));
  // The second begin names another session, yet the id stays the same, so a begin on a connection
  // that has a session does not replace it.
  EXPECT_EQ(link_next(*client)["_sid"].asString(), sid);

  client->sendText(link_command("end_session", Json::Value(Json::objectValue)));
  const Json::Value ended = link_next(*client);
  EXPECT_EQ(ended["state"].asString(), "ended");
  // JsonCpp reads a missing member as an empty string too, so the presence of _sid is checked
  // apart from its value.
  EXPECT_TRUE(ended.isMember("_sid"));
  EXPECT_EQ(ended["_sid"].asString(), "");

  // Ending again sends nothing: the next reply is the new session's.
  client->sendText(link_command("end_session", Json::Value(Json::objectValue)));
  // The parameters are empty this time: a session can begin without a session name.
  client->sendText(link_command("begin_session", Json::Value(Json::objectValue)));
  const Json::Value again = link_next(*client);
  EXPECT_EQ(again["state"].asString(), "begun");
  EXPECT_NE(again["_sid"].asString(), sid);
}

TEST(ClientProgram, RemoteCommandsAreRefusedWithoutASessionAndFromSessionsThatMayNotSendThem) {
  RunningClient program;
  struct Case {
    const char* what;
    const char* session;  // none when empty
    const char* name;
  } cases[] = {
      {"a command without a session", "", "shutdown"},
      {"the user program's command from the watchdog", "BrevantoWatchdog", "shutdown"},
      {"the watchdog's command from the user program", "BrevantoUser", "maintenance_shutdown"},
      {"a command nobody may send", "BrevantoUser", "no_such_command"},
      {"a session name of the launcher's", "Brevanto App", "create_transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain connect() has no session begun, which is what the first case needs. A new connection
    // for each case keeps one case's session from deciding the next.
    auto client = std::string(c.session).empty() ? program.connect() : program.session(c.session);
    client->sendText(link_remote("rmtcmd", "c-1", c.name, "the payload"));
    const Json::Value answer = link_next(*client);
    EXPECT_EQ(answer["type"].asString(), "rmtresp");
    EXPECT_EQ(link_inner(answer)["cmdid"].asString(), "c-1");
    EXPECT_EQ(link_inner(answer)["status"].asString(), "error");
    // The refusal carries the command's own payload back unchanged, along with its id.
    EXPECT_EQ(link_inner(answer)["payload"].asString(), "the payload");
  }
}

// Threads of the process now.
std::size_t threadsOf(pid_t pid) {
  // Linux keeps one directory per thread under /proc/<pid>/task, so counting the entries counts
  // the threads. The number is a snapshot, and the iterator throws when the process is gone.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++count;
  return count;
}

// Creates 300 transfers and starts none, so each accepted one goes on waiting. The limit is
// checked twice: in the number of creates answered "ok" and in the threads of the process.
TEST(ClientProgram, TransfersWaitingForTheirStartAreFewAndTheirThreadsWithThem) {
  RunningClient program;
  auto user = program.session("BrevantoUser");
  const std::string request =
      R"({"transferType":"API","transferConfig":{"com.brevanto.interactivetransfer.engine.mode":"SEND",)"
      R"("com.brevanto.interactivetransfer.engine.files":"/tmp/none","com.brevanto.interactivetransfer.engine.destination_dir":"/in",)"
      R"("app.grant":{"direction":"upload","files":["/tmp/none"],"for":"page","once":true}}})";
  // Taken after the session has begun, so that threads needed for the connection itself do not
  // count as growth.
  const std::size_t before = threadsOf(program.pid());
  int created = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "c-" + std::to_string(i);
    user->sendText(link_remote("rmtcmd", id, "create_transfer", request));
    Json::Value answer;
    // Other messages may come between the answers; they are passed over until the id matches. A
    // null value means that no message came, and it must end the loop or the wait would go on for
    // an answer that is not coming.
    do {
      answer = link_next(*user);
    } while (!answer.isNull() && link_inner(answer)["cmdid"] != id);
    ASSERT_FALSE(answer.isNull()) << "no answer to create " << i;
    if (link_inner(answer)["status"] == "ok") ++created;
  }
  // Of the 300 creates 32 are accepted and the other 268 are answered with another status. The
  // exact number also shows that no waiting transfer gave up its place during the loop.
  EXPECT_EQ(created, 32);
  // The accepted transfers are still waiting here, so their threads are in the count. With 10
  // threads before, the count must stay below 74; one thread for each of the 300 requests would
  // give 310.
  EXPECT_LT(threadsOf(program.pid()), before + 2 * 32)
      << "the waiting transfers' threads grew without a bound";
}

TEST(ClientProgram, ACommandRightAfterItsTransfersStartFindsTheTransferStartedEveryTime) {
  RunningClient program;
  auto user = program.session("BrevantoUser");
  // A server that never answers: each transfer stays connecting until cancelled.
  SilentListener server;
  TempDir work;
  const std::filesystem::path file = work.write("send/a.txt", "a");
  const std::string prefix = "com.brevanto.interactivetransfer.engine.";
  Json::Value config;
  config[prefix + "mode"] = "SEND";
  config[prefix + "files"] = file.string();
  config[prefix + "destination_dir"] = "/in";
  config[prefix + "url_list"] = "yzqtcp://localhost@127.0.0.1:" + std::to_string(server.port());
  config[prefix + "user"] = "alice";
  config[prefix + "password"] = "alice-password";
  brevanto::test::add_user_grant(config);
  Json::Value request;
  request["transferType"] = "API";
  request["transferConfig"] = config;
  const std::string text = Json::FastWriter().write(request);
  // The answer to command `id`, whenever it came; the transfers' events pass.
  std::map<std::string, Json::Value> answers;
  // Answers to commands sent together may come in either order. One that is read while another is
  // looked for is kept under its own id, so a later call finds it without reading the link. When
  // the link gives nothing more, the null value returned has no "ok" status and fails the caller's
  // check.
  const auto answerTo = [&](const std::string& id) {
    while (answers.count(id) == 0) {
      const Json::Value message = link_next(*user);
      if (message.isNull()) return Json::Value();
      if (message["type"] == "rmtresp") {
        const Json::Value inner = link_inner(message);
        answers[inner["cmdid"].asString()] = inner;
      }
    }
    return answers[id];
  };
  struct Case {
    const char* shows;
    const char* command;
    // Begins with a comma when not empty, because it is put between the id and the closing brace:
    // {"transferId":"x","bandwidth":"1000000"}. An empty one leaves {"transferId":"x"}.
    std::string payload;  // after the transfer id
  };
  const Case cases[] = {
      {"a cancel", "cancel_transfer", ""},
      {"a bandwidth change", "set_bandwidth", ",\"bandwidth\":\"1000000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    for (int i = 0; i < 15; ++i) {
      const std::string n = std::to_string(i);
      user->sendText(link_remote("rmtcmd", "create-" + n, "create_transfer", text));
      const Json::Value created = answerTo("create-" + n);
      ASSERT_EQ(created["status"], "ok") << created.toStyledString();
      // The answer's payload is itself JSON text inside the JSON answer, so it is parsed once more
      // to reach the id.
      const std::string id = link_parse(created["payload"].asString())["transferId"].asString();
      // Sent together, as a page's cancel right after its start.
      const std::string about = "{\"transferId\":\"" + id + "\"" + c.payload + "}";
      // Both commands go out before either answer is read. Waiting for the start's answer first
      // would put the start safely ahead and leave nothing to test.
      user->sendText(link_remote("rmtcmd", "start-" + n, "start_transfer", about));
      user->sendText(link_remote("rmtcmd", "then-" + n, c.command, about));
      EXPECT_EQ(answerTo("start-" + n)["status"], "ok") << i;
      EXPECT_EQ(answerTo("then-" + n)["status"], "ok") << i << ": ran before the start";
      // Ended, so that no attempt to connect is left over.
      if (std::string(c.command) != "cancel_transfer") {
        user->sendText(link_remote("rmtcmd", "end-" + n, "cancel_transfer", about));
        answerTo("end-" + n);
      }
    }
  }
}

// The command goes from the watchdog through the program to the user program, and the answer comes
// back the same way. Three senders answer the same command; the payload that reaches the watchdog
// tells whose answer was taken.
TEST(ClientProgram, AMaintenanceShutdownTakesOnlyTheUserProgramsAnswerAndStopsTheModules) {
  RunningClient program;
  auto watchdog = program.session("BrevantoWatchdog");
  auto user = program.session("BrevantoUser");
  watchdog->sendText(link_remote("rmtcmd", "m-1", "maintenance_shutdown", "planned"));
  const Json::Value relayed = link_next(*user);
  ASSERT_EQ(relayed["type"].asString(), "rmtcmd");
  // Read from the relayed command, not assumed to be "m-1". All three answers use it, so the
  // forged ones cannot be refused for a wrong id, just for who sent them.
  const std::string id = link_inner(relayed)["cmdid"].asString();
  EXPECT_EQ(link_inner(relayed)["cmdname"].asString(), "maintenance_shutdown");

  // Neither a connection without a session nor the watchdog may answer it.
  auto stranger = program.connect();
  stranger->sendText(link_remote("rmtresp", id, "maintenance_shutdown", "forged", "ok"));
  watchdog->sendText(link_remote("rmtresp", id, "maintenance_shutdown", "forged", "ok"));
  // Both are handled before the user program answers: a reply behind each.
  stranger->sendText(link_command("begin_session", link_session_params("")));
  EXPECT_EQ(link_next(*stranger)["state"].asString(), "begun");
  watchdog->sendText(link_command("begin_session", link_session_params("BrevantoWatchdog")));
  // This also shows that neither forged answer was passed on: it would have been queued for the
  // watchdog ahead of this reply and been read here instead.
  EXPECT_EQ(link_next(*watchdog)["state"].asString(), "begun");
  user->sendText(link_remote("rmtresp", id, "maintenance_shutdown", "from the user program", "ok"));

  const Json::Value answer = link_next(*watchdog);
  ASSERT_EQ(answer["type"].asString(), "rmtresp");
  EXPECT_EQ(link_inner(answer)["cmdid"].asString(), id);
  EXPECT_EQ(link_inner(answer)["payload"].asString(), "from the user program");
  EXPECT_EQ(link_inner(answer)["status"].asString(), "ok");
  // The session named is the watchdog's, which asked for the shutdown, not that of the user
  // program, which answered.
  EXPECT_EQ(link_inner(answer)["sessname"].asString(), "BrevantoWatchdog");
  // Then the modules stop: the link closes, the process stays until SIGTERM.
  EXPECT_TRUE(link_next(*watchdog).isNull());
  // 1001 is the WebSocket close code for an endpoint that is going away, so the link was closed in
  // order and not just cut.
  EXPECT_EQ(watchdog->closeCode(), 1001);
  EXPECT_TRUE(is_running(program.pid()));
  EXPECT_EQ(program.terminate(), 0);
}

TEST(ClientProgram, AShutdownWithoutTransfersTellsTheWatchdogFirstThenAnswersOk) {
  RunningClient program;
  auto watchdog = program.session("BrevantoWatchdog");
  auto user = program.session("BrevantoUser");
  user->sendText(link_remote("rmtcmd", "s-1", "shutdown", ""));
  // A status message has its fields at the top level, while the answer to a remote command is
  // wrapped and has to be read through link_inner.
  const Json::Value status = link_next(*watchdog);
  EXPECT_EQ(status["type"].asString(), "system_status");
  EXPECT_EQ(status["status"].asString(), "shut_down");
  const Json::Value answer = link_next(*user);
  EXPECT_EQ(link_inner(answer)["cmdid"].asString(), "s-1");
  EXPECT_EQ(link_inner(answer)["status"].asString(), "ok");
  // No message follows the answer: the link ends by itself, before terminate() sends the process
  // its signal.
  EXPECT_TRUE(link_next(*user).isNull());
  EXPECT_EQ(program.terminate(), 0);
}

TEST(ClientProgram, ALaunchRequestReachesEveryUserSessionOnceAndIsAcknowledged) {
  RunningClient program;
  auto launcher = program.connect();
  // Sends one request and takes the next message as its acknowledgement. That pairing holds
  // because the launcher's connection has no session and so gets none of the relayed requests.
  auto request = [&](const std::string& text) {
    launcher->sendText(link_command("interactive_request", Json::Value(text)));
    return link_next(*launcher);
  };
  const Json::Value none = request("first");
  EXPECT_EQ(none["type"].asString(), "interactive_request_failed");
  EXPECT_EQ(none["payload"].asString(),
            "No session established between BrevantoClient and BrevantoUser");

  auto first = program.session("BrevantoUser");
  auto watchdog = program.session("BrevantoWatchdog");
  // The same text failed a moment ago for want of a user session. It must still be relayed now, so
  // a request that reached nobody does not count as the first of a repetition.
  EXPECT_EQ(request("first")["type"].asString(), "interactive_request_ok");
  const Json::Value relayed = link_next(*first);
  EXPECT_EQ(relayed["type"].asString(), "interactive_request");
  EXPECT_EQ(relayed["payload"].asString(), "first");
  // The launcher's repetition is acknowledged but not relayed again.
  EXPECT_EQ(request("first")["type"].asString(), "interactive_request_ok");

  auto second = program.session("BrevantoUser");
  EXPECT_EQ(request("second")["type"].asString(), "interactive_request_ok");
  // Proves that the repeated "first" was not relayed: it would have been waiting here ahead of
  // "second".
  EXPECT_EQ(link_next(*first)["payload"].asString(), "second");
  // This session began after "first" was relayed, and its first message is "second": earlier
  // requests are not delivered late.
  EXPECT_EQ(link_next(*second)["payload"].asString(), "second");
  // The watchdog's session got none of them: its next message is its own.
  watchdog->sendText(link_command("end_session", Json::Value(Json::objectValue)));
  EXPECT_EQ(link_next(*watchdog)["state"].asString(), "ended");
}

TEST(ClientProgram, HangupAndBrokenPipesLeaveItRunningAndSigtermStopsItInOrder) {
  RunningClient program;
  auto user = program.session("BrevantoUser");
  // The default action of SIGHUP, as of SIGPIPE, is to end the process, so the program survives
  // these two lines just because it handles or ignores both.
  kill(program.pid(), SIGHUP);
  kill(program.pid(), SIGPIPE);
  // A client that goes away without closing leaves writes to a dead socket.
  program.connect()->disconnect();
  // A full round trip on the older connection shows that the program still serves its link, which
  // a look at the process alone would not.
  user->sendText(link_command("begin_session", link_session_params("BrevantoUser")));
  EXPECT_EQ(link_next(*user)["state"].asString(), "begun");
  EXPECT_TRUE(is_running(program.pid()));

  kill(program.pid(), SIGTERM);
  EXPECT_TRUE(link_next(*user).isNull());
  EXPECT_EQ(user->closeCode(), 1001);
  EXPECT_EQ(program.awaitExit(), 0);
}

TEST(ClientProgram, AnIndependentWebSocketClientOpensASessionOnlyWithTheProductCertificate) {
  RunningClient program;
  // The script is given the paths of the certificate and key, so both files must exist before it
  // runs.
  program.awaitCredentials();
  TempDir dir;
  // The script trusts the program's own certificate directly; the partial-chain flag lets a
  // certificate that is not a self-signed root serve as the trust anchor. It ends with 0 after
  // printing the event's type and state, and with 2 on an exception, which keeps a refusal apart
  // from Python's own exit code 1 for a script that fails to load.
  const auto script = dir.write("probe.py", R"PY(
import asyncio, json, ssl, sys, websockets
port, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.load_verify_locations(sys.argv[4])
    context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    if cert:
        context.load_cert_chain(cert, key)
    try:
        async with websockets.connect("wss://127.0.0.1:" + port, ssl=context, open_timeout=20) as ws:
            await ws.send(json.dumps({"type": "cmd", "cmd": "begin_session",
                                      "params": {"session_name": "BrevantoUser"}}))
            event = json.loads(await asyncio.wait_for(ws.recv(), 20))
            print(event["type"], event["state"])
            return 0
    except Exception as e:
        print("refused:", type(e).__name__)
        return 2
sys.exit(asyncio.run(main()))
)PY");
  auto run = [&](const ClientCredentials& credentials) {
    // The quotes around the certificate and key matter when they are empty: without them the shell
    // would drop both arguments and the trusted certificate would move into the place of the
    // first. An empty certificate makes the script connect without one.
    const std::string command =
        "/usr/bin/python3 " + script.string() + " " + std::to_string(program.port()) + " '" +
        credentials.cert_file.string() + "' '" + credentials.key_file.string() + "' " +
        program.credentials().cert_file.string() + " 2>&1";
    return run_command(command);
  };
  // The program may still be starting to listen.
  std::pair<int, std::string> accepted;
  ASSERT_TRUE(wait_until([&] {
    accepted = run(program.credentials());
    return accepted.first == 0;
  })) << accepted.second;
  EXPECT_EQ(accepted.second, "session_event begun\n");
  // Run after the accepted attempt, so the program is known to be listening and the failure cannot
  // come from a port that is not open yet.
  const auto refused = run({});
  EXPECT_EQ(refused.first, 2) << refused.second;
}

TEST(ClientProgram, LinkTextThatIsNotJsonIsLoggedOnlyByItsSize) {
  RunningClient program;
  auto client = program.connect();
  // The first text holds a terminal escape and a line break, which would let it write a log line
  // of its own. The second looks like a command but lacks its last brace, and spells a letter of a
  // field name as a JSON escape, so a search for the plain name would miss it.
  const std::string texts[] = {"password=hunter2\x1b[31m\n2024-01-01 ERROR forged line",
                               R"({"cmd":"begin_session","params":{"pass\u0077ord":"hunter3"})"};
  for (const std::string& text : texts) ASSERT_TRUE(client->sendText(text));
  // The link stays: the next command is answered.
  client->sendText(link_command("begin_session", link_session_params("BrevantoUser")));
  EXPECT_EQ(link_next(*client)["state"].asString(), "begun");
  for (const std::string& text : texts) {
    // The size is in bytes as sent: the second text, with its six-character escape, is logged as
    // "<59 bytes that are not JSON>".
    const std::string line = "failed to parse JSON object: <" + std::to_string(text.size()) +
                             " bytes that are not JSON>";
    EXPECT_TRUE(wait_until([&] { return program.logText().find(line) != std::string::npos; }))
        << line;
  }
  // Read after both lines have been waited for, so the search for leaks runs over a log that
  // already covers both texts.
  const std::string log = program.logText();
  for (const char* leak : {"hunter2", "hunter3", "\x1b", "forged line"}) {
    EXPECT_EQ(log.find(leak), std::string::npos) << leak;
  }
}

TEST(ClientProgram, ALinkPortAnotherUserHoldsIsLeftForOneTheOtherProgramsFindInTheConfiguration) {
  SKIP_WITHOUT_OTHER_USER();
  // Below the system's own ports: the ports the program moves on to are no
  // other test's free ports.
  auto other = OtherUserSockets::listening(20000, 30000);
  const auto held = other->line("listening ");
  ASSERT_TRUE(held) << other->output();
  Json::Value config;
  config["api-port"] = std::stoi(*held);
  RunningClient program({}, config);
  int moved = 0;
  // port() is the port the program was configured with and linkPort() the one found in its
  // configuration now; they differ once the program has moved and stored its choice.
  ASSERT_TRUE(wait_until([&] {
    moved = program.linkPort();
    return moved != program.port();
  })) << program.logText();
  // The user's own programs reach it there.
  auto user = program.session("BrevantoUser");
  // The program stores the port before it logs why: a session can begin in
  // between.
  const std::string line = "Link port " + *held +
                           " is held by another user's program; listening at " +
                           std::to_string(moved);
  EXPECT_TRUE(wait_until([&] { return program.logText().find(line) != std::string::npos; }))
      << program.logText();
}

// A socket of this user listening on 127.0.0.1 at a free port below the
// system's own ports: the ports the program moves on to are no other test's
// free ports.
class HeldPort {
 public:
  HeldPort() {
    // Close-on-exec keeps a program started by the test from inheriting the listener. An inherited
    // copy would hold the port even after close_now().
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The first port depends on the process id, so tests running side by side tend to begin at
    // different ports: process 12345 starts at 20000 + 3345 = 23345 and goes on to 23362. The
    // highest start is 28999, which still leaves 59 ports to try. A failed bind leaves the socket
    // unbound, so the same one serves for the next port.
    for (int port = 20000 + getpid() % 9000; fd_ >= 0 && port < 30000; port += 17) {
      sockaddr_in address = loopback(port);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 8) == 0) {
        port_ = port;
        return;
      }
    }
    // A fatal assertion returns from its function and cannot be used in a constructor. The failure
    // is recorded, the test goes on, and port() stays 0.
    ADD_FAILURE() << "no free port to hold";
  }
  ~HeldPort() { close_now(); }
  int port() const { return port_; }
  // May be called more than once: the descriptor is forgotten after the close, so the destructor
  // does not close a number that has since been given to something else.
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ClientProgram, ALinkPortAnotherProgramOfItsUserHoldsIsLeftForOneTheOtherProgramsFind) {
  // Another install of the product, or any program that took the port.
  HeldPort held;
  Json::Value config;
  config["api-port"] = held.port();
  RunningClient program({}, config);
  int moved = 0;
  ASSERT_TRUE(wait_until([&] {
    moved = program.linkPort();
    return moved != program.port();
  })) << program.logText();
  // The program looks for its new port upwards from the one it was refused.
  EXPECT_GT(moved, held.port());
  // The user's own programs reach it there.
  auto user = program.session("BrevantoUser");
  // The message tells who holds the port: here "another program of this user", in the test above
  // "another user's program".
  const std::string line = "Link port " + std::to_string(held.port()) +
                           " is held by another program of this user; listening at " +
                           std::to_string(moved);
  EXPECT_TRUE(wait_until([&] { return program.logText().find(line) != std::string::npos; }))
      << program.logText();
  // A case it handles: a warning that names the held port, no error.
  EXPECT_NE(program.logText().find("[WSAppListener-WARN] Cannot listen at wss://127.0.0.1:" +
                                   std::to_string(held.port())),
            std::string::npos)
      << program.logText();
  EXPECT_EQ(program.logText().find("-ERROR]"), std::string::npos) << program.logText();
}

TEST(ClientProgram, ASecondCopyForTheSameUserSaysSoAndEndsLeavingTheFirstAsItWas) {
  RunningClient program;
  auto user = program.session("BrevantoUser");
  const ProgramRun second = run_to_end(BREVANTO_CLIENT_PROGRAM, {""});
  EXPECT_EQ(second.exit_code, 1) << second.output;
  // The whole output is compared, so the second copy prints this one line and nothing else, and
  // the process id in it is the first copy's.
  EXPECT_EQ(second.output, "BrevantoClient is already running for this user (process " +
                               std::to_string(program.pid()) + "); this copy ends\n");
  // The second copy ended before it could move the link: the port stored in the configuration is
  // still the first one's.
  EXPECT_EQ(program.linkPort(), program.port());
  // The first one's session goes on.
  user->sendText(link_command("begin_session", link_session_params("BrevantoUser")));
  EXPECT_EQ(link_next(*user)["state"].asString(), "begun");
  EXPECT_EQ(program.terminate(), 0);
}

TEST(ClientProgram, AnEarlierRunOnItsWayOutIsWaitedForAndItsPortTaken) {
  // The earlier run as it ends: it still holds the one-copy lock and the port.
  HeldPort earlier;
  Json::Value config;
  config["api-port"] = earlier.port();
  std::unique_ptr<platform::InstanceLock> lock;
  std::filesystem::path lockFile;
  RunningClient program(
      [&](const AppEnvironment& environment) {
        // This runs before the program starts, so the new run finds the lock already taken. The
        // path and the lock live outside the callback because the test looks for the file and
        // releases the lock later.
        lockFile =
            std::filesystem::path(environment.getDataFolder().toString()) / "BrevantoClient.lock";
        std::filesystem::create_directories(lockFile.parent_path());
        // With no time to wait, the lock is either free at once or the test stops at the check
        // below.
        lock = std::make_unique<platform::InstanceLock>(lockFile.string(),
                                                        std::chrono::milliseconds(0));
        ASSERT_TRUE(lock->held());
        // The mark makes the difference from the test above: a holder that is ending is waited
        // for, while one that is simply running makes the new copy end with 1.
        lock->markEnding();
      },
      config);
  // The new run waits at the lock: it has the file open.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(program.pid()) + "/fd",
             std::filesystem::directory_options::skip_permission_denied)) {
      std::error_code error;
      // A descriptor can be closed between being listed and being read. The error code form then
      // gives an empty path, which does not match, where the other form would throw.
      if (std::filesystem::read_symlink(fd.path(), error) == lockFile) return true;
    }
    return false;
  }));
  // The port is freed before the lock. The other way round, the new run could pass the lock while
  // the port was still held and move to another one.
  earlier.close_now();
  lock.reset();
  auto user = program.session("BrevantoUser");
  EXPECT_EQ(program.linkPort(), earlier.port());
  // Both messages about a port held by someone else contain these words, so their absence shows
  // that the port was taken without a detour.
  EXPECT_EQ(program.logText().find("is held by"), std::string::npos) << program.logText();
}

TEST(ClientProgram, OldLogFilesOfTheProcessAndOfTransfersArePrunedAfterTheStart) {
  std::filesystem::path logs;
  std::filesystem::path transfers;
  const auto file = [](const std::filesystem::path& path, int daysOld) {
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement. The times are set after that,
    // since a later write would make the file new again.
    std::ofstream(path) << "a line";
    // The first entry is the access time and the second the modification time. For 8 days both lie
    // 8 * 86400 = 691200 seconds back.
    const timespec times[2] = {{time(nullptr) - daysOld * 86400L, 0},
                               {time(nullptr) - daysOld * 86400L, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  RunningClient program([&](const AppEnvironment& environment) {
    logs = std::filesystem::path(environment.getLogFolder().toString()) /
           environment.getAppFolderName().toString();
    transfers = environment.getTransferLogFolder().toString();
    // Each folder gets a file on either side of its age limit: the process's logs go somewhere
    // between 6 and 8 days, those of transfers already between 2 and 4.
    file(logs / "old.log", 8);
    file(logs / "recent.log", 6);
    file(transfers / "old.log", 4);
    file(transfers / "recent.log", 2);
  });
  // The pruning starts once the modules have, after the program made its key.
  EXPECT_TRUE(wait_until(
      [&] {
        return !std::filesystem::exists(logs / "old.log") &&
               !std::filesystem::exists(transfers / "old.log");
      },
      kKeyMakingBound));
  // Checked once both old files are gone, when the pruning has been at work in both folders; any
  // earlier, a file still being there would say nothing.
  EXPECT_TRUE(std::filesystem::exists(logs / "recent.log"));
  EXPECT_TRUE(std::filesystem::exists(transfers / "recent.log"));
}

TEST(ClientProgram, SigtermAndSigintTakeTheOrderedStopAfterAStartWithoutComplaints) {
  // Matches the end of a log line's tag, as in "[WSAppListener-WARN]", so the words ERROR or WARN
  // in a message's own text do not count.
  const std::regex complaint("-(ERROR|WARN)\\]");
  const struct {
    int signal;
    // The user program leaves the link as the programs stop together (its
    // close answered, its connection not yet ended), before the stop
    // reaches the link.
    bool userLeavesFirst;
  } rows[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& [signal, userLeavesFirst] : rows) {
    SCOPED_TRACE(std::string(strsignal(signal)) +
                 (userLeavesFirst ? ", the user leaving first" : ""));
    // The configuration as the programs keep it: private.
    RunningClient program([](const AppEnvironment& environment) {
      const std::filesystem::path file = environment.getConfigFilePath().toString();
      std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0700));
      // Setting permissions throws for a missing file, so the configuration must have been written
      // by the time this callback runs.
      std::filesystem::permissions(file, std::filesystem::perms(0600));
    });
    auto user = program.session("BrevantoUser");
    // A normal start in a fresh home: nothing to warn of.
    EXPECT_FALSE(std::regex_search(program.logText(), complaint)) << program.logText();
    if (userLeavesFirst) ASSERT_TRUE(user->sendClose(1001));
    kill(program.pid(), signal);
    if (!userLeavesFirst) EXPECT_TRUE(link_next(*user).isNull());
    // Where the user left first, 1001 is the code it sent itself; otherwise it is the program's.
    EXPECT_EQ(user->closeCode(), 1001);
    EXPECT_EQ(program.awaitExit(), 0);
    const std::string log = program.logText();
    EXPECT_NE(log.find("Application terminated"), std::string::npos) << log;
    // Warnings are allowed by now, unlike in the check after the start: the stop itself may cause
    // some, but no errors.
    EXPECT_EQ(log.find("-ERROR]"), std::string::npos) << log;
  }
}

TEST(ClientProgram, AStartThatCannotWriteItsLogEndsWithAFailure) {
  RunningClient program([](const AppEnvironment& environment) {
    const std::filesystem::path folder = environment.getLogFolder().toString();
    // Just the parent is created: the stream does not make folders, and the log folder's own name
    // must stay free for the file that blocks it.
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the log folder goes";
  });
  // No signal is sent: the program has to end by itself, with a failure code.
  EXPECT_EQ(program.awaitExit(), 1);
}

TEST(ClientProgram, AnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
  // Each row holds the arguments, the exit code and a pattern for the output. An unknown argument
  // gives 2, apart from the 1 of a start that fails. The help pattern uses (.|\n)* to cross lines,
  // which a plain dot does not do.
  expect_command_line_answers(
      BREVANTO_CLIENT_PROGRAM,
      {
          {{"--help"}, 0, "^Usage: BrevantoClient \\[options\\]\n(.|\n)*--version"},
          // The launcher hands an empty argument.
          {{"", "--version"}, 0, "^BrevantoClient [0-9]+(\\.[0-9]+)*\n$"},
          {{"--colour"}, 2, "^BrevantoClient: unknown argument '--colour' \\(see --help\\)\n$"},
      });
}
