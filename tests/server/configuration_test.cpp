// Starting the real program: bad configurations are refused with a clear
// message and a non-zero exit, the key can be made on first start, and users
// are added to the users file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "server/user_store.h"
#include "tests/server/logon_client.h"
#include "tests/support/command_line_answers.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using brevanto::server::UserStore;

// Runs the real program with chosen settings and judges it by its exit code, its output and log,
// and the files it leaves behind. The BadConfiguration tests share one folder of certificates,
// keys and users files, made once; arguments() starts from settings that work and applies a test's
// changes. Several tests add a second fault on purpose, such as a missing storage root or a port
// in use, so that the program ends by itself at a known step and its earlier output can be read.
// Other tests keep a server running and log on to it, and the AddUser tests read the users file
// back through UserStore.
constexpr char kPrefix[] = "brevanto-transfer-server: ";

// The mask drops the file type and keeps the permission, set-id and sticky bits: a private regular
// file has st_mode 0100600 and gives 0600. The struct starts zeroed, so a file that cannot be
// looked up gives 0 and fails a comparison with 0600.
mode_t mode_of(const fs::path& file) {
  struct stat info {};
  stat(file.c_str(), &info);
  return info.st_mode & 07777;
}

// Has the program itself write the users file, with the password as a line of its input and not
// among its arguments. The 1000 iterations keep the hashing quick and are just enough: 999 is
// refused in a test below.
ProgramRun add_user(const fs::path& users, const std::string& name, const std::string& password,
                    const std::string& iterations = "1000") {
  return TransferServerFixture::run(
      {"--add-user", name, "--users", users.string(), "--iterations", iterations}, password + "\n");
}

