/*
 * Checks how the settings of a transfer are stored, handed to the engine and validated. Setters
 * fill a map of texts under full names, plus lists of files and servers kept beside it; a push
 * then copies both into the variable table, and validation runs after that. The fixture shares the
 * table and the logger with the properties object, so tests can read what it wrote. The last part
 * passes PropertyOrigin::page to show which values a page may set and which are kept for the
 * program.
 */
#include "transferlib/transfer_properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/prop_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "transferlib/engine/transfer_variable_table.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string full(const std::string& shortName) { return TransferProperties::fullName(shortName); }

// A fresh fixture is built for each test, so no setting carries over from one to the next.
class PropertiesFixture : public ::testing::Test {
 protected:
  // The members are complete before this body runs, so every test starts with the defaults already
  // in the map.
  PropertiesFixture() { properties.setDefaultProperties(); }

  // The start of a transfer up to the checks: map, then the lists.
  void push(uint32_t direction = 1) {
    // The direction becomes the "mode" entry of the table: 1 gives RECEIVE and 0 gives SEND.
    properties.copyToVariableTable();
    properties.pushTransferSettings(direction);
  }

  // Declared first because logFolder is built from it and properties from logFolder; members are
  // initialised in this order and destroyed in reverse.
  brevanto::test::TempDir dir;
  fs::path logFolder = dir / "state" / "Brevanto" / "logs";
  // The fixture keeps its own pointer to the table it hands to properties, which lets a test see
  // the entries written there.
  std::shared_ptr<TransferVariableTable> table = std::make_shared<TransferVariableTable>();
  std::shared_ptr<KavlLogger> logger = std::make_shared<KavlLogger>("id-1");
  TransferProperties properties{"id-1", table, logger, logFolder};
};

TEST_F(PropertiesFixture, DefaultsAreStoredUnderTheirFullNames) {
  // The whole map is compared, so a default added or dropped fails here. The transfer id comes
  // from the constructor argument.
  EXPECT_EQ(properties.getProperties(),
            (std::map<std::string, std::string>{{full("udp.aggressiveness"), "2"},
                                                {full("follow_symlinks"), "no"},
                                                {full("hidden_names"), "refuse"},
                                                {full("allow_udp"), "yes"},
                                                {full("allow_http"), "yes"},
                                                {full("certificatevalidate"), "yes"},
                                                {full("encrypt"), "STRONG"},
                                                {full("streams"), "2"},
                                                {full("logging"), "fine"},
                                                {full("probelb"), "no"},
                                                {full("user"), "-"},
                                                {full("password"), "-"},
                                                {full("transfer_id"), "id-1"}}));
}

TEST_F(PropertiesFixture, MissingNamesAndAbsentPropertiesAreReported) {
  // Writing under an empty name is expected to throw std::invalid_argument, while reading one
  // throws ValidationException, so callers catch different types.
  EXPECT_THROW(properties.setProperty("", "x"), std::invalid_argument);
  try {
    properties.getProperty("");
    // Reached just when nothing was thrown. The exception is caught by hand because its text is
    // checked too, which EXPECT_THROW does not offer.
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Missing key");
  }
  try {
    properties.getServiceData();
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_EQ(e.message(), "Object '" + full("service_data") + "' not in property list.");
  }
  // Empty text is a value for the map, though not for the engine.
  properties.setProperty(full("service_data"), "");
  EXPECT_EQ(properties.getServiceData(), "");
}

