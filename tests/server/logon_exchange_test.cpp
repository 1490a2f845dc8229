// The logon exchange of the real brevanto-transfer-server, driven byte by
// byte by a peer written from the exchange itself.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "tests/server/logon_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

// Each test here starts or shares a real transfer server on the loopback interface and plays the
// peer against it with LogonClient, comparing the lines that come back with exact expected text. A
// conversation runs in a fixed order: connect line, "initiateSSLhandshake", TLS handshake, user
// line with its three answers, parameter block, userdata line, and finally the line that ends the
// logon. LogonExchange tests share one server per suite, so they leave it able to serve. Tests
// that need other options or a damaged users file start a server of their own. Refusals are
// checked twice, by their text and by the connection closing after it.
const std::string kPassword = "alice-password";
// What an engine sends: entries ended by a literal backslash-n.
const std::string kBlock =
    "com.brevanto.interactivetransfer.connection.agent=localhost\\n"
    "os.name=Linux\\n";

// A server that serves every encryption mode.
TransferServerOptions all_modes() {
  TransferServerOptions options;
  // "none" and "off" have to be named here because a server started with default options answers
  // them with a refusal.
  options.encryption_modes = {"high", "none", "off"};
  return options;
}

// One server for the tests that need nothing special from it.
class LogonExchange : public ::testing::Test {
 protected:
  // GoogleTest also calls this inherited hook for the two parameterized suites derived from this
  // class. Suites run one after another, so the single static pointer serves each in turn, and
  // every suite gets a fresh server with its own log.
  static void SetUpTestSuite() { server_ = new TransferServerFixture(all_modes()); }
  static void TearDownTestSuite() {
    delete server_;
    // The next suite to run assigns the pointer again, so no stale address is left in between.
    server_ = nullptr;
  }
  static TransferServerFixture& server() { return *server_; }

  // Connect line, "initiateSSLhandshake" and the handshake of `mode`.
  static std::unique_ptr<LogonClient> connected(const std::string& mode = "high") {
    return handshaken(server().port(), server().ca_file(), mode);
  }

  static TransferServerFixture* server_;
};
TransferServerFixture* LogonExchange::server_ = nullptr;

class LogonInEachMode : public LogonExchange, public ::testing::WithParamInterface<const char*> {};