// A folder with everything a server needs; each case spoils one thing.
class BadConfiguration : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the keys and certificates are made only once.
  // Since the tests share these files, one that needs a file with other permissions makes its own
  // copy, as the test with locked-users does.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs::create_directories(dir_->path() / "ca");
    // The CA works in a subfolder; what the tests need is copied from there to the names that
    // path() is asked for.
    ca_ = new TestCa(dir_->path() / "ca");
    TestCredential server = ca_->leaf("server", {"localhost"});
    // A certificate for the same name but with a key of its own. Only the key is copied out, to be
    // paired with server.pem as the key that does not belong.
    TestCredential other = ca_->leaf("other", {"localhost"});
    CertSpec ec_spec;
    ec_spec.common_name = "localhost";
    ec_spec.dns_names = {"localhost"};
    ec_spec.key = KeyKind::ec_p256;
    TestCredential ec = ca_->issue("ec", ec_spec);
    TestCredential expired = ca_->expired("expired", {"localhost"});
    CertSpec future_spec;
    future_spec.common_name = "localhost";
    future_spec.dns_names = {"localhost"};
    // It becomes valid only two days from now, so it stays not yet valid for as long as the tests
    // run.
    future_spec.valid_from_days = 2;
    TestCredential future = ca_->issue("future", future_spec);
    CertSpec soon_spec;
    soon_spec.common_name = "localhost";
    soon_spec.dns_names = {"localhost"};
    // Ten days lie within the month in which the program warns, yet the certificate is still
    // valid, so the start goes on.
    soon_spec.valid_to_days = 10;
    TestCredential soon = ca_->issue("soon", soon_spec);
    TestCredential wild = ca_->wildcard_leaf("wild", "example.org");
    // Certificate and key are copied in pairs, since a case about the certificate must bring the
    // key that belongs to it.
    for (const TestCredential* credential : {&expired, &future, &soon, &wild}) {
      fs::copy_file(credential->chain_file, dir_->path() / (credential->name + ".pem"));
      fs::copy_file(credential->key_file, dir_->path() / (credential->name + ".key"));
    }
    fs::copy_file(server.chain_file, dir_->path() / "server.pem");
    fs::copy_file(server.key_file, dir_->path() / "server.key");
    fs::copy_file(other.key_file, dir_->path() / "other.key");
    fs::copy_file(ec.chain_file, dir_->path() / "ec.pem");
    fs::copy_file(ec.key_file, dir_->path() / "ec.key");
    fs::copy_file(server.key_file, dir_->path() / "shared.key");
    // This is the right key for server.pem, so its permissions are the only thing left to refuse.
    fs::permissions(dir_->path() / "shared.key", fs::perms(0644));
    dir_->write("garbage.key", "not a key\n");
    // Private permissions take this file past the check that refuses shared.key, so that it is
    // refused for its content.
    fs::permissions(dir_->path() / "garbage.key", fs::perms(0600));
    fs::create_directories(dir_->path() / "root");
    fs::create_directories(dir_->path() / "folder-users");
    ASSERT_EQ(add_user(dir_->path() / "users", "alice", "alice-password").exit_code, 0);
    dir_->write("bad-users", "# users\nalice:pbkdf2-sha256:1000:xx\n");
    dir_->write("empty-users", "# nobody yet\n");
    // Made private like the file that the program writes itself, so that the content of these two
    // files is what gets refused.
    fs::permissions(dir_->path() / "bad-users", fs::perms(0600));
    fs::permissions(dir_->path() / "empty-users", fs::perms(0600));
    dir_->write("unknown.conf", "colour = blue\n");
  }
  static void TearDownTestSuite() {
    // The CA goes first because its files lie inside the folder that dir_ owns.
    delete ca_;
    delete dir_;
  }

  // The settings of a server that would start, with `changes` applied:
  // "--name" "value" replaces (or adds) a setting, "--name" "" removes it.
  static std::vector<std::string> arguments(const std::vector<std::string>& changes) {
    // With port 0 the system picks a free port, so a run cannot fail on a port that something else
    // holds.
    std::vector<std::pair<std::string, std::string>> settings = {
        {"--listen", "127.0.0.1"},      {"--port", "0"},
        {"--cert", path("server.pem")}, {"--key", path("server.key")},
        {"--users", path("users")},     {"--storage-root", path("root")},
    };
    // Names and values are taken in pairs; a last name without a value would be passed over.
    for (size_t i = 0; i + 1 < changes.size(); i += 2) {
      auto found = std::find_if(settings.begin(), settings.end(),
                                [&](const auto& s) { return s.first == changes[i]; });
      // The old pair is removed first, and a new one is added only if the value is not empty. So
      // {"--port", "70000"} takes out port 0 and appends 70000 at the end, while {"--cert", ""}
      // leaves no certificate setting at all.
      if (found != settings.end()) settings.erase(found);
      if (!changes[i + 1].empty()) settings.emplace_back(changes[i], changes[i + 1]);
    }
    std::vector<std::string> flat;
    for (const auto& [name, value] : settings) {
      flat.push_back(name);
      flat.push_back(value);
    }
    return flat;
  }
  // Needs dir_, which is null until the suite is set up. Tables of cases that call it must
  // therefore be built inside a test body, not as constants outside.
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

  // Static because the setup of the suite has no test object to keep them in. Both are owned here
  // and deleted in TearDownTestSuite.
  static TempDir* dir_;
  static TestCa* ca_;
};
TempDir* BadConfiguration::dir_ = nullptr;
TestCa* BadConfiguration::ca_ = nullptr;

// The changes are name and value pairs in the form that arguments() takes.
struct BadCase {
  const char* name;
  std::vector<std::string> changes;
  const char* message;  // part of the one-line message
};