TEST_F(PropertiesFixture, BandwidthsGoInAsBitsAndAreStoredAsBytes) {
  auto bits = [](uint64_t n) { return Bandwidth::fromBitsPerSecond(n); };
  EXPECT_EQ(properties.getBandwidthThrottle().bitsPerSecond(), 0u);
  // The setter returns the limit it really stored, here 800 / 8 = 100 bytes, so a caller can tell
  // when a request was cut down.
  EXPECT_EQ(properties.setBandwidthThrottle(bits(800)).bytesPerSecond(), 100u);
  EXPECT_EQ(properties.getProperty(full("bandwidth_throttle")), "100");
  EXPECT_EQ(properties.getBandwidthThrottle().bitsPerSecond(), 800u);
  // This request is 2147483648 bytes, one more than INT32_MAX, and is held at 2147483647 instead
  // of wrapping to a negative number.
  EXPECT_EQ(properties.setBandwidthThrottle(bits(8ull * 2147483648ull)).bytesPerSecond(),
            2147483647u);
  EXPECT_EQ(properties.getProperty(full("bandwidth_throttle")), "2147483647");
  EXPECT_EQ(properties.setBandwidthThrottle(bits(UINT64_MAX)).bytesPerSecond(), 2147483647u);
  EXPECT_EQ(properties.getProperty(full("bandwidth_throttle")), "2147483647");
  properties.setAppliedBandwidthThrottle(bits(16000));
  EXPECT_EQ(properties.getProperty(full("bandwidth_throttle")), "2000");

  // Division by 8 drops the remainder: 12 bits become 1 byte and read back as 8 bits, so a value
  // need not survive the round trip.
  properties.setBandwidthCeiling(bits(12));
  EXPECT_EQ(properties.getProperty(full("udp.ceiling")), "1");
  EXPECT_EQ(properties.getBandwidthCeiling().bitsPerSecond(), 8u);
  // The floor has no cap at INT32_MAX as the throttle has; the full quotient 2305843009213693951
  // is stored.
  properties.setBandwidthFloor(bits(UINT64_MAX));
  EXPECT_EQ(properties.getProperty(full("udp.floor")), std::to_string(UINT64_MAX / 8));
}

TEST_F(PropertiesFixture, ALimitBelowOneBytePerSecondStaysALimit) {
  // Stored as 0 it would read as no limit at all.
  auto bits = [](uint64_t n) { return Bandwidth::fromBitsPerSecond(n); };
  // 1 and 7 are the ends of the range that plain division by 8 would turn into 0; from 8 on it
  // gives at least 1.
  for (const uint64_t requested : {1u, 7u}) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(properties.setBandwidthThrottle(bits(requested)).bytesPerSecond(), 1u);
    EXPECT_EQ(properties.getProperty(full("bandwidth_throttle")), "1");
    properties.setBandwidthCeiling(bits(requested));
    EXPECT_EQ(properties.getProperty(full("udp.ceiling")), "1");
    properties.setBandwidthFloor(bits(requested));
    EXPECT_EQ(properties.getProperty(full("udp.floor")), "1");
  }
  // Zero must stay zero, since it is how a caller asks for no limit; the rounding up applies to
  // other values.
  properties.setBandwidthThrottle(bits(0));
  EXPECT_EQ(properties.getProperty(full("bandwidth_throttle")), "0");
}