TEST_P(LogonInEachMode, FollowsTheGoldenTranscriptAndClosesWhenThePeerDoes) {
  const std::string mode = GetParam();
  // This test goes through the steps by hand instead of using connected() and log_on(), so that
  // each line of the transcript is compared by itself.
  LogonClient client(server().port());
  client.send("connect localhost pqz " + mode + "\n");
  EXPECT_EQ(client.read_line(), "initiateSSLhandshake\n");
  ASSERT_TRUE(client.start_tls(mode, server().ca_file(), "localhost"));
  if (mode == "high") {
    // "high" may settle on either version, but its suite must encrypt. The other two modes are
    // pinned to TLS 1.2 with a NULL suite, which authenticates the server without encrypting. For
    // "off" these values describe the handshake just finished, since TLS is already dropped at
    // this point.
    EXPECT_TRUE(client.tls_version() == "TLSv1.2" || client.tls_version() == "TLSv1.3");
    EXPECT_EQ(client.cipher_name().find("NULL"), std::string::npos) << client.cipher_name();
  } else {
    EXPECT_EQ(client.tls_version(), "TLSv1.2");
    EXPECT_NE(client.cipher_name().find("NULL"), std::string::npos) << client.cipher_name();
  }
  // "off": the client reads the answers from the bare socket, so the server
  // must have dropped TLS too.
  EXPECT_EQ(client.tls_in_use(), mode != "off");

  client.send("user \"alice\" version=24\n");
  EXPECT_EQ(client.read_line(), "user=alice\n");
  EXPECT_EQ(client.read_line(), "version=24\n");
  EXPECT_EQ(client.read_line(), "domain=localhost\n");
  client.send("pqz_param " + kBlock + "\n");
  // The password is encrypted with the key of the certificate from the handshake, so this works in
  // "off" too, although the line itself then travels over the bare socket.
  client.send("userdata " + client.encrypt_password(kPassword) + "\n");
  EXPECT_EQ(client.read_line(), "userdata-ok\n");

  // Only the sending side is closed, so the client can still read and see that the server closes
  // in response and adds nothing after "userdata-ok".
  client.shutdown_write();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(client.unread(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, LogonInEachMode, ::testing::Values("high", "none", "off"));

// A conversation that the server ends: the peer's lines up to the point where
// the server answers with `expected` (a whole line, or its start when it ends
// with a blank) and closes the connection.
struct Refusal {
  // Becomes part of the GoogleTest test name, so it has to be unique among the cases and made of
  // letters and digits only.
  const char* name;
  std::string connect;     // the first bytes sent
  std::string user_line;   // empty: the answer to `connect` is expected
  std::string after_user;  // empty: the answer to `user_line` is expected;
                           // "{password:X}" stands for X encrypted
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedLogon : public LogonExchange, public ::testing::WithParamInterface<Refusal> {};

// Replaces the first "{password:X}" in the text by X encrypted for this server, so the handshake
// must be finished before the call. In "userdata {password:not-alice}" the mark starts at 9 and is
// 10 long, and the brace is at 28: the password is the 28 - 9 - 10 = 9 characters from 19, and 20
// characters are replaced. Text without the mark comes back unchanged, which lets a case send a
// malformed userdata line as it stands.
std::string with_password(std::string text, const LogonClient& client) {
  const std::string mark = "{password:";
  size_t at = text.find(mark);
  if (at == std::string::npos) return text;
  size_t end = text.find('}', at);
  std::string password = text.substr(at + mark.size(), end - at - mark.size());
  return text.replace(at, end + 1 - at, client.encrypt_password(password));
}

// A trailing blank in `expected` selects a comparison of the start only. "xvq_pc: " thus accepts a
// line with any reason after these 8 characters, while "login rejected\n" has to match in full.
void expect_answer(const std::string& line, const std::string& expected) {
  if (!expected.empty() && expected.back() == ' ') {
    EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
    // read_line also returns a partial line when the connection ends, so the line feed shows that
    // the answer arrived whole.
    EXPECT_EQ(line.back(), '\n');
  } else {
    EXPECT_EQ(line, expected);
  }
}

// Runs one case to the depth its fields ask for: an empty user_line expects the refusal right
// after the connect bytes, an empty after_user expects it after the user line, and otherwise it
// must follow the password stage. The steps before the refusal use ASSERT, because a wrong answer
// there would make the later comparisons meaningless.
TEST_P(RefusedLogon, IsAnsweredAndTheConnectionCloses) {
  const Refusal& c = GetParam();
  LogonClient client(server().port());
  client.send(c.connect);
  std::string line = client.read_line();
  if (c.user_line.empty()) {
    expect_answer(line, c.expected);
  } else {
    ASSERT_EQ(line, "initiateSSLhandshake\n");
    ASSERT_TRUE(client.start_tls("high", server().ca_file(), "localhost"));
    client.send(c.user_line);
    line = client.read_line();
    if (c.after_user.empty()) {
      expect_answer(line, c.expected);
    } else {
      // The name starts at 6, just after `user "`. For `user "mallory" version=24` the closing
      // quote is at 13, which gives 7 characters. An unknown user must therefore get the same
      // three answers as a known one.
      ASSERT_EQ(line, "user=" + c.user_line.substr(6, c.user_line.find('"', 6) - 6) + "\n");
      ASSERT_EQ(client.read_line(), "version=24\n");
      ASSERT_EQ(client.read_line(), "domain=localhost\n");
      client.send(with_password(c.after_user, client));
      expect_answer(client.read_line(), c.expected);
    }
  }
  EXPECT_TRUE(client.closed_by_server());
}

// For the cases that must get past the user line, so that what follows it is the cause of the
// refusal.
const std::string kGoodUser = "user \"alice\" version=24\n";

// In these texts "\\n" is the two-character mark that ends a block entry, while "\n" ends the
// line. A wrong password, an unknown user and a password the server cannot decode must all get the
// same "login rejected", so the answer does not tell them apart. The two block faults are sent
// with the right password, which leaves the block as the only reason to refuse. The last case
// sends extra bytes along with the connect line: they must lead to a refusal instead of being
// taken as the start of the handshake.
INSTANTIATE_TEST_SUITE_P(
    Exchange, RefusedLogon,
    ::testing::Values(
        Refusal{"WrongPassword", "connect localhost pqz high\n", kGoodUser,
                "pqz_param a=1\\n\nuserdata {password:not-alice}\n", "login rejected\n"},
        Refusal{"UnknownUser", "connect localhost pqz high\n", "user \"mallory\" version=24\n",
                "pqz_param a=1\\n\nuserdata {password:alice-password}\n", "login rejected\n"},
        Refusal{"PasswordNotEncryptedForThisServer", "connect localhost pqz high\n", kGoodUser,
                "userdata bm90IGVuY3J5cHRlZA==\n", "login rejected\n"},
        Refusal{"PasswordNotBase64", "connect localhost pqz high\n", kGoodUser, "userdata ***\n",
                "login rejected\n"},
        Refusal{"BlockEntryWithoutEquals", "connect localhost pqz high\n", kGoodUser,
                "pqz_param a=1\\nnovalue\\n\nuserdata {password:alice-password}\n",
                "pqz_param FAULT "},
        Refusal{"BlockWithoutFinalEndMark", "connect localhost pqz high\n", kGoodUser,
                "pqz_param a=1\\nb=2\nuserdata {password:alice-password}\n", "pqz_param FAULT "},
        Refusal{"UnexpectedLineDuringLogon", "connect localhost pqz high\n", kGoodUser,
                "launch the agent\n", "xvq_pc: "},
        Refusal{"UserLineWithoutQuotes", "connect localhost pqz high\n", "user alice version=24\n",
                "", "xvq_pc: "},
        Refusal{"UserLineWithoutVersion", "connect localhost pqz high\n", "user \"alice\"\n", "",
                "xvq_pc: "},
        Refusal{"UserNameThatIsAPath", "connect localhost pqz high\n",
                "user \"../alice\" version=24\n", "", "xvq_pc: "},
        Refusal{"NotAConnectLine", "hello\n", "", "", "xvq_pc: "},
        Refusal{"UnknownEncryptionWord", "connect localhost pqz medium\n", "", "", "xvq_pc: "},
        Refusal{"ConnectLineWithCarriageReturn", "connect localhost pqz high\r\n", "", "",
                "xvq_pc: "},
        Refusal{"BytesBeforeTheHandshake", "connect localhost pqz high\nuser", "", "", "xvq_pc: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogonExchange, LinesSplitAcrossReadsAreTakenWhole) {
  // "high" makes the server assemble lines from one-byte TLS records, and "off" from one-byte
  // writes on the bare socket after TLS has been dropped.
  for (std::string mode : {"high", "off"}) {
    SCOPED_TRACE(mode);
    LogonClient client(server().port());
    client.send_byte_by_byte("connect localhost pqz " + mode + "\n");
    EXPECT_EQ(client.read_line(), "initiateSSLhandshake\n");
    ASSERT_TRUE(client.start_tls(mode, server().ca_file(), "localhost"));
    client.send_byte_by_byte("user \"alice\" version=24\n");
    EXPECT_EQ(client.read_line(), "user=alice\n");
    EXPECT_EQ(client.read_line(), "version=24\n");
    EXPECT_EQ(client.read_line(), "domain=localhost\n");
    // The parameter lines and the userdata line go out without waiting for an answer in between,
    // so the server has to find the line ends by itself.
    client.send_byte_by_byte(pqz_param_lines(kBlock) + "userdata " +
                             client.encrypt_password(kPassword) + "\n");
    EXPECT_EQ(client.read_line(), "userdata-ok\n");
  }
}

TEST_F(LogonExchange, ParameterBlockChunksUpToTheirBoundaryAreAccepted) {
  // 1988 bytes travel in one "pqz_param " line, 1989 in two, the second chunk
  // starting inside an entry.
  for (size_t size : {size_t{1988}, size_t{1989}, size_t{3 * 1988 + 5}}) {
    SCOPED_TRACE(size);
    // "x=" and the end mark take 2 bytes each, so size - 4 letters fill the rest. At 1989 the
    // first chunk ends with the backslash and the second holds only the "n", so the end mark
    // itself is split and is recognised only once the chunks are joined. The largest size, 5969,
    // makes three full lines and a fourth of 5 bytes.
    std::string block = "x=" + std::string(size - 4, 'v') + "\\n";
    ASSERT_EQ(block.size(), size);
    auto client = connected();
    EXPECT_EQ(client->log_on("alice", kPassword, block), "userdata-ok\n");
  }
}

TEST_F(LogonExchange, LineOverTheLimitIsRefusedAndOneAtTheLimitIsRead) {
  // 4096 bytes is the longest line; the refusal's reason shows which path ran.
  LogonClient at_limit(server().port());
  at_limit.send(std::string(4096, 'x') + "\n");
  std::string answer = at_limit.read_line();
  // The line feed does not count towards the 4096 bytes. A line of exactly that length is read and
  // then refused for its content, so the reason starts with "expected" and does not speak of
  // length.
  EXPECT_EQ(answer.rfind("xvq_pc: expected", 0), 0u) << answer;
  EXPECT_TRUE(at_limit.closed_by_server());

  LogonClient over_limit(server().port());
  over_limit.send(std::string(4097, 'x') + "\n");
  EXPECT_EQ(over_limit.read_line(), "xvq_pc: line longer than 4096 bytes\n");
  EXPECT_TRUE(over_limit.closed_by_server());

  // Also under TLS, and without any line feed at all.
  auto client = connected();
  // These 6006 bytes hold no line feed, so the server has to refuse as soon as the limit is
  // passed. Waiting for the end of the line would leave it collecting bytes until some time-out.
  client->send("user \"" + std::string(6000, 'a'));
  EXPECT_EQ(client->read_line(), "xvq_pc: line longer than 4096 bytes\n");
  EXPECT_TRUE(client->closed_by_server());
}

// start_tls returns false whichever side gives up, so each adjustment has to leave the client
// willing to go through with its odd offer. Otherwise the case would pass without the server
// having refused anything.
TEST_F(LogonExchange, HandshakeRefusesProtocolsAndCiphersOutsideTheMode) {
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(SSL_CTX*)> adjust;
  } cases[] = {
      {"TLS 1.1 in high mode", "high",
       [](SSL_CTX* ctx) {
         // At its higher security levels OpenSSL itself turns down TLS 1.1 and the NULL ciphers.
         // Level 0 lets the client make the offer, so that the decision falls to the server.
         SSL_CTX_set_security_level(ctx, 0);
         SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
       }},
      {"NULL ciphers in high mode", "high",
       [](SSL_CTX* ctx) {
         SSL_CTX_set_security_level(ctx, 0);
         // SSL_CTX_set_cipher_list governs TLS 1.2 and below only. Without this cap the two sides
         // could agree on a TLS 1.3 suite and the handshake would succeed.
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx, "NULL");
       }},
      {"TLS 1.3 in none mode", "none",
       [](SSL_CTX* ctx) {
         // With both bounds at TLS 1.3 the client cannot fall back to the TLS 1.2 that "none"
         // uses.
         SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
       }},
      {"anonymous NULL cipher in none mode", "none",
       [](SSL_CTX* ctx) {
         // Without a certificate to check, only the server can refuse.
         SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
         // "!aRSA" and "!aECDSA" strike out the suites in which the server proves itself with such
         // a certificate, and "@SECLEVEL=0" allows the client to offer the ones that are left.
         SSL_CTX_set_cipher_list(ctx, "aNULL:eNULL:!aRSA:!aECDSA:@SECLEVEL=0");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogonClient client(server().port());
    client.send(std::string("connect localhost pqz ") + c.mode + "\n");
    ASSERT_EQ(client.read_line(), "initiateSSLhandshake\n");
    EXPECT_FALSE(client.start_tls(c.mode, server().ca_file(), "localhost", c.adjust));
  }
}

TEST_F(LogonExchange, PeerSendingGarbageDoesNotStopAnotherPeersLogon) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(7);
  auto garbage = [&](size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
  };
  // A peer that says nothing, one that breaks off its handshake with noise,
  // and one that keeps sending noise while the others work.
  LogonClient silent(server().port());
  LogonClient bad_handshake(server().port());
  bad_handshake.send("connect localhost pqz high\n");
  ASSERT_EQ(bad_handshake.read_line(), "initiateSSLhandshake\n");
  bad_handshake.send(garbage(3000));
  LogonClient noisy(server().port());
  std::atomic<bool> done{false};
  std::string noise = garbage(1 << 16);
  // Until it is joined, this thread alone uses `noisy`. Keep ASSERTs out of the lines up to the
  // join: an early return would destroy a running std::thread, which terminates the whole test
  // program.
  std::thread noise_maker([&] {
    while (!done) noisy.send(noise);
  });

  auto client = connected();
  EXPECT_EQ(client->log_on("alice", kPassword, kBlock), "userdata-ok\n");

  // The flag has to be set before the join, since the thread leaves its loop only when it sees it.
  done = true;
  noise_maker.join();
  EXPECT_TRUE(bad_handshake.closed_by_server());
  // The server goes on serving.
  auto next = connected("off");
  EXPECT_EQ(next->log_on("alice", kPassword, kBlock), "userdata-ok\n");
}

TEST_F(LogonExchange, LogShowsNeitherThePasswordNorTheParameterValues) {
  // The value is what must stay out of the log; the search below looks for "s3cr3t-t0ken" and not
  // for the entry's name.
  const std::string secret_block = "process_manifest_token=s3cr3t-t0ken\\n";
  auto good = connected();
  std::string good_cipher = good->encrypt_password(kPassword);
  EXPECT_EQ(good->log_on("alice", kPassword, secret_block), "userdata-ok\n");
  auto bad = connected();
  EXPECT_EQ(bad->log_on("alice", "wrong-s3cr3t", secret_block), "login rejected\n");
  // The client may have its answer before the log line is written. Waiting for the line of the
  // second logon keeps the searches below from passing merely because the log is still incomplete.
  ASSERT_TRUE(server().wait_for_log("login rejected for alice"));

  std::string log = server().log();
  // Shows that the userdata line is logged with its value masked, so the absence of the password
  // is not just the absence of the line.
  EXPECT_NE(log.find("userdata ******"), std::string::npos);
  for (const std::string& secret : {kPassword, std::string("wrong-s3cr3t"),
                                    std::string("s3cr3t-t0ken"), good_cipher.substr(0, 40)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(EncryptionModes, OnlyHighIsServedUntilTheOperatorAllowsMore) {
  // In "none" and "off" the userdata line can be captured and replayed.
  struct Case {
    const char* name;
    std::vector<std::string> allowed;  // empty: the default
    const char* mode;
    std::string answer;
  } cases[] = {
      {"high by default", {}, "high", "initiateSSLhandshake\n"},
      {"none refused by default", {}, "none",
       "xvq_pc: encryption mode 'none' is not allowed on this server; allowed: high\n"},
      {"off refused by default", {}, "off",
       "xvq_pc: encryption mode 'off' is not allowed on this server; allowed: high\n"},
      {"none once allowed", {"high", "none"}, "none", "initiateSSLhandshake\n"},
      {"off still refused", {"high", "none"}, "off",
       "xvq_pc: encryption mode 'off' is not allowed on this server; allowed: high, none\n"},
      {"high refused when only off is allowed", {"off"}, "high",
       "xvq_pc: encryption mode 'high' is not allowed on this server; allowed: off\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServerOptions options;
    options.encryption_modes = c.allowed;
    // The modes are fixed when the server starts, so each case needs its own. With an empty list
    // the server keeps its default, which the first three cases show to be "high" alone.
    TransferServerFixture server(options);
    LogonClient client(server.port());
    client.send(std::string("connect localhost pqz ") + c.mode + "\n");
    EXPECT_EQ(client.read_line(), c.answer);
    // The expected answer decides how the case goes on: a refusal must be followed by the close,
    // while an allowed mode is carried through to a complete logon.
    if (c.answer.rfind("xvq_pc: ", 0) == 0) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      ASSERT_TRUE(client.start_tls(c.mode, server.ca_file(), "localhost"));
      EXPECT_EQ(client.log_on("alice", kPassword, kBlock), "userdata-ok\n");
    }
  }
}

// In the first two cases the expected suite is second in the client's list, so a server that
// followed the client's order would fail them. The third offers a single suite without ECDHE and
// must still be served: the server prefers forward secrecy but does not insist on it.
TEST_F(LogonExchange, HighModeChoosesForwardSecretSuitesOverThePeersOrder) {
  struct Case {
    const char* name;
    const char* offered;  // TLS 1.2 suites, in the peer's order of preference
    const char* chosen;
  } cases[] = {
      {"RSA key exchange listed first", "AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"CBC listed before GCM", "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"a peer without ECDHE is still served", "AES128-GCM-SHA256", "AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogonClient client(server().port());
    client.send("connect localhost pqz high\n");
    ASSERT_EQ(client.read_line(), "initiateSSLhandshake\n");
    ASSERT_TRUE(client.start_tls("high", server().ca_file(), "localhost", [&](SSL_CTX* ctx) {
      // Under TLS 1.3 the cipher list would have no say, and cipher_name() would report a suite
      // that is not in the table.
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, c.offered);
    }));
    EXPECT_EQ(client.cipher_name(), c.chosen);
  }
}

// The server reads the users file while it runs, so each case damages the file first and connects
// afterwards. The peer gets one general answer for all kinds of damage, and only the log names the
// cause.
TEST(UsersFileAtRunTime, GoingBadRefusesLogonsAndTheLogSaysWhy) {
  TransferServerFixture server;
  const std::string good = TempDir::read(server.users_file());
  auto restore = [&] {
    // remove_all copes with a file, a missing path and the folder made by the last case, which
    // would otherwise stand in the way of writing the file back.
    std::filesystem::remove_all(server.users_file());
    server.dir().write("users", good);
  };
  const std::string file = server.users_file().string();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string reason;  // what the log says after "cannot check passwords: "
  } cases[] = {
      {"malformed line",
       [&] {
         // Eight Base64 characters with two of padding stand for 4 bytes, not 32. The line for
         // alice is still intact, yet her logon must fail: one bad line makes the whole file
         // unusable.
         server.dir().write("users", good + "bob:pbkdf2-sha256:1000:c2FsdHNhbHQ=:aGFzaA==\n");
       },
       "users file " + file + " line 3: hash is not base64 of 32 bytes"},
      {"removed", [&] { std::filesystem::remove(server.users_file()); },
       "cannot read users file " + file + ": No such file or directory"},
      {"replaced by a folder",
       [&] {
         std::filesystem::remove(server.users_file());
         std::filesystem::create_directory(server.users_file());
       },
       "users file " + file + " is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto client = handshaken(server.port(), server.ca_file());
    EXPECT_EQ(client->log_on("alice", kPassword, kBlock),
              "xvq_pc: the server cannot check passwords now\n");
    EXPECT_TRUE(server.wait_for_log("cannot check passwords: " + c.reason)) << server.log();
    restore();
  }
  // Mended, the file serves again.
  auto client = handshaken(server.port(), server.ca_file());
  // The same server process accepts her again, so repairing the file needs no restart.
  EXPECT_EQ(client->log_on("alice", kPassword, kBlock), "userdata-ok\n");
}

TEST(LogLevel, LinesBelowTheChosenLevelStayOutOfTheLog) {
  TransferServerOptions options;
  options.log_level = "warning";
  TransferServerFixture server(options);
  // The right password comes first, as that logon would write the info lines searched for below.
  // The wrong one then causes a warning, which is allowed in the log and marks the point from
  // which it can be checked.
  for (const char* password : {"alice-password", "wrong"}) {
    handshaken(server.port(), server.ca_file())->log_on("alice", password, kBlock);
  }
  ASSERT_TRUE(server.wait_for_log("login rejected for alice: wrong password"));
  std::string log = server.log();
  for (const char* info : {"-INFO]", "-DEBUG]", ": accepted", "alice logged on"}) {
    EXPECT_EQ(log.find(info), std::string::npos) << info << "\n" << log;
  }
}

TEST(LogonTimeout, SilentPeerIsToldAndDisconnected) {
  TransferServerOptions options;
  options.logon_timeout_seconds = 1;
  TransferServerFixture server(options);

  // Sends nothing at all, so the answer has to come from the time-out alone, in the clear because
  // no handshake has taken place.
  LogonClient before_connect(server.port());
  EXPECT_EQ(before_connect.read_line(), "xvq_pc: timed out waiting for the connect line\n");
  EXPECT_TRUE(before_connect.closed_by_server());

  // The time-out covers the whole logon, TLS included.
  LogonClient after_handshake(server.port());
  after_handshake.send("connect localhost pqz high\n");
  ASSERT_EQ(after_handshake.read_line(), "initiateSSLhandshake\n");
  // The handshake has to finish within the one second allowed for the logon. The message then
  // arrives through TLS and names the user line as the step being waited for.
  ASSERT_TRUE(after_handshake.start_tls("high", server.ca_file(), "localhost"));
  EXPECT_EQ(after_handshake.read_line(), "xvq_pc: timed out waiting for the user line\n");
  EXPECT_TRUE(after_handshake.closed_by_server());
}

TEST(IdleTimeout, QuietLoggedOnPeerIsDisconnected) {
  // Starts from all_modes() because "off", used below, is refused by a server with default
  // options.
  TransferServerOptions options = all_modes();
  options.idle_timeout_seconds = 1;
  TransferServerFixture server(options);
  LogonClient client(server.port());
  client.send("connect localhost pqz off\n");
  ASSERT_EQ(client.read_line(), "initiateSSLhandshake\n");
  ASSERT_TRUE(client.start_tls("off", server.ca_file(), "localhost"));
  ASSERT_EQ(client.log_on("alice", kPassword, kBlock), "userdata-ok\n");
  // closed_by_server() is true only when nothing more was received, so an idle peer is cut off
  // without a message, unlike one that is too slow to log on.
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(server.wait_for_log("closing the idle connection of alice"));
}

TEST(ConnectionLimit, PeerBeyondTheLimitIsToldTheServerIsBusy) {
  TransferServerOptions options;
  options.max_connections = 1;
  TransferServerFixture server(options);
  LogonClient first(server.port());
  // A TCP connect can complete before the server has accepted the connection. Waiting for the log
  // line makes sure that the first peer holds the only place when the second arrives.
  ASSERT_TRUE(server.wait_for_log(": accepted"));
  LogonClient second(server.port());
  // The second peer has sent nothing: the limit is applied on connecting, before any connect line
  // is read.
  EXPECT_EQ(second.read_line(), "xvq_pc: the server is busy; try again later\n");
  EXPECT_TRUE(second.closed_by_server());

  // The first peer is served as usual.
  first.send("connect localhost pqz high\n");
  EXPECT_EQ(first.read_line(), "initiateSSLhandshake\n");
}

}  // namespace
}  // namespace brevanto::test
