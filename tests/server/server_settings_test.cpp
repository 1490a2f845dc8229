/*
 * Checks how a command line, with or without a configuration file, becomes a ServerSettings, and
 * which input is refused with ConfigError. Most tests append one option to a minimal valid command
 * line and run it through a shared helper, so a refusal can be put down to that option. Accepted
 * forms are compared field by field, and refused ones follow in a loop of bad texts. The later
 * tests cover how file and command line combine, what adding a user needs, and errors that quote
 * the user's own text.
 */
#include "server/server_settings.h"

#include <gtest/gtest.h>

#include "server/config_error.h"
#include "tests/support/temp_dir.h"

namespace brevanto::server {
namespace {

using test::TempDir;

// Takes the arguments by value, so putting the program name in front leaves the caller's list
// alone. The argv pointers point into these strings, so the list must not change once they are
// collected.
ServerSettings parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "brevanto-transfer-server");
  std::vector<const char*> argv;
  for (const auto& a : arguments) argv.push_back(a.c_str());
  return ServerSettings::from_command_line(static_cast<int>(argv.size()), argv.data());
}

// The options a serving command line is given here as its minimum. Tests copy the list before
// appending, as it is shared.
const std::vector<std::string> kComplete = {"--cert",  "c.pem", "--key",          "k.pem",
                                            "--users", "u",     "--storage-root", "r"};

TEST(ServerSettings, DefaultsListenOnLoopbackAtTheTransferPort) {
  ServerSettings settings = parse(kComplete);
  EXPECT_EQ(settings.command, ServerSettings::Command::serve);
  EXPECT_EQ(settings.listen_address, "127.0.0.1");
  EXPECT_EQ(settings.port, 49221);
  // Everything before a logon has short time-outs.
  EXPECT_EQ(settings.logon_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(settings.server_name.empty());
  EXPECT_TRUE(settings.relays.empty());
  // Only the mode that keeps the password secret, and limits before any work.
  EXPECT_EQ(settings.encryption_modes, std::vector<EncryptionMode>{EncryptionMode::high});
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.max_connections_per_address, 20);
  EXPECT_EQ(settings.max_connections_per_user, 20) << "one account cannot hold every connection";
  EXPECT_EQ(settings.max_failed_logons, 10);
  EXPECT_EQ(settings.failed_logon_window, std::chrono::minutes(10));
  EXPECT_EQ(settings.max_relay_depth, 4);
  EXPECT_EQ(settings.iterations, 600000);
  EXPECT_EQ(settings.startups_start, 10);
  EXPECT_EQ(settings.startups_rate, 30);
  EXPECT_EQ(settings.startups_full, 100);
  EXPECT_EQ(settings.max_password_checks, 0) << "automatic";
}