TEST_F(BadConfiguration, IsRefusedWithAClearMessageAndANonZeroExit) {
  // Each case must be wrong in one way only, or another message could come first. That is why a
  // changed certificate usually brings its own key: expired.pem with the key of server.pem would
  // also be a key that does not belong. The missing certificate keeps server.key, as there is
  // nothing to compare it with.
  const BadCase cases[] = {
      {"missing key file", {"--key", path("nowhere.key")}, "cannot read key file"},
      {"key file open to others", {"--key", path("shared.key")}, "open to other users"},
      {"key of another certificate", {"--key", path("other.key")}, "does not belong"},
      {"key file without a key", {"--key", path("garbage.key")}, "no unencrypted PEM private key"},
      {"key that is not RSA", {"--cert", path("ec.pem"), "--key", path("ec.key")}, "RSA key"},
      {"missing certificate file", {"--cert", path("nowhere.pem")}, "cannot read certificate file"},
      {"expired certificate",
       {"--cert", path("expired.pem"), "--key", path("expired.key")},
       "expired.pem expired on "},
      {"certificate not valid yet",
       {"--cert", path("future.pem"), "--key", path("future.key")},
       "future.pem is not valid before "},
      {"port out of range", {"--port", "70000"}, "'port' must be a number from 0 to 65535"},
      {"port not a number", {"--port", "49x"}, "'port' must be a number"},
      {"missing users file", {"--users", path("nobody")}, "cannot read users file"},
      {"users file that is a folder", {"--users", path("folder-users")}, "is not a file"},
      {"malformed users file", {"--users", path("bad-users")}, "line 2"},
      {"users file without users", {"--users", path("empty-users")}, "holds no user"},
      {"missing storage root", {"--storage-root", path("no-root")}, "storage root"},
      {"storage root that is a file", {"--storage-root", path("users")}, "storage root"},
      {"no certificate setting", {"--cert", ""}, "missing setting 'cert'"},
      {"no users setting", {"--users", ""}, "missing setting 'users'"},
      {"listen address that is a name", {"--listen", "localhost"}, "numeric"},
      {"relay without a server name", {"--relay", "127.0.0.1:5000"}, "'relay'"},
      {"relay with port 0", {"--relay", "backend=127.0.0.1:0"}, "'relay'"},
      {"relay naming this server",
       {"--server-name", "front", "--relay", "front=10.0.0.1"},
       "names this server itself"},
      {"unknown log level", {"--log-level", "loud"}, "'log-level'"},
      {"logon time-out of zero", {"--logon-timeout", "0"}, "'logon-timeout'"},
      {"unknown option", {"--colour", "blue"}, "see --help"},
      {"unknown setting in the configuration file",
       {"--config", path("unknown.conf")},
       "unknown.conf"},
      {"missing configuration file", {"--config", path("nowhere.conf")}, "nowhere.conf"},
      {"configuration file that is a folder", {"--config", path("root")}, "is a folder"},
      {"unknown encryption mode", {"--encryption-modes", "high,strong"}, "'strong'"},
      {"no connections per address", {"--max-connections-per-address", "0"},
       "'max-connections-per-address'"},
      {"no connections per user", {"--max-connections-per-user", "0"},
       "'max-connections-per-user'"},
      {"failed-logon window of zero", {"--failed-logon-window", "0"}, "'failed-logon-window'"},
      {"relay depth of zero", {"--max-relay-depth", "0"}, "'max-relay-depth'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun result = TransferServerFixture::run(arguments(c.changes));
    EXPECT_EQ(result.exit_code, 2);
    // Searching backwards from position 0 can match only at the very start, so the output must
    // begin with the prefix and nothing may be printed ahead of the refusal.
    EXPECT_EQ(result.output.rfind(kPrefix, 0), 0u) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

TEST_F(BadConfiguration, PortInUseIsRefused) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The same address that arguments() gives to --listen, so that the two really compete for the
  // port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // The port was bound as 0 and the local struct still says so; this call fills in the one the
  // system chose. It is in network byte order, hence ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));

  ProgramRun result = TransferServerFixture::run(arguments({"--port", port}));
  // The socket must stay open until the program has ended, or the port would be free again and the
  // server would start.
  close(fd);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.output.find("cannot listen on 127.0.0.1:" + port), std::string::npos)
      << result.output;
}

TEST_F(BadConfiguration, UsersFileWithoutReadPermissionIsRefused) {
  // Root can read a file whatever its mode, so without giving up that privilege the users file
  // would be read and nothing refused.
  RUN_AS_UNPRIVILEGED_USER({{"BREVANTO_TRANSFER_SERVER", TransferServerFixture::program().string()}});
  // The folder is shared by the whole suite, so the permissions are taken from a copy and the
  // users file stays usable for the other tests.
  fs::copy_file(path("users"), path("locked-users"), fs::copy_options::overwrite_existing);
  fs::permissions(path("locked-users"), fs::perms::none);
  ProgramRun result = TransferServerFixture::run(arguments({"--users", path("locked-users")}));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.output.find("cannot read users file"), std::string::npos) << result.output;
}

