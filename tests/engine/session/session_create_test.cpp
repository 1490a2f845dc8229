// Session creation from its property table: the checks and the message each
// failure raises, defaults and keyword values, the URL list and its fallback
// purge, directories (normalisation, creation, the null destination), the TLS
// client context, line-break refusal, the property dump, the request list and
// termination.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/msg.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/wire/data_element.h"
#include "engine/session/request_list.h"
#include "engine/session/session_create.h"
#include "engine/session/session_record.h"
#include "engine/session/url_list.h"
#include "engine/transport/channel_ssl.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/scoped_umask.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

using brevanto::test::Setting;
using brevanto::test::SinksRecorder;
using brevanto::test::TempDir;
using brevanto::test::TestCa;
using brevanto::test::wait_until;

namespace session_test {
namespace {

// ---- Validation: the message of each bad property set ----

struct ValidationCase {
  const char* what;
  std::vector<Setting> settings;
  unsigned int id;
  int severity;
  const char* parameters;
  bool created;
};

std::ostream& operator<<(std::ostream& out, const ValidationCase& c) { return out << c.what; }

class SessionValidationTest : public SessionTest,
                              public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(SessionValidationTest, RaisesTheMessageOfTheFailedCheck) {
  const ValidationCase& c = GetParam();
  apply(c.settings);
  session* s = create();
  EXPECT_EQ(s != nullptr, c.created);

  std::vector<Message> messages = capture_.messages();
  ASSERT_EQ(messages.size(), 1u) << (messages.empty() ? "no message" : messages[1].text);
  EXPECT_EQ(messages[0].id, c.id);
  EXPECT_EQ(messages[0].severity, c.severity);
  EXPECT_EQ(messages[0].text, c.parameters);
}

const std::string kLongAgent(128, 'a');

INSTANTIATE_TEST_SUITE_P(
    Properties, SessionValidationTest,
    ::testing::Values(
        ValidationCase{"user absent", {{"user", std::nullopt}}, 41109, 0, "", false},
        ValidationCase{"password absent", {{"password", std::nullopt}}, 41109, 0, "", false},
        ValidationCase{"mode absent", {{"mode", std::nullopt}}, 41105, 0, "", false},
        ValidationCase{"mode unknown", {{"mode", "copy"}}, 41105, 0, "", false},
        ValidationCase{
            "encrypt abbreviated", {{"encrypt", "str"}}, 41106, 0, "encrypt='str'", false},
        ValidationCase{"transport absent", {{"transport", std::nullopt}}, 41101, 0, "", false},
        ValidationCase{"agent list absent", {{"agent_list", std::nullopt}}, 41101, 0, "", false},
        ValidationCase{"transport unknown",
                       {{"transport", "SCTP"}},
                       9021,
                       0,
                       "transportProtocol='SCTP'",
                       false},
        ValidationCase{"agent list empty", {{"agent_list", ""}}, 41101, 0, "", false},
        ValidationCase{"url with unknown scheme",
                       {{"url_list", "ftp://files.example.test"}},
                       9023,
                       0,
                       "currentUrl='ftp://files.example.test'",
                       false},
        ValidationCase{"bad url after a good one",
                       {{"url_list", "yzqtcp://a.example.test|yzq://b"}},
                       9023,
                       0,
                       "currentUrl='yzqtcp://a.example.test'",
                       false},
        ValidationCase{"url list of blank lines", {{"url_list", "\r\n\n"}}, 41101, 0, "", false},
        ValidationCase{"retries negative", {{"retries", "-1"}}, 41125, 1, "retries='-1'", true},
        ValidationCase{"retries unreadable", {{"retries", "4x"}}, 41125, 1, "retries='4x'", true},
        ValidationCase{"bandwidth negative", {{"bandwidth_throttle", "-5"}}, 60102, 1, "", true},
        ValidationCase{"receive without destination", {{"mode", "receive"}}, 41132, 0, "", false},
        ValidationCase{
            "ca certificate not a certificate", {{"ca_certificate", "hello"}}, 41102, 0, "", false},
        ValidationCase{"user with a line break",
                       {{"user", "alice\r\nquit"}},
                       MSG_ID_TEXT,
                       0,
                       "The value of the configuration property "
                       "'com.brevanto.interactivetransfer.engine.user' must not contain a carriage "
                       "return or line feed.",
                       false},
        ValidationCase{"package id with a carriage return",
                       {{"header.packageid", "p1\rx"}},
                       MSG_ID_TEXT,
                       0,
                       "The value of the configuration property "
                       "'com.brevanto.interactivetransfer.engine.header.packageid' must not "
                       "contain a carriage return or line feed.",
                       false},
        ValidationCase{"destination longer than a path field",
                       {{"destination_dir", "/" + std::string(1100, 'd')}},
                       MSG_ID_TEXT,
                       0,
                       "The value of the configuration property "
                       "'com.brevanto.interactivetransfer.engine.destination_dir' is longer than "
                       "1023 characters.",
                       false}));

TEST_F(SessionTest, AgentNameLongerThan127CharactersIsRefused) {
  set("agent_list", kLongAgent);
  EXPECT_EQ(create(), nullptr);
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_EQ(capture_.messages()[0].text, "agentList='" + kLongAgent + "'");
}

TEST_F(SessionTest, PasswordWithLineBreakIsRefusedWithoutShowingIt) {
  set("password", "pw\nsecond-line");
  EXPECT_EQ(create(), nullptr);
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_NE(capture_.messages()[0].text.find("engine.password'"), std::string::npos);
  for (const std::string& line : capture_.lines())
    EXPECT_EQ(line.find("second-line"), std::string::npos) << line;
}

TEST_F(SessionTest, SessionNameWithLineBreakIsRefused) {
  EXPECT_EQ(create("run\nexecute other"), nullptr);
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_EQ(capture_.messages()[0].id, static_cast<unsigned>(MSG_ID_TEXT));
  EXPECT_EQ(capture_.messages()[0].text,
            "The session name must not contain a carriage return or line feed.");
}

TEST_F(SessionTest, MissingUserIsReportedBeforeMissingMode) {
  apply({{"user", std::nullopt}, {"mode", std::nullopt}});
  EXPECT_EQ(create(), nullptr);
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_EQ(capture_.messages()[0].id, 41109u);
}

// ---- Defaults and keyword values ----

TEST_F(SessionTest, SendingSessionTakesTheDefaults) {
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(capture_.messages().empty());
  EXPECT_EQ(s->state, SESSION_STATE_IDLE);
  EXPECT_EQ(s->direction, SESSION_SEND);
  EXPECT_EQ(s->encryption, CHANNEL_ENCRYPT_STRONG);
  EXPECT_EQ(s->dir_handling, SESSION_DIR_PATH);
  EXPECT_EQ(s->version_on_collision, 0);
  EXPECT_EQ(s->use_port_range, 0);
  EXPECT_EQ(s->retries, 4);
  EXPECT_EQ(s->bandwidth_throttle, 0);
  EXPECT_EQ(s->manifest_flush_limit, 50);
  EXPECT_EQ(property("manifest.flush_limit"), "50");
  EXPECT_EQ(s->connect_timeout, 15);
  EXPECT_EQ(s->statistics_period, 1);
  EXPECT_STREQ(s->system_type, "unix");
  EXPECT_STREQ(s->name, "transfer-1");
  EXPECT_STREQ(s->user, "alice");
  EXPECT_STREQ(s->password, "s3cret-Passw0rd");
  EXPECT_STREQ(s->package_id, "");
  EXPECT_STREQ(s->session_id, "");
  EXPECT_EQ(s->initial_throttle_pending, 1);
  EXPECT_EQ(s->null_destination, 0);
  EXPECT_EQ(s->certificate_validation, 1);
  EXPECT_EQ(s->completion_code, 0);
  EXPECT_EQ(s->ended, 0);
  // A sending session without a destination gets "/" and writes it back.
  EXPECT_STREQ(s->destination_dir, "/");
  EXPECT_EQ(property("destination_dir"), "/");
  EXPECT_STREQ(s->sandbox_dir, "");
  EXPECT_STREQ(s->strip_target_prefix, "");
  EXPECT_EQ(s->client, &client_);
  EXPECT_EQ(session_get_client_context(s), &client_);
  EXPECT_EQ(s->channel_traces, &channel_traces_);
  EXPECT_EQ(s->compare, nullptr);
  EXPECT_EQ(s->filter, nullptr);
  EXPECT_NE(s->notifications, nullptr);
  EXPECT_NE(s->bandwidth_list, nullptr);
  EXPECT_NE(s->events, nullptr);
  EXPECT_EQ(s->parameters, nullptr);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(s->streams[i].id, i);
    EXPECT_EQ(s->streams[i].session, s);
    EXPECT_EQ(s->streams[i].state, 0);
    EXPECT_EQ(s->streams[i].thread, -1);
    EXPECT_GE(s->streams[i].event, 0);
    EXPECT_EQ(s->streams[i].file, -1);
  }
  EXPECT_NE(s->streams[0].event, s->streams[1].event);
}

TEST_F(SessionTest, SessionNameIsCutTo255Characters) {
  std::string name(300, 'n');
  session* s = create(name.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->name), name.substr(0, 255));
}

