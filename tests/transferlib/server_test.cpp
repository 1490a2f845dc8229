/*
 * These tests pin down how a Server turns its target, relays and protocol entries into the
 * engine's URL list, which names its setters accept, and how lists of servers are read from and
 * written to JSON. Two tables drive parameterised suites: one pairs a ready-built Server with the
 * URLs expected of it, the other pairs a name with the error each setter must give. The JSON tests
 * pass text to parseServers and inspect the objects that come back. The round trip joins both
 * halves, because it compares the URL lists of servers before writing and after reading.
 */
#include "transferlib/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds through the public setters, so names are trimmed and checked as they are for other
// callers, and a bad name throws out of here. Protocols and relays keep the order given, which
// decides the order of the URLs.
Server serverWith(const std::string& target, std::vector<ServerProtocol> protocols,
                  std::vector<std::string> relays = {}) {
  Server server;
  server.setTarget(target);
  for (const auto& protocol : protocols) server.addProtocol(protocol);
  for (const auto& relay : relays) server.addRelay(relay);
  return server;
}

// An empty urls means that the server has no entry of the given type.
struct UrlCase {
  const char* shows;
  Server server;
  int32_t type;
  std::string urls;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UrlCase; without it a case would be printed as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.shows; }

class ServerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrls, FollowTheEngineUrlFormat) {
  EXPECT_EQ(GetParam().server.buildUrlList(GetParam().type), GetParam().urls) << GetParam().shows;
}

const ServerProtocol udp49221(ServerProtocol::udp, 49221);
const ServerProtocol http80(ServerProtocol::http, 80);

// The outer order is that of the entries and the inner one that of the relays: ports 33001 and 0
// through r1 and r2 give both relays with 33001 first, then both without a port. On the port
// width: 65536 is 0x10000, whose low 16 bits are 0, so the port is left out, while 65537 leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrls,
    ::testing::Values(
        UrlCase{"udp with a port, the target lower-cased",
                serverWith("  Node7.LAB.test ", {udp49221, http80}), ServerProtocol::udp,
                "yzqwan://node7.lab.test:49221"},
        UrlCase{"http with its own port", serverWith("Node7.LAB.test", {udp49221, http80}),
                ServerProtocol::http, "http://node7.lab.test:80"},
        UrlCase{"no tcp entry gives nothing", serverWith("Node7.LAB.test", {udp49221, http80}),
                ServerProtocol::tcp, ""},
        UrlCase{"one URL per relay, in relay order",
                serverWith("srv", {udp49221}, {"relay-a", "relay-b"}), ServerProtocol::udp,
                "yzqwan://srv@relay-a:49221|yzqwan://srv@relay-b:49221"},
        UrlCase{"every entry of the type, each through every relay",
                serverWith("srv",
                           {ServerProtocol(ServerProtocol::tcp, 33001),
                            ServerProtocol(ServerProtocol::tcp, 0)},
                           {"r1", "r2"}),
                ServerProtocol::tcp,
                "yzqtcp://srv@r1:33001|yzqtcp://srv@r2:33001|yzqtcp://srv@r1|yzqtcp://srv@r2"},
        UrlCase{"port 0 leaves the port out", serverWith("srv", {{ServerProtocol::tcp, 0}}),
                ServerProtocol::tcp, "yzqtcp://srv"},
        UrlCase{"only the low 16 bits of a port count",
                serverWith("srv", {{ServerProtocol::tcp, 65536}, {ServerProtocol::tcp, 65537}}),
                ServerProtocol::tcp, "yzqtcp://srv|yzqtcp://srv:1"}));

// Type 7 is none of udp, tcp and http. The result then starts at the host, without even a "://",
// and the port is still appended.
TEST(Server, AUrlOfATypeWithoutASchemeHasNoScheme) {
  EXPECT_EQ(buildUrl("srv", ServerProtocol(7, 5), ""), "srv:5");
}

struct NameCase {
  const char* shows;
  std::string name;
  const char* targetError;  // nullptr: accepted
  const char* relayError;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.shows; }

class ServerNames : public ::testing::TestWithParam<NameCase> {};