TEST_F(BadConfiguration, ACertificateThatExpiresWithinAMonthIsWarnedOfAtStart) {
  const struct {
    const char* name;
    bool warned;
  } cases[] = {{"soon", true}, {"server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cert = path(std::string(c.name) + ".pem");
    // The missing storage root ends the start right after the certificate.
    ProgramRun result = TransferServerFixture::run(
        arguments({"--cert", cert, "--key", path(std::string(c.name) + ".key"), "--storage-root",
                   path("no-root"), "--log-level", "warning"}));
    // The exit code comes from the missing storage root in both cases; the warning alone does not
    // stop the program.
    EXPECT_EQ(result.exit_code, 2);
    // The certificate was issued for ten days a little before the program looks at it. With some
    // seconds already gone only 9 whole days are left, so the pattern takes 9 as well as 10.
    const bool warned =
        std::regex_search(result.output, std::regex("-WARN\\] the certificate in " + cert +
                                                    " expires on [-0-9]+ [:0-9]+ UTC, in (9|10) "
                                                    "days; peers refuse it from then on"));
    EXPECT_EQ(warned, c.warned) << result.output;
  }
}

TEST_F(BadConfiguration, ACertificateThatDoesNotNameTheServerNameIsWarnedOfAtStart) {
  // The text in names goes into a regular expression as it is, so the dots and the star of a
  // wildcard name are escaped.
  const struct {
    const char* cert;
    const char* serverName;
    const char* names;  // what the warning says the certificate names; none: no warning
  } cases[] = {
      {"server", "localhost", nullptr},
      {"server", "transfer.example.org", "localhost"},
      {"wild", "transfer.example.org", nullptr},
      // A wildcard stands for one label only, as peers check it.
      {"wild", "a.transfer.example.org", "\\*\\.example\\.org"},
      {"wild", "example.org", "\\*\\.example\\.org"},
  };
  // A port taken ends the start at its last step, after the warning.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(held, 1), 0);
  // Fetches the port that the system chose, which is then given to the program in all the cases.
  getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.serverName);
    const std::string cert = path(std::string(c.cert) + ".pem");
    ProgramRun result = TransferServerFixture::run(
        arguments({"--cert", cert, "--key", path(std::string(c.cert) + ".key"), "--port", port,
                   "--server-name", c.serverName, "--log-level", "warning"}));
    EXPECT_EQ(result.exit_code, 2);
    // Where no warning is expected the pattern takes any text without a comma as the names. A
    // warning that lists unexpected names is then still found and fails the test.
    const std::regex warning(std::string("-WARN\\] the certificate in ") + cert + " names " +
                             (c.names ? c.names : "[^,]+") + ", not the server-name '" +
                             c.serverName + "': peers that connect to that name refuse it");
    EXPECT_EQ(std::regex_search(result.output, warning), c.names != nullptr) << result.output;
  }
  // Closed only after the last case: with the port free, the program would go on to serve and not
  // end by itself.
  close(held);
}

TEST(ServerProgram, PrintsItsCertificatesFingerprintForColleaguesToCompare) {
  TransferServerFixture server;
  // The openssl tool works out the fingerprint independently, so the test does not compare the
  // program with its own reckoning.
  const auto [status, openssl] = run_command("openssl x509 -noout -fingerprint -sha256 -in '" +
                                             server.cert_file().string() + "'");
  ASSERT_EQ(status, 0) << openssl;
  // "sha256 Fingerprint=AB:CD:...".
  const std::string fingerprint = openssl.substr(openssl.find('=') + 1);
  // The label up to the equals sign has been cut off: "sha256 Fingerprint=AB:CD" leaves "AB:CD",
  // the form in which the server must print it.
  EXPECT_NE(TempDir::read(server.dir() / "server.out")
                .find("brevanto-transfer-server certificate SHA-256 fingerprint " + fingerprint),
            std::string::npos)
      << TempDir::read(server.dir() / "server.out");
}

