/*
 * Tests how a transfer picks the server and transport to connect to, and how the server finally
 * used is described. A variable table supplies either a JSON server list, tried one URL at a time,
 * or a ready URL list that is handed to the engine in one piece. A recording engine stands in for
 * the real one and returns scripted results, where 0 is success. connect tries candidates until
 * one succeeds, and next moves past the current one, so the tests alternate the two calls and
 * compare the recorded URLs. The last tests build ConnectedServer from raw notification records.
 */
#include "transferlib/engine/server_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/session/notify.h"
#include "transferlib/engine/connected_server.h"

namespace Brevanto::Dvt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers each URL list with a scripted result (1 unless told otherwise) and
// keeps what the connector asked for, in order.
class RecordingEngine : public ITransferEngine {
 public:
  std::map<std::string, int> results;
  std::vector<std::string> urls;
  std::vector<std::string> certificates;  // the one in force at each connect

  int connect(const std::string& urlList) override {
    urls.push_back(urlList);
    // Saved at the moment of connecting, so the list pairs each URL with the certificate that was
    // in force for it.
    certificates.push_back(certificate_);
    auto found = results.find(urlList);
    return found == results.end() ? 1 : found->second;
  }
  void setCaCertificate(const std::string& pem) override {
    // An empty text leaves the earlier certificate in place, which the certificate test below
    // depends on.
    if (!pem.empty()) certificate_ = pem;
  }

 private:
  std::string certificate_;
};

// protocols is a JSON object that maps a transport to its port. extra is pasted in before the
// closing brace, so it has to begin with a comma.
std::string serverJson(const std::string& target, const std::string& protocols,
                       const std::string& extra = "") {
  return R"({"target": ")" + target + R"(", "protocols": )" + protocols + extra + "}";
}

class ConnectorFixture : public ::testing::Test {
 protected:
  // Builds a connector the way a transfer does: the table decides the kind of connector, and the
  // addresses are made from the same table. An empty argument leaves the table alone, so a test
  // can set other variables first or build a second connector for the same servers.
  std::shared_ptr<ServerConnector> connectorFor(const std::string& serversJson) {
    if (!serversJson.empty()) table.setServers(serversJson);
    auto connector = ServerConnector::create(table);
    connector->setAddresses(ServerConnector::createAddresses(table));
    connector->setLogger(logger);
    return connector;
  }

  TransferVariableTable table;
  RecordingEngine engine;
  std::shared_ptr<KavlLogger> logger = std::make_shared<KavlLogger>("t-1");
};

// All servers are tried over udp before any is tried over tcp, whatever the order of keys in the
// JSON. Port 0 leaves the port out of the URL.
TEST_F(ConnectorFixture, SerialOrderIsTransportByTransportThenServerByServer) {
  auto connector = connectorFor("[" + serverJson("a", R"({"udp": 0, "tcp": 0})") + "," +
                                serverJson("b", R"({"tcp": 0, "udp": 0})") + "]");
  EXPECT_EQ(connector->connect(engine), 1);
  EXPECT_THAT(engine.urls, ElementsAre("yzqwan://a", "yzqwan://b", "yzqtcp://a", "yzqtcp://b"));
  // Nothing is left: the cursors are past http.
  EXPECT_FALSE(connector->next());
  // A further connect returns the last result again without asking the engine, so the number of
  // URLs stays at four.
  EXPECT_EQ(connector->connect(engine), 1);
  EXPECT_EQ(engine.urls.size(), 4u);
}

// Server b has no udp and a has no tcp, so each transport yields a single URL.
TEST_F(ConnectorFixture, ServersWithoutAUrlForATransportAreSkippedForIt) {
  auto connector = connectorFor("[" + serverJson("a", R"({"udp": 49221, "http": 80})") + "," +
                                serverJson("b", R"({"tcp": 0})") + "]");
  // Any result other than 0 counts as a failure. As this is the last candidate, its 7 is what
  // connect returns, and not the 1 of the earlier attempts.
  engine.results["http://a:80"] = 7;
  EXPECT_EQ(connector->connect(engine), 7) << "the last engine result";
  EXPECT_THAT(engine.urls, ElementsAre("yzqwan://a:49221", "yzqtcp://b", "http://a:80"));
}