// The three numbers are start, rate and full. A single number sets start and full alike with rate
// 100, so 20 reads as 20:100:20. A rate of 0 and a start equal to full are both accepted, as 5:0:5
// shows.
TEST(ServerSettings, MaxStartupsTakesSshdsFormOrOneNumber) {
  struct Case {
    const char* text;
    int start, rate, full;
  } cases[] = {
      {"10:30:100", 10, 30, 100},
      {"5:0:5", 5, 0, 5},
      {"20", 20, 100, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--max-startups", c.text});
    ServerSettings settings = parse(arguments);
    EXPECT_EQ(settings.startups_start, c.start);
    EXPECT_EQ(settings.startups_rate, c.rate);
    EXPECT_EQ(settings.startups_full, c.full);
  }
  // Among the refused: two or four fields, an empty field, a rate above 100, and a start above
  // full as in 100:30:10.
  for (const char* bad : {"", "0", "10:30", "10:101:100", "100:30:10", "a:b:c", "10:30:100:1",
                          "10::100", "-1:30:100"}) {
    SCOPED_TRACE(bad);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--max-startups", bad});
    EXPECT_THROW(parse(arguments), ConfigError);
  }
}

// The list keeps the order of first mention and drops repeats: " high , off, high " gives high,
// then off. Runs of blanks and commas count as one separator.
TEST(ServerSettings, EncryptionModesAreListedWithCommasOrBlanks) {
  using M = EncryptionMode;
  struct Case {
    const char* text;
    std::vector<EncryptionMode> modes;
  } cases[] = {
      {"high", {M::high}},
      {"high,none", {M::high, M::none}},
      {"off none  high", {M::off, M::none, M::high}},
      {" high , off, high ", {M::high, M::off}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--encryption-modes", c.text});
    EXPECT_EQ(parse(arguments).encryption_modes, c.modes);
  }
  // Separators alone name no mode and are refused like an empty text. One unknown name spoils the
  // whole list, and names are case-sensitive, so HIGH fails.
  for (const char* bad : {"", " , ", "strong", "high,medium", "HIGH"}) {
    SCOPED_TRACE(bad);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--encryption-modes", bad});
    EXPECT_THROW(parse(arguments), ConfigError);
  }
}

TEST(ServerSettings, FilePathsAreTakenFromTheFilesFolderAndTheCommandLineWins) {
  TempDir dir;
  auto config = dir.write("etc/server.conf",
                          "# server\n"
                          "port = 5000\n"
                          "cert = tls/server.pem\n"
                          "key = /srv/keys/server.key\n"
                          "users = users\n"
                          "storage-root = data\n"
                          "server-name = Transfer.Example.ORG\n"
                          "relay = backend=10.0.0.7\n"
                          "logon-timeout = 2.5\n"
                          "generate-key = true\n");
  // Port and users are in both places, and the command line's value replaces the file's. The relay
  // option adds up instead: one from the file and one from here make two.
  ServerSettings settings = parse({"--config", config.string(), "--port", "6000", "--users",
                                   "my-users", "--relay", "other=[::1]:7000"});
  EXPECT_EQ(settings.port, 6000);
  // A relative path in the file is resolved against etc, the file's folder. The absolute key path
  // stays as it is, and so does my-users, which came from the command line.
  EXPECT_EQ(settings.cert_file, dir / "etc" / "tls" / "server.pem");
  EXPECT_EQ(settings.key_file, "/srv/keys/server.key");
  EXPECT_EQ(settings.users_file, "my-users");
  EXPECT_EQ(settings.storage_root, dir / "etc" / "data");
  EXPECT_EQ(settings.server_name, "transfer.example.org");
  EXPECT_EQ(settings.logon_timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(settings.generate_key);
  ASSERT_EQ(settings.relays.size(), 2u);
  // The lookup ignores case. The server's own name has no entry, so it yields null.
  EXPECT_NE(settings.relay_for("BACKEND"), nullptr);
  EXPECT_EQ(settings.relay_for("transfer.example.org"), nullptr);
}

// Without a port the target gets 49221, the default transfer port. An IPv6 address needs brackets,
// which are stripped from the host, and the server name is lowercased.
TEST(ServerSettings, RelayTargetsAreReadInEveryForm) {
  struct Case {
    std::string text;
    std::string server, host;
    uint16_t port;
  } cases[] = {
      {"backend=10.0.0.7", "backend", "10.0.0.7", 49221},
      {"backend=node.example.org:5000", "backend", "node.example.org", 5000},
      {"Backend.Example=[::1]:5001", "backend.example", "::1", 5001},
      {"backend=[fe80::1]", "backend", "fe80::1", 49221},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--relay", c.text});
    ServerSettings settings = parse(arguments);
    ASSERT_EQ(settings.relays.size(), 1u);
    EXPECT_EQ(settings.relays[0].server, c.server);
    EXPECT_EQ(settings.relays[0].host, c.host);
    EXPECT_EQ(settings.relays[0].port, c.port);
  }
  // Each text breaks one part of name=host:port. 99999 is beyond the 65535 a port can hold, and
  // ::1:5000 without brackets does not show where the address ends.
  for (const char* bad :
       {"backend", "=10.0.0.7", "backend=", "backend=host:", "backend=host:99999", "backend=[::1",
        "backend=[::1]5000", "backend=::1:5000", "back end=host"}) {
    SCOPED_TRACE(bad);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--relay", bad});
    EXPECT_THROW(parse(arguments), ConfigError);
  }
}

TEST(ServerSettings, UdpSendBoundsLetTheUsualAsksThroughAndTakeOnlyWhatTheTransportCan) {
  // By default a client may ask what a lossy long link needs, but no floor.
  UdpSendBounds defaults = parse(kComplete).udp_send_bounds;
  EXPECT_EQ(defaults.max_ceiling, 0);
  EXPECT_EQ(defaults.max_floor, 0);
  EXPECT_EQ(defaults.max_aggressiveness, 2);
  EXPECT_EQ(defaults.max_loss_tolerance, 150);

  auto arguments = kComplete;
  arguments.insert(arguments.end(), {"--udp-max-ceiling", "24300000", "--udp-max-floor", "10200",
                                     "--udp-max-aggressiveness", "Medium",
                                     "--udp-max-loss-tolerance", "500"});
  UdpSendBounds set = parse(arguments).udp_send_bounds;
  EXPECT_EQ(set.max_ceiling, 24300000);
  EXPECT_EQ(set.max_floor, 10200);
  // The name is stored as a number and matched without regard to case: Medium becomes 1, below the
  // default of 2.
  EXPECT_EQ(set.max_aggressiveness, 1);
  EXPECT_EQ(set.max_loss_tolerance, 500);

  // 500 was accepted above and 501 is refused here, so 500 is the top of the loss tolerance. The
  // last row is refused as a pair: its floor of 200000 lies above its ceiling of 100000.
  const std::vector<std::vector<std::string>> bad = {
      {"--udp-max-ceiling", "5"},           {"--udp-max-ceiling", "-1"},
      {"--udp-max-ceiling", "3000000000"},  {"--udp-max-ceiling", "fast"},
      {"--udp-max-floor", "10000"},         {"--udp-max-aggressiveness", "3"},
      {"--udp-max-aggressiveness", "max"},  {"--udp-max-loss-tolerance", "0"},
      {"--udp-max-loss-tolerance", "501"},  {"--udp-max-loss-tolerance", "15%"},
      {"--udp-max-ceiling", "100000", "--udp-max-floor", "200000"},
  };
  for (const auto& options : bad) {
    SCOPED_TRACE(options[0] + " " + options[1]);
    // Starts again from the minimal list, or the options of the previous row would still be there
    // and could cause the error.
    arguments = kComplete;
    arguments.insert(arguments.end(), options.begin(), options.end());
    EXPECT_THROW(parse(arguments), ConfigError);
  }
}

TEST(ServerSettings, AddUserNeedsOnlyTheUsersFile) {
  ServerSettings settings = parse({"--add-user", "alice", "--users", "u", "--iterations", "2000"});
  EXPECT_EQ(settings.command, ServerSettings::Command::add_user);
  EXPECT_EQ(settings.add_user_name, "alice");
  EXPECT_EQ(settings.iterations, 2000);
  // Without a users file there is nowhere to add the user, so the command is refused.
  EXPECT_THROW(parse({"--add-user", "alice"}), ConfigError);
}

TEST(ServerSettings, IterationsOfTheConfigurationFileServeAddUserAndTheServer) {
  TempDir dir;
  auto config = dir.write("server.conf", "users = users\niterations = 5000\n");
  // The users file comes from the configuration file here, which satisfies add-user without
  // --users.
  EXPECT_EQ(parse({"--config", config.string(), "--add-user", "alice"}).iterations, 5000);
  auto arguments = kComplete;
  arguments.insert(arguments.end(), {"--config", config.string()});
  EXPECT_EQ(parse(arguments).iterations, 5000);
}

// The option parser's message fills in placeholders until none is left; a line,
// name or value that holds its own placeholder must still give an error.
TEST(ServerSettings, ErrorsQuotingAPlaceholderOfTheirOwnMessageEnd) {
  TempDir dir;
  // Each file's text is paired with what the error must contain. A percent sign is quoted as %25,
  // so %option% appears as %25option%25 and no longer looks like a placeholder.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"\x06%invalid_line%#%%%p 9999\n", "%25invalid_line%25"},
      {"%canonical_option% = 1\n", "%25canonical_option%25"},
      {"%option% = 1\n", "%25option%25"},
      {"port = 1\nport = %value%\n", "port"},
  };
  for (const auto& [text, quoted] : files) {
    SCOPED_TRACE(text);
    auto config = dir.write("server.conf", text);
    auto arguments = kComplete;
    arguments.insert(arguments.end(), {"--config", config.string()});
    // Caught by hand rather than with EXPECT_THROW, because the message itself is checked.
    // ADD_FAILURE is reached only when the parse returned normally.
    try {
      parse(arguments);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(quoted), std::string::npos) << e.what();
    }
  }
  try {
    // The same for an option name on the command line, where no file is involved.
    parse({"--%prefix%%option%"});
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("%25option%25"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace brevanto::server