// An error text, or nullptr where the call must succeed.
void expectOutcome(const std::function<void()>& call, const char* error, const std::string& what) {
  // A null error means success is required, so whatever the call throws is a failure.
  if (!error) {
    EXPECT_NO_THROW(call()) << what;
    return;
  }
  // Only std::invalid_argument is caught here; an exception of another type leaves the function
  // and fails the test through googletest. The text is compared whole, so a changed wording in the
  // library shows up here.
  try {
    call();
    ADD_FAILURE() << what << ": accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), error) << what;
  }
}

// The same name goes to both setters, because their rules agree while their messages differ.
TEST_P(ServerNames, AreCheckedForTargetsAndRelays) {
  const NameCase& c = GetParam();
  Server server;
  expectOutcome([&] { server.setTarget(c.name); }, c.targetError,
                std::string(c.shows) + " (target)");
  expectOutcome([&] { server.addRelay(c.name); }, c.relayError, std::string(c.shows) + " (relay)");
  // A refused relay must leave the list as it was, so the size is 0 after an error and 1
  // otherwise.
  EXPECT_EQ(server.getRelays().size(), c.relayError ? 0u : 1u) << c.shows;
}

const char kBadHost[] = "Host Name holds characters a host name cannot hold";
const char kBadRelay[] = "Relay Name holds characters a host name cannot hold";

// Length counts after trimming: two blanks, 128 letters and a tab are 131 characters and still
// pass. The refused characters are those with a meaning in the URL list, where '|' parts the URLs,
// '@' sets off the relay and ':' the port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerNames,
    ::testing::Values(
        NameCase{"128 characters are accepted", std::string(128, 'a'), nullptr, nullptr},
        NameCase{"129 characters are too long", std::string(129, 'a'),
                 "Host Name should not be longer than 128 characters",
                 "Relay Name too long (>128 characters"},
        NameCase{"white space around does not count", "  " + std::string(128, 'a') + "\t", nullptr,
                 nullptr},
        NameCase{"blanks only are no name", "   ", "Missing Host Name", "Missing Relay"},
        NameCase{"an address and dashes are fine", "10.0.0.7", nullptr, nullptr},
        NameCase{"a bar would add a URL to the list", "a|yzqtcp://evil", kBadHost, kBadRelay},
        NameCase{"an at sign would add a relay", "a@evil", kBadHost, kBadRelay},
        NameCase{"a colon would add a port", "a:99", kBadHost, kBadRelay},
        NameCase{"a line end would add an entry", "a\nyzqtcp://evil", kBadHost, kBadRelay},
        NameCase{"a slash is no host name", "a/b", kBadHost, kBadRelay}));

TEST(Server, TargetIsStoredLowerCaseAndRelaysAsGiven) {
  Server server;
  server.setTarget(" Node7.Lab.TEST ");
  server.addRelay(" Relay.One ");
  EXPECT_EQ(server.getTarget(), "node7.lab.test");
  EXPECT_THAT(server.getRelays(), ElementsAre("Relay.One"));
}

TEST(ServersJson, ReadsArraysAndSingleObjectsWithAllMembers) {
  const auto servers = parseServers(R"([
    {"target": "A.example", "caCert": "pem-a", "relays": ["r1", "r2"],
     "protocols": {"UDP": 49221, "tcp": 0, "Http": 8080}},
    {"target": "b.example"}])");
  // ASSERT, not EXPECT, since the lines below index into the list.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].getTarget(), "a.example");
  EXPECT_EQ(servers[0].getCaCert(), "pem-a");
  EXPECT_THAT(servers[0].getRelays(), ElementsAre("r1", "r2"));
  // Members come in name order: "Http", "UDP", "tcp".
  ASSERT_EQ(servers[0].getAllProtocols().size(), 3u);
  // Capitals sort before small letters ('H' is 72, 'U' 85, 't' 116), so http comes first although
  // the text names it last.
  EXPECT_EQ(servers[0].getAllProtocols()[0].getType(), ServerProtocol::http);
  EXPECT_EQ(servers[0].getProtocols(ServerProtocol::udp)[0].getPort(), 49221u);
  EXPECT_TRUE(servers[1].getAllProtocols().empty());
  EXPECT_EQ(servers[1].getCaCert(), "");

  // An object without an array around it counts as a list of one.
  const auto single = parseServers(R"({"target": "solo", "protocols": {"tcp": 1}})");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].buildUrlList(ServerProtocol::tcp), "yzqtcp://solo:1");
}