TEST_F(PropertiesFixture, NumbersSetAsTextAreReadWithoutOverflow) {
  // Each text is read once as a restart count and once as a bandwidth in bytes, whose getter
  // answers in bits: "12" gives 12 and 12 * 8 = 96.
  struct Case {
    const char* text;
    int restarts;
    uint64_t bandwidth;
  } cases[] = {
      {"12", 12, 96},
      {"  +7", 7, 56},
      {" -3", -3, 0},  // a bandwidth has no sign
      {"abc", 0, 0},
      {"", 0, 0},
      {"5kb", 5, 40},
      {"99999999999999999999999", INT32_MAX, UINT64_MAX},
      {"-99999999999999999999999", -INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    properties.setProperty(full("restarts"), c.text);
    properties.setProperty(full("udp.floor"), c.text);
    // Leading digits count and the rest is ignored, so "5kb" is 5 and "abc" is 0. Numbers too
    // large stop at INT32_MAX, and too small ones at -INT32_MAX, which is one above INT32_MIN.
    EXPECT_EQ(properties.getRestarts(), c.restarts) << c.text;
    // The limit has to hold for the multiplication by 8 as well, so a text that is too long gives
    // UINT64_MAX and not a wrapped product.
    EXPECT_EQ(properties.getBandwidthFloor().bitsPerSecond(), c.bandwidth) << c.text;
  }
}

TEST_F(PropertiesFixture, RestartsDefaultToFour) {
  // The 4 comes from the getter: "restarts" is not among the defaults stored in the map.
  EXPECT_EQ(properties.getRestarts(), 4);
  properties.setRestarts(-2);
  EXPECT_EQ(properties.getProperty(full("restarts")), "-2");
  EXPECT_EQ(properties.getRestarts(), -2);
}

TEST_F(PropertiesFixture, FlagsReadTheirOwnSpellings) {
  EXPECT_FALSE(properties.isUseUdpPortRange()) << "absent counts as no";
  EXPECT_FALSE(properties.isServerSideEncryption());
  EXPECT_FALSE(properties.isGenerateManifest());
  // The flags do not share one rule. The first two accept "yes" in another case, whereas
  // server-side encryption refuses "YES" and the manifest flag refuses "TRUE".
  properties.setProperty(full("probelb"), "YES");
  properties.setProperty(full("udp.use_portrange"), "Yes");
  properties.setProperty(full("server_side_encryption"), "YES");
  properties.setProperty(full("generate_manifest"), "TRUE");
  EXPECT_TRUE(properties.isProbeLoadBalancer());
  EXPECT_TRUE(properties.isUseUdpPortRange());
  EXPECT_FALSE(properties.isServerSideEncryption());
  EXPECT_FALSE(properties.isGenerateManifest());

  // The setters write the lower-case spelling, which the stricter getters understand.
  properties.setServerSideEncryption(true);
  properties.setProbeLoadBalancer(false);
  properties.setProperty(full("generate_manifest"), "true");
  EXPECT_EQ(properties.getProperty(full("server_side_encryption")), "yes");
  EXPECT_EQ(properties.getProperty(full("probelb")), "no");
  EXPECT_TRUE(properties.isServerSideEncryption());
  EXPECT_TRUE(properties.isGenerateManifest());
}

TEST_F(PropertiesFixture, LogLevelDrivesTheLoggerAndTheEngineVerbosity) {
  // One call changes two things that must agree: the logger's own level and the "logging" word for
  // the engine, where 3 is "finer" and 0 is "info".
  properties.setLogLevel(3);
  EXPECT_EQ(logger->getLevel(), 3);
  EXPECT_EQ(properties.getLogLevel(), 3);
  EXPECT_EQ(properties.getProperty(full("logging")), "finer");
  properties.setLogLevel(0);
  EXPECT_EQ(properties.getProperty(full("logging")), "info");
}

TEST_F(PropertiesFixture, ProxyGoesStraightIntoTheVariableTable) {
  properties.setProxy("", "3128");
  EXPECT_EQ(properties.getProxy(), "") << "a port alone is no proxy";
  properties.setProxy("proxy.lab.test", "3128");
  EXPECT_EQ(properties.getProxy(), "proxy.lab.test:3128");
  // The entry is there without a push, and the map below has no such property, so code looking for
  // the proxy in the map will not find it.
  EXPECT_EQ(table->get(full("http.proxy_host")), "proxy.lab.test");
  EXPECT_THROW(properties.getProperty(full("http.proxy_host")), ValidationException);
}

TEST_F(PropertiesFixture, CaCertificateIsStoredNormalisedAndNeverEmpty) {
  try {
    properties.setCaCertificate("");
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Empty server certificate");
  }
  // The first line end is spelled out as four characters, backslash r backslash n, and the second
  // is a real CR LF. Both become a single newline.
  properties.setCaCertificate("A\\r\\nB\r\n");
  EXPECT_EQ(properties.getCaCertificate(), "A\nB\n");
  properties.setFileCryptConfig("");
  EXPECT_THROW(properties.getFileCryptConfig(), ValidationException) << "empty text is ignored";
}

TEST_F(PropertiesFixture, FileListSkipsEmptyPathsAndRemovesEveryCopy) {
  // Empty paths are skipped, and "/a" is given twice so that the removal below has two copies to
  // find.
  properties.setFiles({"/a", "", "/b", "/a"});
  properties.addFile("");
  properties.addFile("/c");
  properties.removeFile("/a");
  EXPECT_THAT(properties.getFiles(), ElementsAre("/b", "/c"));
  // Setting the files replaces the list, unlike the server setters, which append.
  properties.setFiles({"/d"});
  EXPECT_THAT(properties.getFiles(), ElementsAre("/d"));
}

TEST_F(PropertiesFixture, ServerListIsOnlyClearedOnRequest) {
  properties.setServers("");
  EXPECT_TRUE(properties.getServerAddresses().empty());
  properties.setServers("One.Lab.Test");
  properties.setServerAddresses({"two", "three"});
  // The list is taken whole or not at all: "four" is valid and comes before the bad name, yet it
  // is missing from the result below.
  EXPECT_THROW(properties.setServerAddresses({"four", "bad|host"}), std::invalid_argument);
  EXPECT_THROW(properties.setServers(std::string(129, 'h')), std::invalid_argument);
  Server given;
  given.setTarget("given");
  properties.addServerAddress(given);
  std::vector<std::string> targets;
  for (const Server& server : properties.getServerAddresses())
    targets.push_back(server.getTarget());
  // Servers keep the order of the calls, and the name given as "One.Lab.Test" is stored in lower
  // case.
  EXPECT_THAT(targets, ElementsAre("one.lab.test", "two", "three", "given"));
  properties.clearServerAddresses();
  EXPECT_TRUE(properties.getServerAddresses().empty());
}

TEST_F(PropertiesFixture, StartWritesServersAsJsonWithDefaultTransports) {
  properties.setServers("Node7.LAB.test");
  push();
  Json::Value servers;
  // Parsing the text again keeps the test independent of spacing and of the order of the JSON
  // keys.
  std::istringstream(table->get(full("servers"))) >> servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["target"].asString(), "node7.lab.test");
  Json::Value protocols(Json::objectValue);
  protocols["udp"] = 0;
  protocols["tcp"] = 0;
  protocols["http"] = 8080;
  // The whole object is compared, so a transport added to the defaults or a changed port fails
  // here.
  EXPECT_EQ(servers[0]["protocols"], protocols);
  EXPECT_EQ(table->get(full("mode")), "RECEIVE");
}

