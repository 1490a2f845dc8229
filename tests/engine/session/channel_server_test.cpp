// The channel against the real brevanto-transfer-server on 127.0.0.1: the
// whole logon in each encryption mode, the server's refusals, and parameter
// blocks that the server has to join from several chunks.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "engine/session/channel.h"
#include "engine/session/channel_record.h"
#include "tests/engine/session/channel_test_peer.h"
#include "tests/support/transfer_server_fixture.h"

namespace channel_test {
namespace {

using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;

// Runs channels against one server that the whole suite shares, while a test gets its own TLS
// context, parameter table and recorder. connected() stores the new channel in channel_ before it
// tries to connect, so TearDown also closes a channel whose connect failed. The channel is closed
// before the table and the context it was given are freed. A test that closes the channel itself
// has to set channel_ back to null, or TearDown would close it a second time.
class ChannelServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl_lib_init();
    TransferServerOptions options;
    options.encryption_modes = {"high", "none", "off"};  // the server allows only "high" unless told
    server_ = new TransferServerFixture(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(context_, SSL_OP_NO_SSLv3);
    // At level 0 OpenSSL accepts cipher suites without encryption, as the "none" mode uses; from
    // level 1 on it refuses them.
    SSL_CTX_set_security_level(context_, 0);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context_, server_->ca_file().c_str(), nullptr), 1);
    properties_ = prop_table_create();
    prop_set(properties_, ENGINE_PROPERTY("user"), "alice");
    prop_set(properties_, ENGINE_PROPERTY("password"), "alice-password");
    prop_set(properties_, ENGINE_PROPERTY("mode"), "send");
  }
  void TearDown() override {
    if (channel_ != nullptr) channel_close(channel_);
    prop_table_free(properties_);
    SSL_CTX_free(context_);
  }

  channel* connected(int mode) {
    channel_ = channel_create("control", server_->server_name().c_str(), 1, mode, context_, nullptr,
                              nullptr, sinks_.sinks());
    if (channel_ == nullptr) return nullptr;
    if (!channel_connect(channel_, "127.0.0.1", server_->port(), TRANSPORT_TCP, kBoundMs,
                         properties_))
      return nullptr;
    return channel_;
  }
  // Reads the state under the channel lock, because the channel's own thread may change it while
  // the test looks.
  static int state_of(channel* ch) {
    channel_lock(ch);
    int state = ch->state;
    channel_unlock(ch);
    return state;
  }
  // Block length for the current parameter table once the channel has added
  // its connection information (the password never travels in it).
  size_t block_length() {
    // A line counts two characters more than its text, for the backslash and the n that end an
    // entry in the block: a line of 10 characters adds 12. Call this after the connect, which is
    // what adds the connection entries.
    size_t length = 0;
    prop_table_format(
        properties_,
        [](void* user_data, const char* line, uint32_t) {
          // rfind from position 0 can match at the very start and nowhere else, so this drops the
          // password's own entry but keeps one that merely mentions the name in its value.
          if (std::string(line).rfind(ENGINE_PROPERTY("password") "=", 0) != 0)
            *static_cast<size_t*>(user_data) += strlen(line) + 2;
          return 0;
        },
        &length);
    return length;
  }

  static TransferServerFixture* server_;
  SinksRecorder sinks_{SinksRecorder::kMessageSystem};
  FixedHost host_;
  SSL_CTX* context_ = nullptr;
  prop_table* properties_ = nullptr;
  channel* channel_ = nullptr;
};

TransferServerFixture* ChannelServerTest::server_ = nullptr;

// Indexed by the CHANNEL_ENCRYPT_ value, so the order has to follow those constants.
const char* const kModeWords[] = {"high", "none", "off"};

class ServerLogonInEachMode : public ChannelServerTest,
                              public ::testing::WithParamInterface<int> {};