TEST_F(BadConfiguration, StorageRootTheServerCannotWriteIsRefused) {
  // Mode 0555 does not keep root from writing, so the refusal can be seen only as an ordinary
  // user.
  RUN_AS_UNPRIVILEGED_USER(
      {{"BREVANTO_TRANSFER_SERVER", TransferServerFixture::program().string()}});
  fs::create_directories(path("locked-root"));
  fs::permissions(path("locked-root"), fs::perms(0555));
  ProgramRun result =
      TransferServerFixture::run(arguments({"--storage-root", path("locked-root")}));
  EXPECT_EQ(result.exit_code, 2);
  // Compares the message from the first character to its line end. The program runs as the same
  // user as this process, so geteuid() gives the uid it must name.
  EXPECT_EQ(result.output.rfind(std::string(kPrefix) + "storage root " + path("locked-root") +
                                    " is not writable by this server (uid " +
                                    std::to_string(geteuid()) + "): Permission denied\n",
                                0),
            0u)
      << result.output;
}

// Neither --cert nor --users is given, which would be refused for a normal start; these options
// must be answered before the settings are checked.
TEST(ServerProgram, AnswersHelpAndVersionWithoutSettings) {
  expect_command_line_answers(
      TransferServerFixture::program(),
      {
          // Two looks rather than one pattern across the lines: the standard
          // library's matcher recurses once a character over the whole text.
          {{"--help"}, 0, "^Usage: brevanto-transfer-server \\[options\\]:?\n"},
          {{"--help"}, 0, "\n.*--version"},
          {{"--version"}, 0, "^brevanto-transfer-server [0-9]+(\\.[0-9]+)*\n$"},
      });
}