TEST_F(PropertiesFixture, StartCopiesOnlyNonEmptyValuesAndTheSettingsBesideTheMap) {
  // An empty value stays in the map but is not copied, so the engine sees the setting as absent
  // and not as empty text.
  properties.setProperty(full("destination_dir"), "");
  properties.setProperty(full("header.jobgroup"), "jobs");
  properties.setFiles({"/x/a b", "/x/c"});
  properties.setSubfolder("sub");
  properties.setTargetFileName("");
  push(0);
  EXPECT_FALSE(table->has(full("destination_dir")));
  EXPECT_EQ(table->get(full("header.jobgroup")), "jobs");
  EXPECT_EQ(table->get(full("transfer_id")), "id-1");
  EXPECT_EQ(table->get(full("mode")), "SEND");
  EXPECT_THAT(table->getFiles(), ElementsAre("/x/a b", "/x/c"));
  EXPECT_EQ(table->get(full("subfolder")), "sub");
  EXPECT_FALSE(table->has(full("target_file_name")));
  // With no server added, the key is left out altogether; an empty array is not written.
  EXPECT_FALSE(table->has(full("servers")));
}

TEST_F(PropertiesFixture, ServersWithoutACertificateInheritTheTransfersOne) {
  Server own;
  own.setTarget("own");
  own.setCaCert("OWN");
  properties.addServerAddress(own);
  properties.setServers("bare");
  // Set after both servers were added and still given to the bare one, so a caller may add servers
  // before the certificate is known.
  properties.setCaCertificate("SHARED");
  push();
  const auto servers = parseServers(table->get(full("servers")));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].getCaCert(), "OWN");
  EXPECT_EQ(servers[1].getCaCert(), "SHARED");
}

// ---- validation ----

class ValidationFixture : public PropertiesFixture {
 protected:
  // A download that passes every check.
  void makeValid() {
    // No server is added here; the URL list takes its place, which is why cases that empty it have
    // to supply servers or fail.
    properties.setProperty(full("destination_dir"), "/downloads");
    properties.setFiles({"/remote/a"});
    properties.setProperty(full("url_list"), "yzqtcp://node7.lab.test");
  }