TEST_P(ServerLogonInEachMode, LogsOnWithTheEncryptedPassword) {
  channel* ch = connected(GetParam());
  ASSERT_NE(ch, nullptr) << sinks_.all();
  EXPECT_EQ(state_of(ch), CH_CONNECTED);
  ASSERT_EQ(channel_logon(ch, "alice", "alice-password", kBoundMs), 1) << sinks_.all();
  EXPECT_EQ(state_of(ch), CH_LOGGED_ON);
  EXPECT_EQ(channel_get_peer_version(ch), 24);
  EXPECT_EQ(ch->ssl.in_use, GetParam() == CHANNEL_ENCRYPT_UNSIGNED ? 0 : 1);
  // The server logs the length of the block it received, so a match with the client's own count
  // shows that nothing was lost or added on the way. The test waits for the line because the
  // server logs in its own time.
  EXPECT_TRUE(server_->wait_for_log("parameter block of " + std::to_string(block_length()) +
                                    " bytes; userdata ******"))
      << server_->log();
  EXPECT_TRUE(server_->wait_for_log("alice logged on"));
  for (const std::string& line : sinks_.lines())
    EXPECT_EQ(line.find("alice-password"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerLogonInEachMode,
                         ::testing::Values(CHANNEL_ENCRYPT_STRONG, CHANNEL_ENCRYPT_NONE,
                                           CHANNEL_ENCRYPT_UNSIGNED),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kModeWords[info.param]);
                         });

TEST_F(ChannelServerTest, WrongPasswordIsRejected) {
  channel* ch = connected(CHANNEL_ENCRYPT_STRONG);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(channel_logon(ch, "alice", "not-her-password", kBoundMs), 0);
  EXPECT_EQ(state_of(ch), CH_AUTHENTICATING);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_LOGIN_REJECTED));
  EXPECT_TRUE(sinks_.traced("Invalid credentials supplied for the 'control' channel"));
}

TEST_F(ChannelServerTest, MalformedParameterBlockIsAFault) {
  // The hex escape ends at the n, which is no hex digit, so the name holds a single control
  // character between "bad" and "name".
  prop_set(properties_, "bad\x01name", "x");
  channel* ch = connected(CHANNEL_ENCRYPT_STRONG);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(channel_logon(ch, "alice", "alice-password", kBoundMs), 0);
  EXPECT_TRUE(sinks_.traced("Fault message for the 'control' channel: "));
  std::vector<unsigned> ids = sinks_.ids();
  // The second search starts at the fault that was found, so a rejection raised before it would
  // not count.
  auto fault = std::find(ids.begin(), ids.end(), CHANNEL_MSG_UNEXPECTED_LINE);
  ASSERT_NE(fault, ids.end());
  EXPECT_NE(std::find(fault, ids.end(), CHANNEL_MSG_LOGIN_REJECTED), ids.end());
}

// The name is refused in answer to the user line, before authentication starts, so the channel
// stays one state earlier than after a wrong password.
TEST_F(ChannelServerTest, ServerErrorLineEndsTheLogon) {
  channel* ch = connected(CHANNEL_ENCRYPT_STRONG);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(channel_logon(ch, "not a valid name", "x", kBoundMs), 0);
  EXPECT_EQ(state_of(ch), CH_LOGGING_ON);
  EXPECT_NE(sinks_.text_of(CHANNEL_MSG_AGENT_ERROR).find("invalid user name"), std::string::npos)
      << sinks_.all();
}

TEST_F(ChannelServerTest, ServerErrorLineEndsTheConnect) {
  channel_ = channel_create("control", "no/such/server", 1, CHANNEL_ENCRYPT_STRONG, context_,
                            nullptr, nullptr, sinks_.sinks());
  ASSERT_NE(channel_, nullptr);
  EXPECT_EQ(
      channel_connect(channel_, "127.0.0.1", server_->port(), TRANSPORT_TCP, kBoundMs, properties_),
      0);
  EXPECT_EQ(state_of(channel_), CH_INITIALIZING);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_AGENT_ERROR)) << sinks_.all();
}

TEST_F(ChannelServerTest, ServerJoinsBlocksCutAtAnyChunkBoundary) {
  // Values long enough that entries are cut across "pqz_param" lines,
  // one of them with an escaped line break right at a possible cut.
  for (size_t extra : {size_t{0}, size_t{1}, size_t{1987}, size_t{1988}, size_t{5000}}) {
    SCOPED_TRACE(extra);
    // Setting the same name again replaces the value, so a pass differs from the one before just
    // in the number of v's: extra 1987 gives 1988 of them, then the line break and "end".
    prop_set(properties_, "brevanto.long", (std::string(extra + 1, 'v') + "\nend").c_str());
    channel* ch = connected(CHANNEL_ENCRYPT_STRONG);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(channel_logon(ch, "alice", "alice-password", kBoundMs), 1) << sinks_.all();
    channel_close(ch);
    // connected() overwrites channel_ on the next pass, and TearDown must not see the closed
    // channel.
    channel_ = nullptr;
  }
}

}  // namespace
}  // namespace channel_test