TEST(ServerProgram, HangupIsLoggedAndLeavesItServing) {
  TransferServerFixture server;
  // The second round shows that the signal is still handled after it came once. It is sent only
  // when the first has been logged, because two pending signals of the same kind can merge into
  // one.
  for (int i = 0; i < 2; ++i) {
    server.signal(SIGHUP);
    // The signal is handled some time after it is sent, so the log is read again until the line is
    // there.
    ASSERT_TRUE(wait_until([&] {
      const std::string log = server.log();
      size_t count = 0;
      // Counts the line in the whole log, which keeps the lines of earlier rounds: the first round
      // waits for one, the second for two. Starting at + 1 moves the search past the match just
      // counted.
      for (size_t at = log.find("SIGHUP: nothing to reload"); at != std::string::npos;
           at = log.find("SIGHUP: nothing to reload", at + 1)) {
        ++count;
      }
      return count == static_cast<size_t>(i + 1);
    })) << server.log();
  }
  // A full logon, not just an open port, shows that the server still works after the signals.
  LogonClient client(server.port());
  client.send("connect localhost pqz high\n");
  ASSERT_EQ(client.read_line(), "initiateSSLhandshake\n");
  ASSERT_TRUE(client.start_tls("high", server.ca_file(), "localhost"));
  EXPECT_EQ(client.log_on("alice", "alice-password", "a=1\\n"), "userdata-ok\n");
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(ServerProgram, TheInstalledSampleConfigurationIsReadWholeAndMakesTheKey) {
  // Its paths are the system's; every other setting is read as a first start reads it.
  TempDir dir;
  // These options stand beside the sample's own settings and put the users file, certificate and
  // key into the test's folder.
  const std::vector<std::string> files = {
      "--config", BREVANTO_SERVER_SAMPLE_CONFIG, "--users", (dir / "users").string(),
      "--cert",   (dir / "server.pem").string(), "--key",   (dir / "server.key").string()};
  std::vector<std::string> add = files;
  add.insert(add.end(), {"--add-user", "alice"});
  // The sample's key size and password hashing are the real ones: slow
  // under a sanitizer on a busy machine, so the bound is wide.
  ProgramRun added = TransferServerFixture::run(add, "alice-password\n", std::chrono::minutes(2));
  ASSERT_EQ(added.exit_code, 0) << added.output;
  // The storage root stops it right after the key and the users file.
  std::vector<std::string> serve = files;
  // The folder is never made, so this start ends with a refusal instead of serving on.
  serve.insert(serve.end(), {"--storage-root", (dir / "not-made").string()});
  ProgramRun served = TransferServerFixture::run(serve, "", std::chrono::minutes(2));
  EXPECT_EQ(served.exit_code, 2);
  // Getting as far as the storage root means that the sample was read without complaint; a setting
  // the program does not know would have ended it with another message.
  EXPECT_NE(served.output.find("storage root " + (dir / "not-made").string()), std::string::npos)
      << served.output;
  EXPECT_EQ(mode_of(dir / "server.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "server.pem"), 0600u);
}

TEST(GeneratedKey, IsPrivateRsaNamesTheServerAndServesALogon) {
  TransferServerOptions options;
  // No certificate is prepared for this server; it must make the key and the certificate itself
  // before it can serve.
  options.generate_key = true;
  options.server_name = "gen.test";
  TransferServerFixture server(options);
  EXPECT_EQ(mode_of(server.key_file()), 0600u);
  EXPECT_EQ(mode_of(server.cert_file()), 0600u);

  LogonClient client(server.port());
  client.send("connect gen.test pqz high\n");
  ASSERT_EQ(client.read_line(), "initiateSSLhandshake\n");
  // The handshake is checked against gen.test, so the generated certificate must carry the name
  // set as server_name.
  ASSERT_TRUE(client.start_tls("high", server.ca_file(), "gen.test"));
  // The key is only lent by the certificate: it must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(client.peer_certificate());
  EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
  // The options above ask for no key size, so this is the size the server is expected to use when
  // left to itself.
  EXPECT_EQ(EVP_PKEY_get_bits(key), 3072);
  EXPECT_EQ(client.log_on("alice", "alice-password", "a=1\\n"), "userdata-ok\n");
}

TEST(GeneratedKey, IsKeptOnLaterStartsAndNeverMadeBesideAnOrphan) {
  TempDir dir;
  // Gives the program the same certificate and key paths at each call, so that a later start finds
  // what an earlier one left.
  auto start = [&](const std::string& users) {
    // The missing users file stops the program right after the key step.
    return TransferServerFixture::run({"--generate-key", "--cert", (dir / "c.pem").string(),
                                       "--key", (dir / "k.pem").string(), "--users",
                                       (dir / users).string(), "--storage-root", dir.str(),
                                       "--server-name", "gen.test"});
  };
  ProgramRun first = start("no-users");
  // The message about the users file shows that the program got past the key step; only then are
  // the files read below worth comparing.
  ASSERT_NE(first.output.find("cannot read users file"), std::string::npos) << first.output;
  std::string key = TempDir::read(dir / "k.pem");
  std::string cert = TempDir::read(dir / "c.pem");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);

  // The result is not looked at, since what counts is that both files are still the same byte for
  // byte.
  start("no-users");
  EXPECT_EQ(TempDir::read(dir / "k.pem"), key);
  EXPECT_EQ(TempDir::read(dir / "c.pem"), cert);

  // Leaves the certificate without its key. A newly made key could not belong to it, so the
  // program must refuse and leave the key file missing.
  fs::remove(dir / "k.pem");
  ProgramRun orphan = start("no-users");
  EXPECT_EQ(orphan.exit_code, 2);
  EXPECT_NE(orphan.output.find("will not generate a key"), std::string::npos) << orphan.output;
  EXPECT_FALSE(fs::exists(dir / "k.pem"));
}

TEST(AddUser, WritesAPrivateFileAndKeepsTheOtherLines) {
  TempDir dir;
  fs::path users = dir / "users";
  ASSERT_EQ(add_user(users, "alice", "first-password").exit_code, 0);
  ASSERT_EQ(add_user(users, "bob", "bob-password").exit_code, 0);
  EXPECT_EQ(mode_of(users), 0600u);
  std::string before = TempDir::read(users);
  // Bob was added last, so this takes his line to the end of the file, salt and hash included; it
  // must turn up unchanged after alice's new password.
  std::string bob_line = before.substr(before.find("bob:"));

  // A new password for alice replaces her line only.
  ASSERT_EQ(add_user(users, "alice", "second-password").exit_code, 0);
  std::string after = TempDir::read(users);
  EXPECT_EQ(after.rfind("# ", 0), 0u);
  EXPECT_NE(after.find(bob_line), std::string::npos);
  // The first and the last match are the same one only if alice has a single line, so her old line
  // is gone and not just followed by a new one.
  EXPECT_EQ(after.find("alice:"), after.rfind("alice:"));
  EXPECT_NE(after.find("alice:pbkdf2-sha256:1000:"), std::string::npos);
  // Checked again because the change of password rewrites the file, which must not open it to
  // others.
  EXPECT_EQ(mode_of(users), 0600u);

  UserStore store(users);
  EXPECT_EQ(store.verify("alice", "second-password"), UserStore::Verdict::accepted);
  EXPECT_EQ(store.verify("alice", "first-password"), UserStore::Verdict::wrong_password);
  EXPECT_EQ(store.verify("bob", "bob-password"), UserStore::Verdict::accepted);
  // Nothing but the users file and its private lock file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(mode_of(dir / "users.lock"), 0600u);
}

TEST(AddUser, RefusesBadInputAndLeavesTheFileAsItWas) {
  TempDir dir;
  fs::path users = dir / "users";
  ASSERT_EQ(add_user(users, "alice", "alice-password").exit_code, 0);
  const std::string before = TempDir::read(users);
  // A colon separates the fields of a line, as in "alice:pbkdf2-sha256:1000:", so a name with one
  // would shift the fields after it. The 999 iterations are one below the number that add_user()
  // gives by default and that is taken.
  struct Case {
    const char* name;
    std::string user, password, iterations;
  } cases[] = {
      {"name that is a path", "../alice", "pw", "1000"},
      {"name with a colon", "al:ice", "pw", "1000"},
      {"empty password", "bob", "", "1000"},
      {"too few iterations", "bob", "pw", "999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun result = add_user(users, c.user, c.password, c.iterations);
    EXPECT_EQ(result.exit_code, 2) << result.output;
    // Compared after each case, so a refused call that changed the file is reported under the case
    // that did it.
    EXPECT_EQ(TempDir::read(users), before);
  }

  // The missing folder must be named in the refusal and not be made on the way.
  ProgramRun missing = add_user(dir / "missing" / "users", "bob", "pw");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.output.find("folder " + (dir / "missing").string() + " does not exist"),
            std::string::npos)
      << missing.output;

  // An existing line that cannot be read stops the adding of another user: bob is not appended,
  // and the text stays for its owner to repair.
  dir.write("broken", "alice:something else\n");
  ProgramRun result = add_user(dir / "broken", "bob", "pw");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.output.find("line 1"), std::string::npos) << result.output;
  EXPECT_EQ(TempDir::read(dir / "broken"), "alice:something else\n");
}

// Each user is added by a process of its own that works on the same file. If they did not take
// turns, two could start from the same content and the later one would drop the line of the
// earlier.
TEST(AddUser, UsersAddedAtTheSameTimeAreAllKept) {
  TempDir dir;
  fs::path users = dir / "users";
  constexpr int kUsers = 16;
  // Has its full size from the start, so each thread writes only to its own element and the vector
  // never moves under them.
  std::vector<ProgramRun> runs(kUsers);
  std::vector<std::thread> adders;
  for (int i = 0; i < kUsers; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is used by reference and outlives them thanks to the join below.
    adders.emplace_back([&, i] {
      runs[i] = add_user(users, "user" + std::to_string(i), "password" + std::to_string(i));
    });
  }
  // The results and the users file may be read only when all the threads have ended.
  for (auto& adder : adders) adder.join();
  UserStore store(users);
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(runs[i].exit_code, 0) << runs[i].output;
    EXPECT_EQ(store.verify("user" + std::to_string(i), "password" + std::to_string(i)),
              UserStore::Verdict::accepted)
        << i;
  }
}

TEST(AddUser, LockFileIsNeverTakenThroughALink) {
  TempDir dir;
  TempDir elsewhere;
  // The link points to a file that does not exist, so opening the lock file through it for
  // creation would make that file in the other folder.
  fs::create_symlink(elsewhere / "planted", dir / "users.lock");
  ProgramRun result = add_user(dir / "users", "alice", "pw");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.output.find("is a link"), std::string::npos) << result.output;
  EXPECT_FALSE(fs::exists(elsewhere / "planted"));
  // The refusal must come before anything is written, so there is no users file either.
  EXPECT_FALSE(fs::exists(dir / "users"));
}

}  // namespace
}  // namespace brevanto::test