  // The failed check's property (short name) and message; empty when none.
  std::pair<std::string, std::string> validate() {
    // Outside the try on purpose: an exception from the push is not the result of a check and
    // fails the test, as the case with the host "a|b" needs.
    push();
    try {
      properties.validateProperties();
      return {};
    } catch (const ValidationException& e) {
      std::string name = e.propertyName();
      // rfind with position 0 matches at the start alone, so this strips a leading prefix and
      // leaves other names as they are.
      if (name.rfind(PROP_ENGINE_PREFIX, 0) == 0) name.erase(0, strlen(PROP_ENGINE_PREFIX));
      return {name, e.message()};
    }
  }

  // Made per test under the base fixture's folder, which already exists because base members are
  // initialised first.
  brevanto::test::TestCa ca{dir / "ca", brevanto::test::KeyKind::ec_p256};
};

// A case is one change to a download that would pass, with the failure expected from it.
struct ValidationCase {
  const char* shows;
  // The test CA is handed in because the table is built before any fixture exists, so its
  // certificate cannot be written into a row.
  std::function<void(TransferProperties&, const brevanto::test::TestCa&)> change;
  const char* property;  // empty: valid
  const char* message;   // the start of the message
};

// GoogleTest finds this overload by the argument's namespace and prints the description; without
// it a failing case would show the raw bytes of the struct.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.shows; }

// 64 hex digits make 32 bytes, and the IV below has 32 digits for 16 bytes. The wrong-size case
// uses "0011", just 2 bytes.
const char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kIv[] = "00112233445566778899aabbccddeeff";

// The arguments are pasted in unescaped, so they must hold no quotes or backslashes.
std::string cryptConfig(const std::string& key, const std::string& iv) {
  return R"({"key": ")" + key + R"(", "iv": ")" + iv + R"("})";
}

const ValidationCase kValidationCases[] = {
    {"a complete download", [](auto&, auto&) {}, "", ""},
    {"an empty destination is absent",
     [](auto& p, auto&) { p.setProperty(full("destination_dir"), ""); }, "destination_dir",
     "Missing destination directory"},
    {"the later check wins when both lists are missing",
     [](auto& p, auto&) {
       // Two settings are broken at once. The expected answer names the files, which shows that
       // checking goes on after the first failure and reports the later one.
       p.setProperty(full("destination_dir"), "");
       p.setFiles({});
     },
     "files", "Missing files to transfer"},
    {"no servers and no URL list", [](auto& p, auto&) { p.setProperty(full("url_list"), ""); },
     "url_list", "Missing target servers"},
    {"servers as an empty array", [](auto& p, auto&) { p.setProperty(full("servers"), "[]"); },
     "servers", "Invalid servers JSON"},
    {"servers that are not JSON", [](auto& p, auto&) { p.setProperty(full("servers"), "{oops"); },
     "servers", "Invalid servers JSON"},
    {"servers whose only entry has no target",
     [](auto& p, auto&) { p.setProperty(full("servers"), R"([{"caCert": "x"}])"); }, "servers",
     "Invalid servers JSON"},
    {"a server with a bad host is a configuration error, not a crash of start",
     [](auto& p, auto&) { p.setProperty(full("servers"), R"([{"target": "a|b"}])"); }, "servers",
     "Host Name holds characters"},
    {"a server naming an unknown transport",
     [](auto& p, auto&) {
       p.setProperty(full("servers"), R"([{"target": "a", "protocols": {"quic": 1}}])");
     },
     "servers", "map::at"},
    {"servers stand in for the URL list",
     [](auto& p, auto&) {
       // With the URL list emptied, the server added below is what makes the transfer valid.
       p.setProperty(full("url_list"), "");
       p.setServers("node7.lab.test");
     },
     "", ""},
    {"a valid CA certificate with escaped line ends",
     [](auto& p, auto& ca) {
       std::string pem = ca.root().cert_pem;
       // The newline is replaced by two characters, so the search resumes behind them. After the
       // final newline the start lies beyond the end of the text, find returns npos and the loop
       // ends.
       for (size_t at = pem.find('\n'); at != std::string::npos; at = pem.find('\n', at + 3))
         pem.replace(at, 1, "\\n");
       p.setProperty(full("ca_certificate"), pem);
     },
     "", ""},
    {"a CA certificate without its END line is reported by the certificate check",
     [](auto& p, auto& ca) {
       const std::string& pem = ca.root().cert_pem;
       p.setProperty(full("ca_certificate"), pem.substr(0, pem.find("-----END")));
       // The destination is missing too, yet the certificate's message is expected, so that check
       // takes precedence. Its exception carries no property name, hence the empty column below.
       p.setProperty(full("destination_dir"), "");
     },
     "", "Invalid server certificate: missing header or footer"},
    {"a valid file encryption key",
     [](auto& p, auto&) { p.setFileCryptConfig(cryptConfig(kKey, kIv)); }, "", ""},
    {"file encryption config that is no object",
     [](auto& p, auto&) { p.setFileCryptConfig("[1]"); }, "file_crypt_config",
     "file encryption config format is wrong"},
    {"a file encryption key of the wrong size",
     [](auto& p, auto&) { p.setFileCryptConfig(cryptConfig("0011", kIv)); }, "file_crypt_config",
     ""},
    {"a file encryption IV that is not hex",
     [](auto& p, auto&) { p.setFileCryptConfig(cryptConfig(kKey, std::string(32, 'z'))); },
     "file_crypt_config", "Received invalid hex digit"},
};