// Follows the cursor through two successes and a final failure. connect stays on the candidate
// that worked, and next is what steps beyond it after a failed transfer.
TEST_F(ConnectorFixture, ConnectStopsAtTheFirstSuccessAndNextGoesOnFromThere) {
  auto connector = connectorFor("[" + serverJson("a", R"({"udp": 0, "tcp": 0})") + "," +
                                serverJson("b", R"({"udp": 0, "tcp": 0})") + "," +
                                serverJson("c", R"({"tcp": 0})") + "]");
  engine.results["yzqwan://b"] = 0;
  engine.results["yzqtcp://a"] = 0;
  EXPECT_EQ(connector->connect(engine), 0);
  EXPECT_THAT(engine.urls, ElementsAre("yzqwan://a", "yzqwan://b"));

  // The transfer failed on b-udp: next skips c, which has no udp, for a-tcp.
  ASSERT_TRUE(connector->next());
  // Cleared so that the comparison shows the attempts of the coming connect alone.
  engine.urls.clear();
  EXPECT_EQ(connector->connect(engine), 0);
  EXPECT_THAT(engine.urls, ElementsAre("yzqtcp://a"));

  // Moves from a to b within tcp. Neither b nor c is scripted to succeed, so connect uses up the
  // list and next has nothing more to offer.
  ASSERT_TRUE(connector->next());
  engine.urls.clear();
  EXPECT_EQ(connector->connect(engine), 1);
  EXPECT_THAT(engine.urls, ElementsAre("yzqtcp://b", "yzqtcp://c"));
  EXPECT_FALSE(connector->next());
}

// b is the last udp server and no server offers tcp, so next has to pass over a whole transport to
// reach http on a.
TEST_F(ConnectorFixture, NextAfterTheLastServerOfATransportMovesToTheNextTransport) {
  auto connector = connectorFor("[" + serverJson("a", R"({"udp": 0, "http": 0})") + "," +
                                serverJson("b", R"({"udp": 0})") + "]");
  engine.results["yzqwan://b"] = 0;
  ASSERT_EQ(connector->connect(engine), 0);
  ASSERT_TRUE(connector->next());
  engine.urls.clear();
  connector->connect(engine);
  EXPECT_THAT(engine.urls, ElementsAre("http://a"));
  EXPECT_FALSE(connector->next());
}

// After JSON parsing, the first certificate still contains backslash sequences as text, and these
// become one real newline. Server b has no certificate and so connects with the one from a.
TEST_F(ConnectorFixture, EachServerBringsItsCertificateAndAnEmptyOneKeepsThePrevious) {
  auto connector =
      connectorFor("[" + serverJson("a", R"({"udp": 0})", R"(, "caCert": "CERT-A\\r\\nline")") +
                   "," + serverJson("b", R"({"udp": 0})") + "," +
                   serverJson("c", R"({"udp": 0})", R"(, "caCert": "CERT-C")") + "]");
  connector->connect(engine);
  EXPECT_THAT(engine.certificates, ElementsAre("CERT-A\nline", "CERT-A\nline", "CERT-C"));
}

// Each relay gives one "server@relay" URL, and the engine receives them joined by "|" as a single
// attempt. The port follows the relay, and a lone JSON object works in place of an array.
TEST_F(ConnectorFixture, UrlListOfAServerJoinsItsRelaysForTheEngine) {
  auto connector =
      connectorFor(serverJson("srv", R"({"udp": 49221, "tcp": 0})", R"(, "relays": ["r1", "r2"])"));
  connector->connect(engine);
  EXPECT_THAT(engine.urls, ElementsAre("yzqwan://srv@r1:49221|yzqwan://srv@r2:49221",
                                       "yzqtcp://srv@r1|yzqtcp://srv@r2"));
}

// Text that does not parse, an empty list and a server with an empty target all count as zero
// servers. None of them fails while the table is filled; the error comes from connect, before the
// engine is called.
TEST_F(ConnectorFixture, SerialConnectorWithoutServersRefusesToConnect) {
  for (const char* text : {"not json", "[]", R"([{"target": ""}])"}) {
    TransferVariableTable fresh;
    fresh.setServers(text);
    auto connector = ServerConnector::create(fresh);
    connector->setAddresses(ServerConnector::createAddresses(fresh));
    try {
      connector->connect(engine);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Expecting at least 1 connection end-point, received: 0") << text;
    }
  }
  EXPECT_THAT(engine.urls, IsEmpty());
}

// A stored URL list selects the parallel connector. The text goes to the engine with its "|" and
// newline separators untouched, and the certificate keeps its escaped line end, unlike in the
// serial case. Since everything is handed over at once, next has no further candidate.
TEST_F(ConnectorFixture, ParallelConnectorHandsTheWholeListOverOnce) {
  table.set(PROP_ENGINE_PREFIX "url_list", "yzqwan://a:1|yzqwan://b:2\nyzqtcp://a");
  table.set(PROP_ENGINE_PREFIX "ca_certificate", "CERT\\nX");
  auto connector = connectorFor("");
  EXPECT_EQ(connector->connect(engine), 1);
  EXPECT_THAT(engine.urls, ElementsAre("yzqwan://a:1|yzqwan://b:2\nyzqtcp://a"));
  EXPECT_THAT(engine.certificates, ElementsAre("CERT\\nX")) << "passed on as stored";
  EXPECT_FALSE(connector->next());
}