TEST_F(SessionTest, HeaderValuesAreCopied) {
  apply({{"header.packageid", "pkg-77"}, {"header.session_id", "sid-9"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->package_id, "pkg-77");
  EXPECT_STREQ(s->session_id, "sid-9");
}

struct KeywordCase {
  const char* property;
  const char* value;
  int session::*field;
  int expected;
};

std::ostream& operator<<(std::ostream& out, const KeywordCase& c) {
  return out << c.property << "=" << c.value;
}

class SessionKeywordTest : public SessionTest, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(SessionKeywordTest, KeywordValuesIgnoreCase) {
  const KeywordCase& c = GetParam();
  set(c.property, c.value);
  if (std::string(c.property) == "mode") set("destination_dir", dir_.str());
  session* s = create();
  ASSERT_NE(s, nullptr) << (capture_.messages().empty() ? "" : capture_.messages()[0].text);
  EXPECT_EQ(s->*(c.field), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, SessionKeywordTest,
    ::testing::Values(
        KeywordCase{"encrypt", "None", &session::encryption, CHANNEL_ENCRYPT_NONE},
        KeywordCase{"encrypt", "UNSIGNED", &session::encryption, CHANNEL_ENCRYPT_UNSIGNED},
        KeywordCase{"encrypt", "Strong", &session::encryption, CHANNEL_ENCRYPT_STRONG},
        KeywordCase{"dir_handling_mode", "FULL", &session::dir_handling, SESSION_DIR_FULL},
        KeywordCase{"dir_handling_mode", "flat", &session::dir_handling, SESSION_DIR_FLAT},
        KeywordCase{"dir_handling_mode", "tree", &session::dir_handling, SESSION_DIR_PATH},
        KeywordCase{"file_collision_handling", "Version", &session::version_on_collision, 1},
        KeywordCase{"file_collision_handling", "rename", &session::version_on_collision, 0},
        KeywordCase{"udp.use_portrange", "YES", &session::use_port_range, 1},
        KeywordCase{"mode", "Receive", &session::direction, SESSION_RECEIVE},
        KeywordCase{"retries", "9", &session::retries, 9},
        KeywordCase{"retries", "-1", &session::retries, 0},
        KeywordCase{"bandwidth_throttle", "800", &session::bandwidth_throttle, 800},
        KeywordCase{"bandwidth_throttle", "fast", &session::bandwidth_throttle, 0}));

// ---- Manifest flush limit ----

struct FlushCase {
  const char* what;
  std::optional<std::string> kavl;      // KAVL_MANIFEST_FLUSH_LIMIT
  std::optional<std::string> variable;  // the full property name as an environment variable
  std::optional<std::string> property;  // in the caller's table: never read at creation
  int expected;
};

std::ostream& operator<<(std::ostream& out, const FlushCase& c) { return out << c.what; }

class SessionFlushLimitTest : public SessionTest,
                              public ::testing::WithParamInterface<FlushCase> {};

TEST_P(SessionFlushLimitTest, ChosenLimitIsWrittenBackIntoTheTable) {
  const FlushCase& c = GetParam();
  if (c.kavl) env_.set("KAVL_MANIFEST_FLUSH_LIMIT", *c.kavl);
  if (c.variable) env_.set(kPrefix + "manifest.flush_limit", *c.variable);
  if (c.property) set("manifest.flush_limit", *c.property);
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->manifest_flush_limit, c.expected);
  EXPECT_EQ(property("manifest.flush_limit"), std::to_string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SessionFlushLimitTest,
    ::testing::Values(FlushCase{"nothing set", std::nullopt, std::nullopt, std::nullopt, 50},
                      FlushCase{"above the ceiling", "5000", std::nullopt, std::nullopt, 1000},
                      FlushCase{"unreadable", "abc", std::nullopt, std::nullopt, 50},
                      FlushCase{"negative", "-3", std::nullopt, std::nullopt, 50},
                      FlushCase{"zero", "0", std::nullopt, std::nullopt, 0},
                      FlushCase{"switch wins", "7", "20", std::nullopt, 7},
                      FlushCase{"property variable", std::nullopt, "20", std::nullopt, 20},
                      FlushCase{"table value", std::nullopt, std::nullopt, "30", 50}));

// ---- URL list ----

struct Address {
  std::string server;
  std::string relay;
  int port;
};
struct Entry {
  int protocol;
  std::string name;
  std::vector<Address> addresses;
};

std::vector<Entry> url_entries(session* s) {
  std::vector<Entry> entries;
  for (int i = 0; i < s->urls.count; i++) {
    url_list_entry* e = &s->urls.entries[i];
    Entry entry{e->protocol, e->name, {}};
    for (int j = 0; j < e->address_count; j++) {
      EXPECT_EQ(e->addresses[j].entry, e) << "address not re-pointed at its entry";
      EXPECT_EQ(e->addresses[j].thread, -1);
      entry.addresses.push_back(
          {e->addresses[j].server, e->addresses[j].relay, e->addresses[j].port});
    }
    entries.push_back(entry);
  }
  return entries;
}

TEST_F(SessionTest, UdpThenTcpGivesTwoEntriesWhenUdpIsAllowed) {
  apply({{"transport", "UDP_then_TCP"}, {"allow_udp", "yes"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  std::vector<Entry> entries = url_entries(s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].protocol, TRANSPORT_UDP);
  EXPECT_EQ(entries[1].protocol, TRANSPORT_TCP);
  for (const Entry& entry : entries) {
    EXPECT_EQ(entry.name, "agent.example.test");
    ASSERT_EQ(entry.addresses.size(), 1u);
    EXPECT_EQ(entry.addresses[0].server, "agent.example.test");
    EXPECT_EQ(entry.addresses[0].relay, "agent.example.test");
    EXPECT_EQ(entry.addresses[0].port, 49221);
  }
}

TEST_F(SessionTest, UdpThenTcpWithoutAllowUdpKeepsOnlyTcp) {
  set("transport", "udp_then_tcp");
  session* s = create();
  ASSERT_NE(s, nullptr);
  std::vector<Entry> entries = url_entries(s);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].protocol, TRANSPORT_TCP);
  EXPECT_TRUE(capture_.traced("Purging UDP fallback entry for agent.example.test\n"));
}

TEST_F(SessionTest, LastUrlOfALineDecidesTheProtocol) {
  set("url_list", "yzqwan://srv@relay1.example.test:5000|yzqtcp://SRV@Relay2.example.test");
  session* s = create();
  ASSERT_NE(s, nullptr);
  std::vector<Entry> entries = url_entries(s);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].protocol, TRANSPORT_TCP);
  EXPECT_EQ(entries[0].name, "srv srv");
  ASSERT_EQ(entries[0].addresses.size(), 2u);
  EXPECT_EQ(entries[0].addresses[0].server, "srv");
  EXPECT_EQ(entries[0].addresses[0].relay, "relay1.example.test");
  EXPECT_EQ(entries[0].addresses[0].port, 5000);
  EXPECT_EQ(entries[0].addresses[1].server, "srv");
  EXPECT_EQ(entries[0].addresses[1].relay, "relay2.example.test");
  EXPECT_EQ(entries[0].addresses[1].port, 49221);
}

struct PurgeCase {
  const char* what;
  std::string url_list;
  std::vector<Setting> settings;
  std::vector<std::pair<int, int>> expected;  // protocol and port of each entry's first address
};

std::ostream& operator<<(std::ostream& out, const PurgeCase& c) { return out << c.what; }

class SessionPurgeTest : public SessionTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(SessionPurgeTest, FallbackEntriesArePurgedOrConverted) {
  const PurgeCase& c = GetParam();
  set("url_list", c.url_list);
  apply(c.settings);
  session* s = create();
  ASSERT_NE(s, nullptr);
  std::vector<Entry> entries = url_entries(s);
  ASSERT_EQ(entries.size(), c.expected.size());
  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(entries[i].protocol, c.expected[i].first) << "entry " << i;
    EXPECT_EQ(entries[i].addresses[0].port, c.expected[i].second) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    UrlLists, SessionPurgeTest,
    ::testing::Values(
        PurgeCase{"lone udp entry becomes tcp",
                  "yzqwan://a.example.test:7000",
                  {},
                  {{TRANSPORT_TCP, 7000}}},
        PurgeCase{"udp entries before tcp are purged",
                  "yzqwan://a.example.test\nyzqwan://b.example.test\r\nyzqtcp://c.example.test:81",
                  {},
                  {{TRANSPORT_TCP, 81}}},
        PurgeCase{"allowed udp stays",
                  "yzqwan://a.example.test\nyzqtcp://c.example.test",
                  {{"allow_udp", "YES"}},
                  {{TRANSPORT_UDP, 49221}, {TRANSPORT_TCP, 49221}}},
        PurgeCase{"lone http entry becomes tcp on the agent port",
                  "http://proxyhost.example.test:8080",
                  {},
                  {{TRANSPORT_TCP, 49221}}},
        PurgeCase{"http purged when others remain",
                  "http://a.example.test\nyzqtcp://b.example.test",
                  {},
                  {{TRANSPORT_TCP, 49221}}},
        PurgeCase{"allowed http keeps its port",
                  "http://a.example.test",
                  {{"allow_http", "yes"}},
                  {{TRANSPORT_HTTP, 80}}},
        PurgeCase{"only udp entries: last one converted",
                  "yzqwan://a.example.test\nyzqwan://b.example.test",
                  {},
                  {{TRANSPORT_TCP, 49221}}}));

// ---- Directories ----

TEST_F(SessionTest, DirectoriesAreNormalised) {
  apply({{"destination_dir", "//data\\\\incoming///"}, {"strip_target_prefix", "home//user/"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->destination_dir, "/data/incoming");
  EXPECT_STREQ(s->strip_target_prefix, "home/user");
  EXPECT_STREQ(s->sandbox_dir, "");  // read by receiving sessions only
}

TEST_F(SessionTest, ReceivingSessionCreatesItsDestination) {
  const mode_t mask = brevanto::test::current_umask();
  std::filesystem::path destination = dir_ / "new" / "deeper";
  apply({{"mode", "receive"},
         {"destination_dir", destination.string() + "//"},
         {"sandbox", "/exports//area/"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->destination_dir, destination.c_str());
  EXPECT_STREQ(s->sandbox_dir, "/exports/area");
  struct stat info;
  ASSERT_EQ(stat(destination.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0777u & ~mask);  // a folder as the user makes them
  EXPECT_FALSE(std::filesystem::exists(destination / "dummyFile"));
}

TEST_F(SessionTest, FileInTheWayOfTheDestinationIsKeptAndReported) {
  std::filesystem::path blocker = dir_.write("blocker", "keep me");
  apply({{"mode", "receive"}, {"destination_dir", (blocker / "sub").string()}});
  EXPECT_EQ(create(), nullptr);
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_EQ(capture_.messages()[0].id, 30199u);
  EXPECT_EQ(capture_.messages()[0].text.rfind("name='" + blocker.string() + "' err='", 0), 0u)
      << capture_.messages()[0].text;
  EXPECT_EQ(TempDir::read(blocker), "keep me");
}

class SessionNullDestinationTest : public SessionTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionNullDestinationTest, NullDeviceIsTheNullDestination) {
  apply({{"mode", "receive"}, {"destination_dir", GetParam()}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->null_destination, 1);
  EXPECT_STREQ(s->destination_dir, "/dev/null");
  EXPECT_TRUE(capture_.traced("The null destination directory was specified\n"));
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionNullDestinationTest,
                         ::testing::Values("/dev/null", "/dev/null/", "//dev//null"));

TEST_F(SessionTest, SendingSessionNeverTreatsTheNullDeviceAsNullDestination) {
  set("destination_dir", "/dev/null");
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->null_destination, 0);
}

// ---- TLS ----

struct ValidateCase {
  std::optional<std::string> value;
  int expected;
};

std::ostream& operator<<(std::ostream& out, const ValidateCase& c) {
  return out << (c.value ? "'" + *c.value + "'" : std::string("absent"));
}

class SessionCertificateValidateTest : public SessionTest,
                                       public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(SessionCertificateValidateTest, IdentityCheckIsOffOnlyForAnExplicitNo) {
  set("certificatevalidate", GetParam().value);
  EXPECT_EQ(channel_certificate_validation(table_), GetParam().expected);
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->certificate_validation, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, SessionCertificateValidateTest,
                         ::testing::Values(ValidateCase{std::nullopt, 1}, ValidateCase{"yes", 1},
                                           ValidateCase{"no", 0}, ValidateCase{"No", 0},
                                           ValidateCase{"false", 1}, ValidateCase{"", 1}));

TEST_F(SessionTest, TlsContextVerifiesPeersFromTls12Up) {
  session* s = create();
  ASSERT_NE(s, nullptr);
  SSL_CTX* context = session_get_ssl_context(s);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context, s->ssl_context);
  EXPECT_TRUE(SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(context) & SSL_OP_NO_SSLv3);
  EXPECT_TRUE(capture_.traced("No CA certificate was specified\n"));
}

TEST_F(SessionTest, CaCertificateIsBoundToTheContextStore) {
  TestCa ca(dir_.path());
  set("ca_certificate", ca.root().cert_pem);
  session* s = create();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->ca_certificate, nullptr);
  EXPECT_EQ(X509_cmp(s->ca_certificate, ca.root().cert.get()), 0);

  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(s->ssl_context));
  bool found = false;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    X509* stored = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (stored && X509_cmp(stored, ca.root().cert.get()) == 0) found = true;
  }
  EXPECT_TRUE(found);

  char common_name[129] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.root().cert.get()), NID_commonName,
                            common_name, sizeof(common_name));
  EXPECT_TRUE(capture_.traced(std::string("The CA '") + common_name +
                              "' certificate is bound to the SSL context\n"));
}