// The fixture is already a testing::Test, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Validation : public ValidationFixture,
                   public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(Validation, ReportsTheLastFailedCheck) {
  const ValidationCase& c = GetParam();
  // The order matters: the settings are made valid first, so whatever is reported afterwards was
  // caused by the row's change.
  makeValid();
  c.change(properties, ca);
  auto [property, message] = validate();
  EXPECT_EQ(property, c.property) << c.shows;
  EXPECT_THAT(message, StartsWith(c.message)) << c.shows;
  // StartsWith("") matches any text, so an empty expected message needs this extra check. With no
  // property the message must be empty, meaning valid; with a property it must be some text,
  // whatever the wording.
  if (*c.message == '\0') {
    EXPECT_EQ(message.empty(), *c.property == '\0') << c.shows;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Validation, ::testing::ValuesIn(kValidationCases));

TEST_F(ValidationFixture, EmptyUserAndPasswordBecomeADashForTheEngine) {
  makeValid();
  properties.setUser("");
  properties.setPassword("");
  // The empty second part means that every check passed; the table is worth reading just in that
  // case.
  ASSERT_EQ(validate().second, "");
  EXPECT_EQ(table->get(full("user")), "-");
  EXPECT_EQ(table->get(full("password")), "-");
}

TEST_F(ValidationFixture, ACheckedCaCertificateIsKeptNormalised) {
  makeValid();
  std::string pem = ca.root().cert_pem;
  // Here each newline becomes four characters, backslash r backslash n, so the search moves on by
  // four.
  for (size_t at = pem.find('\n'); at != std::string::npos; at = pem.find('\n', at + 4))
    pem.replace(at, 1, "\\r\\n");
  // Goes in as a plain property, not through setCaCertificate; after validation the getter must
  // return real line ends again.
  properties.setProperty(full("ca_certificate"), pem);
  ASSERT_EQ(validate().second, "");
  EXPECT_EQ(properties.getCaCertificate(), ca.root().cert_pem);
}

TEST_F(ValidationFixture, ServersAreLoggedWhenTheLoggerIsRaised) {
  std::vector<std::string> lines;
  logger->setLogHandler(
      [&lines](const std::string&, const std::string& line) { lines.push_back(line); });
  logger->setLevel(1);
  makeValid();
  properties.setServers("a");
  properties.setFileCryptConfig(cryptConfig(kKey, kIv));
  ASSERT_EQ(validate().second, "");
  // The exact count shows that the checks log nothing else at this level, so a new log line in
  // validation has to be added here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("Validating property " + full("servers") + "=[{"));
  EXPECT_EQ(lines[1], "Property " + full("servers") + " is a valid server JSON array of size: 1");
  // The line end is part of the logged text and must be kept for the comparison to hold.
  EXPECT_EQ(lines[2], "File Encryption option enabled\n");
}

TEST_F(ValidationFixture, ServersTextFromOutsideCannotForgeALogLine) {
  std::vector<std::string> lines;
  logger->setLogHandler(
      [&lines](const std::string&, const std::string& line) { lines.push_back(line); });
  logger->setLevel(1);
  makeValid();
  // The value holds a real newline and also the four characters backslash x 0 a. In the log the
  // newline becomes \x0a and the backslash is doubled, so the two can still be told apart.
  properties.setProperty(full("servers"), "not json\nForged line\\x0a", PropertyOrigin::page);
  // The result is ignored, as the text is not JSON and fails anyway; the test is about the line
  // logged on the way.
  validate();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Validating property " + full("servers") + "=not json\\x0aForged line\\\\x0a");
}

// ---- the engine's log folder ----

TEST_F(ValidationFixture, EngineLogFolderMustLieInsideTheProductLogFolder) {
  // The links make name and place disagree: link-out lies inside but leads out, link-in lies
  // outside but leads in, and dangling points to a folder that is not created.
  fs::create_directories(logFolder / "transfers");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", logFolder / "link-out");
  fs::create_symlink(dir / "missing", logFolder / "dangling");
  fs::create_symlink(logFolder / "transfers", dir / "link-in");
  // What counts is where a path leads, not how it begins: link-in is accepted, while link-out/t
  // and the folder name followed by "-other" are refused. A path with ".." is refused even if it
  // would land inside.
  struct Case {
    const char* shows;
    // A std::string keeps the characters behind an embedded NUL, which the NUL row needs; a plain
    // C string would end there and look like another name.
    std::string path;
    bool accepted;
  } cases[] = {
      {"the folder itself", logFolder.string(), true},
      {"the folder with a trailing slash", logFolder.string() + "/", true},
      {"a folder below it", (logFolder / "transfers").string(), true},
      {"a folder not made yet", (logFolder / "new" / "deeper").string(), true},
      {"a link from outside to a folder inside", (dir / "link-in").string(), true},
      {"a sibling folder", (dir / "elsewhere").string(), false},
      {"a folder whose name only starts the same", logFolder.string() + "-other", false},
      {"any .., even one that lands inside", (logFolder / ".." / "logs" / "transfers").string(),
       false},
      {"a climb out of a folder not made yet", (logFolder / "new" / ".." / ".." / "x").string(),
       false},
      {"a link inside pointing out", (logFolder / "link-out" / "t").string(), false},
      {"a dangling link inside", (logFolder / "dangling").string(), false},
      {"a NUL inside the name", (logFolder / "x").string() + std::string(1, '\0') + "y", false},
      {"the root", "/", false},
      {"a relative path", "logs", false},
  };
  for (const Case& c : cases) {
    // Stays true unless a ValidationException arrives; an exception of another type escapes and
    // fails the test.
    bool accepted = true;
    try {
      properties.checkLogDirectory(c.path);
    } catch (const ValidationException& e) {
      accepted = false;
      EXPECT_EQ(e.propertyName(), full("logging.path"));
    }
    EXPECT_EQ(accepted, c.accepted) << c.shows << ": " << c.path;
  }
}

TEST_F(ValidationFixture, AnEngineLogFolderOutsideFailsTheStart) {
  makeValid();
  properties.setProperty(full("logging.path"), (dir / "elsewhere").string());
  auto [property, message] = validate();
  EXPECT_EQ(property, "logging.path");
  EXPECT_THAT(message, HasSubstr("log folder"));

  // This folder has not been created in this test, and one not made yet is accepted. The second
  // run also shows that an earlier failure leaves nothing behind once the value is corrected.
  properties.setProperty(full("logging.path"), (logFolder / "transfers").string());
  EXPECT_EQ(validate().second, "");
}

// ---- values from a page ----

TEST_F(PropertiesFixture, PageCannotWeakenSecurity) {
  // Set without an origin, so as the program's own values; the end of the test checks that the
  // refused calls left them as they were.
  properties.setCaCertificate("TRUSTED");
  properties.setProxy("proxy.lab.test", "3128");
  // A server entry can bring its own certificate, so the name of the property is not enough and
  // its JSON has to be looked into.
  const std::string certifiedServers = R"([{"target": "a", "caCert": "PAGE"}])";
  struct Case {
    const char* shows;
    std::string name;
    std::string value;
  } refused[] = {
      {"validation off", full("certificatevalidate"), "no"},
      {"validation off, other case", full("certificatevalidate"), "No"},
      {"validation removed", full("certificatevalidate"), ""},
      {"a CA of the page's own", full("ca_certificate"), "PAGE"},
      {"the name in another case", "COM.BREVANTO.INTERACTIVETRANSFER.ENGINE.CA_CERTIFICATE", "P"},
      {"a proxy host", full("http.proxy_host"), "evil"},
      {"a proxy port", full("http.proxy_port"), "1"},
      {"a server with its own CA", full("servers"), certifiedServers},
      {"a single server object with its own CA", full("servers"),
       R"({"target": "a", "caCert": "PAGE"})"},
      {"hidden names written", full("hidden_names"), "keep"},
  };
  // ADD_FAILURE instead of FAIL lets the remaining rows run after one was wrongly accepted.
  for (const Case& c : refused) {
    try {
      properties.setProperty(c.name, c.value, PropertyOrigin::page);
      ADD_FAILURE() << c.shows << ": accepted";
    } catch (const ValidationException& e) {
      // The name comes back as the caller wrote it, even in capitals, although the check itself
      // ignores case.
      EXPECT_EQ(e.propertyName(), c.name) << c.shows;
      EXPECT_THAT(e.message(), HasSubstr("not by a page")) << c.shows;
    }
  }
  // The typed setters are a second way to the same settings, so they take the origin and refuse
  // too.
  EXPECT_THROW(properties.setCaCertificate("PAGE", PropertyOrigin::page), ValidationException);
  EXPECT_THROW(properties.setProxy("evil", "1", PropertyOrigin::page), ValidationException);
  Server withCert;
  withCert.setTarget("a");
  withCert.setCaCert("PAGE");
  EXPECT_THROW(properties.addServerAddress(withCert, PropertyOrigin::page), ValidationException);

  // Everything stays as the program set it.
  EXPECT_EQ(properties.getProperty(full("certificatevalidate")), "yes");
  EXPECT_EQ(properties.getCaCertificate(), "TRUSTED");
  EXPECT_EQ(properties.getProxy(), "proxy.lab.test:3128");
  // A refusal must come before anything is stored; a server added and then rejected would still
  // show up here.
  EXPECT_TRUE(properties.getServerAddresses().empty());
  EXPECT_THROW(properties.getProperty(full("servers")), ValidationException);
}

TEST_F(PropertiesFixture, PageMaySetWhatKeepsSecurityAsItIs) {
  // Another case of "yes" leaves validation on, so it is accepted and stored as written.
  properties.setProperty(full("certificatevalidate"), "YES", PropertyOrigin::page);
  // An empty certificate counts as none, so the first entry is allowed just like the second, which
  // has no such key.
  properties.setProperty(full("servers"), R"([{"target": "a", "caCert": ""}, {"target": "b"}])",
                         PropertyOrigin::page);
  properties.setProperty(full("destination_dir"), "/downloads", PropertyOrigin::page);
  Server plain;
  plain.setTarget("c");
  properties.addServerAddress(plain, PropertyOrigin::page);
  EXPECT_EQ(properties.getProperty(full("certificatevalidate")), "YES");
  // Only the server added as an object counts; the two in the JSON text stay in the map and do not
  // enter this list.
  EXPECT_EQ(properties.getServerAddresses().size(), 1u);

  // The program's own configuration may still turn validation off.
  properties.setProperty(full("certificatevalidate"), "no");
  // The same value that was refused from a page is accepted here, because leaving out the origin
  // means the program itself.
  EXPECT_EQ(properties.getProperty(full("certificatevalidate")), "no");
}

}  // namespace
}  // namespace Brevanto::Dvt