TEST(ServersJson, SkipsEntriesWithoutTargetAndIgnoresMembersOfTheWrongKind) {
  const auto servers = parseServers(R"([
    {"caCert": "x"}, {"target": ""}, null,
    {"target": "kept", "relays": "not-a-list", "protocols": ["udp"]}])");
  // Three of the four entries drop out, and the last stays even though its relays and protocols
  // are unusable; those are just left empty.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].getTarget(), "kept");
  EXPECT_TRUE(servers[0].getRelays().empty());
  EXPECT_TRUE(servers[0].getAllProtocols().empty());
}

TEST(ServersJson, TextThatIsNotJsonGivesNoServers) {
  for (const char* text : {"", "not json", "[{\"target\": \"a\"}", "[] trailing"})
    EXPECT_TRUE(parseServers(text).empty()) << text;
  // Valid but empty JSON gives the same result as broken text, so a caller cannot tell the two
  // apart by the list.
  EXPECT_TRUE(parseServers("[]").empty());
}

// Unlike an entry without a target, which is skipped, these throw, and the caller gets no list at
// all.
TEST(ServersJson, BadEntriesEndTheParse) {
  EXPECT_THROW(parseServers(R"([{"target": "a", "protocols": {"quic": 1}}])"), std::out_of_range);
  EXPECT_THROW(parseServers(R"([{"target": "a", "protocols": {"udp": -1}}])"), std::exception);
  EXPECT_THROW(parseServers(R"([{"target": "a", "relays": [""]}])"), std::invalid_argument);
  EXPECT_THROW(parseServers(R"([{"target": "a|b"}])"), std::invalid_argument);
}

TEST(ServersJson, WrittenFormReadsBackToTheSameServers) {
  Server a = serverWith("a.example", {udp49221, {ServerProtocol::tcp, 0}, http80}, {"r1", "r2"});
  // Holds one line end spelled out as backslash letters and one real CR LF; in the written JSON
  // both must have become a single newline.
  a.setCaCert("-----BEGIN CERTIFICATE-----\\r\\nAAA\r\n-----END CERTIFICATE-----");
  Server b = serverWith("b.example", {{ServerProtocol::tcp, 65536 + 7}});
  const std::string json = serversToJson({a, b});

  EXPECT_EQ(json.find('\n'), std::string::npos) << "compact, on one line: " << json;
  Json::Value root;
  // Read with jsoncpp directly, so that a mistake shared by serversToJson and parseServers cannot
  // hide itself.
  std::istringstream(json) >> root;
  ASSERT_TRUE(root.isArray());
  EXPECT_EQ(root[0]["caCert"].asString(),
            "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----");
  EXPECT_EQ(root[0]["protocols"]["udp"].asUInt(), 49221u);
  // 65536 + 7 is written as 7, its low 16 bits.
  EXPECT_EQ(root[1]["protocols"]["tcp"].asUInt(), 7u);
  EXPECT_TRUE(root[1]["relays"].isArray());

  const auto back = parseServers(json);
  ASSERT_EQ(back.size(), 2u);
  // Compared type by type because the JSON members come back in name order, which may differ from
  // the order in which the entries were added.
  for (int32_t type : {ServerProtocol::udp, ServerProtocol::tcp, ServerProtocol::http}) {
    EXPECT_EQ(back[0].buildUrlList(type), a.buildUrlList(type));
    EXPECT_EQ(back[1].buildUrlList(type), b.buildUrlList(type));
  }
}

// Type 9 has no member name to be written under; only that entry is lost, not the server or its
// tcp entry.
TEST(ServersJson, AProtocolOfNoKnownTypeIsNotWritten) {
  Server server = serverWith("a", {{9, 1}, {ServerProtocol::tcp, 2}});
  const auto back = parseServers(serversToJson({server}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].getAllProtocols().size(), 1u);
}

// fromJson itself throws for a missing target, where parseServers passes over such an entry.
TEST(ServersJson, MissingTargetNamesTheMember) {
  try {
    Server::fromJson(Json::Value(Json::objectValue));
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Mandatory JSON field target is not set");
  }
}

}  // namespace
}  // namespace Brevanto::Dvt