// ---- Property dump and lock trace ----

TEST_F(SessionTest, PropertyDumpMasksThePassword) {
  set("header.packageid", "pkg-1");
  ASSERT_NE(create(), nullptr);
  EXPECT_TRUE(capture_.traced("Property: " + kPrefix + "password=******\n"));
  EXPECT_TRUE(capture_.traced("Property: " + kPrefix + "header.packageid=pkg-1\n"));
  EXPECT_TRUE(capture_.traced("This SDK version is 1.1, build DevBuild\n"));
  for (const std::string& line : capture_.lines())
    EXPECT_EQ(line.find("s3cret-Passw0rd"), std::string::npos) << line;
}

struct LockTraceCase {
  const char* what;
  std::optional<std::string> variable;  // KAVL_LOCK_TRACE
  std::optional<std::string> property;  // locktrace
  bool expected;
};

std::ostream& operator<<(std::ostream& out, const LockTraceCase& c) { return out << c.what; }

class SessionLockTraceTest : public SessionTest,
                             public ::testing::WithParamInterface<LockTraceCase> {};

TEST_P(SessionLockTraceTest, EitherTheSwitchOrThePropertyTurnsLockTraceOn) {
  const LockTraceCase& c = GetParam();
  if (c.variable) env_.set("KAVL_LOCK_TRACE", *c.variable);
  set("locktrace", c.property);
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->lock_trace, c.expected ? 1 : 0);
  session_set_state(s, SESSION_STATE_INITIALIZING);
  EXPECT_EQ(capture_.traced("Waiting for the session control lock\n"), c.expected);
  EXPECT_EQ(capture_.traced("Releasing the session control lock\n"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SessionLockTraceTest,
    ::testing::Values(LockTraceCase{"neither", std::nullopt, std::nullopt, false},
                      LockTraceCase{"property alone", std::nullopt, "On", true},
                      LockTraceCase{"variable alone", "ON", std::nullopt, true},
                      LockTraceCase{"variable off leaves the property on", "off", "On", true},
                      LockTraceCase{"property off leaves the variable on", "on", "off", true},
                      LockTraceCase{"both off", "off", "off", false},
                      LockTraceCase{"only the word on counts", "yes", "true", false}));

// ---- Request list ----

std::vector<std::pair<std::string, std::string>> requests(session* s) {
  std::vector<std::pair<std::string, std::string>> found;
  for (request_item* item = s->requests.head; item; item = item->next)
    found.push_back({item->path, item->target});
  return found;
}

TEST_F(SessionTest, ReceivingSessionListsItsRequestedFiles) {
  apply({{"mode", "receive"},
         {"destination_dir", dir_.str()},
         {"files", "/exports/a/report.txt\\\\nplain.txt\\\\n\\\\ndir//b/c.bin"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      requests(s),
      (Pairs{{"exports/a/report.txt", "report.txt"}, {"plain.txt", ""}, {"dir/b/c.bin", "c.bin"}}));
  EXPECT_EQ(s->requests.count, 3);
  EXPECT_EQ(s->requests.file_spec_count, 3);
}

TEST_F(SessionTest, SubfolderIsPutInFrontOfRequestedFiles) {
  apply({{"mode", "receive"},
         {"destination_dir", dir_.str()},
         {"subfolder", "/box/"},
         {"files", "a/one.txt\nbox/two.txt"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(property("files"), "box/a/one.txt\\\\nbox/two.txt");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests(s), (Pairs{{"box/a/one.txt", "box/one.txt"}, {"box/two.txt", "box/two.txt"}}));
}

TEST_F(SessionTest, SubfolderRewriteKeepsNamesHoldingTheSeparatorsCharacters) {
  apply({{"mode", "receive"},
         {"destination_dir", dir_.str()},
         {"subfolder", "box"},
         {"files", "a\\x5cnb.txt\\\\nline\\x0abreak.txt\\\\nc:\\d.txt"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(property("files"),
            "box/a\\x5cnb.txt\\\\nbox/line\\x0abreak.txt\\\\nbox/c:\\x5cd.txt");
  EXPECT_EQ(s->requests.count, 3);
}

TEST_F(SessionTest, OverlongRequestedNameIsRefusedNotCut) {
  std::string long_name = "a/" + std::string(1100, 'x');
  apply({{"mode", "receive"},
         {"destination_dir", dir_.str()},
         {"subfolder", "box"},
         {"files", long_name + "\nb.txt"}});
  session* s = create();
  ASSERT_NE(s, nullptr);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests(s), (Pairs{{"box/b.txt", "box/b.txt"}}));
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_EQ(capture_.messages()[0].id, 41130u);
  EXPECT_EQ(capture_.messages()[0].text, "name='" + long_name.substr(0, 1023) + "'");
}

TEST_F(SessionTest, SendingSessionLeavesItsFilesToTheManifest) {
  set("files", "a.txt\nb.txt");
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->requests.head, nullptr);
  EXPECT_EQ(s->requests.file_spec_count, 0);
}

// ---- Sinks and termination ----

TEST_F(SessionTest, EmptySinkFunctionsAreReplacedByNoops) {
  session_sinks empty{};
  set("mode", std::nullopt);  // fails, and the failure has a message to raise
  EXPECT_EQ(session_create(table_, "x", nullptr, &empty, nullptr), nullptr);
  EXPECT_NE(empty.message, nullptr);
  EXPECT_NE(empty.trace, nullptr);
  EXPECT_NE(empty.milestone, nullptr);
  EXPECT_NE(empty.reserved_message, nullptr);
}

TEST_F(SessionTest, TerminateAcceptsNone) { session_terminate(nullptr); }

// A worker like the stream and data element threads: woken by its event, it
// still needs the data lock before it can end.
int data_lock_worker(void* argument) {
  auto* s = static_cast<session*>(argument);
  event_wait(s->streams[0].event, -1);
  session_data_lock(s);
  session_data_unlock(s);
  return 0;
}

int data_event_worker(void* argument) {
  auto* s = static_cast<session*>(argument);
  event_wait(s->data_event, -1);
  session_data_lock(s);
  session_data_unlock(s);
  return 0;
}

TEST_F(SessionTest, TerminateStopsWorkersAndFreesChannelsAndBuffers) {
  session* s = create();
  ASSERT_NE(s, nullptr);
  s->streams[0].thread = thread_create(data_lock_worker, s);
  s->streams[0].running = 1;
  s->data_thread = thread_create(data_event_worker, s);
  ASSERT_GE(s->streams[0].thread, 0);
  ASSERT_GE(s->data_thread, 0);
  s->control_channel = channel_create("control", "srv.example.test", 1, 0, s->ssl_context, nullptr,
                                      nullptr, s->sinks);
  s->data_channel =
      channel_create("data", "srv.example.test", 1, 0, s->ssl_context, nullptr, nullptr, s->sinks);
  ASSERT_NE(s->control_channel, nullptr);
  ASSERT_NE(s->data_channel, nullptr);
  s->control_partial = channel_line_record_get(s->control_channel);
  s->pool = data_element_pool_create(32, 32, s->sinks);
  ASSERT_NE(s->pool, nullptr);
  s->receiving = data_element_get(s->pool, 0, 0);

  // Termination joins the workers while they still need the data lock it holds.
  brevanto::test::Latch done;
  std::thread terminator([&] {
    session_terminate(s);
    done.open();
  });
  session_ = nullptr;
  bool finished = done.wait();
  if (finished)
    terminator.join();
  else
    terminator.detach();
  EXPECT_TRUE(finished) << "termination did not finish";
  EXPECT_TRUE(capture_.traced("Session being terminated by request\n"));
}

TEST_F(SessionTest, RepeatedCreateAndTerminateLeavesNothingBehind) {
  // Under AddressSanitizer's leak check every allocation of these runs must
  // have been freed; the handles are reused, so a leaked lock, event or thread
  // would also run the pools dry.
  TestCa ca(dir_.path());
  apply({{"mode", "receive"},
         {"destination_dir", (dir_ / "d").string()},
         {"files", "x/1\\\\ny/2"},
         {"ca_certificate", ca.root().cert_pem},
         {"url_list", "yzqwan://s@r1:5000|yzqtcp://s@r2\nhttp://h\nyzqtcp://t"}});
  for (int i = 0; i < 40; i++) {
    session* s = create();
    ASSERT_NE(s, nullptr) << "run " << i;
    session_set_state(s, SESSION_STATE_INITIALIZING);
    session_terminate(s);
    session_ = nullptr;
  }
  // And the failure paths, which free a half-built session.
  for (int i = 0; i < 40; i++) {
    set("encrypt", "weak");
    EXPECT_EQ(create(), nullptr);
  }
}

}  // namespace
}  // namespace session_test