TEST_F(ConnectorFixture, ParallelConnectorNeedsExactlyOneEndPoint) {
  ParallelServerConnectorImpl connector;
  try {
    connector.connect(engine);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting 1 connection end-point, received: 0");
  }
  auto address = std::make_shared<ParallelServerConnectionAddressImpl>();
  // The same address given twice still counts as two end-points and is refused.
  connector.setAddresses({address, address});
  EXPECT_THROW(connector.connect(engine), std::runtime_error);
}

// At the default level of zero an attempt leaves no line; from level 1 on, each attempt gives one
// line before and one after with its outcome.
TEST_F(ConnectorFixture, AttemptsAreLoggedOnlyAtARaisedLevel) {
  std::vector<std::string> lines;
  logger->setLogHandler(
      [&lines](const std::string&, const std::string& line) { lines.push_back(line); });
  auto connector = connectorFor("[" + serverJson("a", R"({"udp": 0, "tcp": 0})") + "]");
  engine.results["yzqtcp://a"] = 0;
  connector->connect(engine);
  EXPECT_THAT(lines, IsEmpty());

  logger->setLevel(1);
  // A new connector starts again at udp, whereas the first one already stands on the tcp URL that
  // succeeded. The table still holds the servers, so no JSON is passed.
  connector = connectorFor("");
  connector->connect(engine);
  EXPECT_THAT(
      lines,
      ElementsAre("Connecting to URL: yzqwan://a", "Connection to URL: yzqwan://a FAILED",
                  "Connecting to URL: yzqtcp://a", "Connection to URL: yzqtcp://a SUCCEEDED"));
}

notification_protocol_connection record(int32_t protocol, const std::string& server,
                                        const std::string& relay) {
  // Zeroed first, so a name shorter than its field ends in a zero byte. A name that fills the
  // field gets no terminator, because the copies below are limited to the field size.
  notification_protocol_connection r{};
  r.protocol = protocol;
  memcpy(r.server_name, server.data(), std::min(server.size(), sizeof r.server_name));
  memcpy(r.relay_address, relay.data(), std::min(relay.size(), sizeof r.relay_address));
  return r;
}

// A direct connection reports the server as its own relay, and this is turned into an empty relay.
// The attributes show a relay under a key of its own.
TEST(ConnectedServer, KeepsTheRelayOnlyWhenItDiffersFromTheServer) {
  ConnectedServer direct(record(2, "srv", "srv"));
  EXPECT_EQ(direct.getProtocol(), 2);
  EXPECT_EQ(direct.getServer(), "srv");
  EXPECT_EQ(direct.getRelay(), "");
  EXPECT_EQ(direct.getProtocolName(), "UDP");
  EXPECT_EQ(direct.getSchemeName(), "yzqwan");

  ConnectedServer relayed(record(1, "srv", "relay"));
  EXPECT_EQ(relayed.getRelay(), "relay");
  EXPECT_EQ(relayed.toAttributes(), (std::map<std::string, std::string>{{"connected_server", "srv"},
                                                                        {"used_relay", "relay"}}));
}

// Numbers 1 to 3 are kept; 4 and -1 lie just outside on either side and become 0, which is named
// "unknown".
TEST(ConnectedServer, NamesProtocolsAndTakesUnknownNumbersAsZero) {
  struct Case {
    int32_t protocol;
    int32_t kept;
    const char* name;
    const char* scheme;
  } cases[] = {{0, 0, "unknown", "unknown"}, {1, 1, "TCP", "yzqtcp"},
               {2, 2, "UDP", "yzqwan"},      {3, 3, "HTTP", "http"},
               {4, 0, "unknown", "unknown"}, {-1, 0, "unknown", "unknown"}};
  for (const Case& c : cases) {
    ConnectedServer server(record(c.protocol, "s", "s"));
    EXPECT_EQ(server.getProtocol(), c.kept) << c.protocol;
    EXPECT_EQ(server.getProtocolName(), c.name) << c.protocol;
    EXPECT_EQ(server.getSchemeName(), c.scheme) << c.protocol;
  }
}

// With no zero byte inside the field, the reader has to stop at the field's size. Different
// letters for server and relay would reveal one name running into the other.
TEST(ConnectedServer, NamesFillingTheWholeFieldAreNotReadPastIt) {
  const std::string full(128, 's');
  ConnectedServer server(record(1, full, std::string(128, 'r')));
  EXPECT_EQ(server.getServer(), full);
  EXPECT_EQ(server.getRelay(), std::string(128, 'r'));
}

}  // namespace
}  // namespace Brevanto::Dvt
