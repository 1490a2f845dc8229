/*
 * Builds request JSON, runs TransferConfigurator::configure on a new transfer, and then reads the
 * transfer's properties, the captured log and the disk to pin down what a request may change. The
 * free helpers write the payload: requestWith, withServers and downloadInto fill "transferConfig",
 * and grantOf makes the grant that downloadInto embeds. The fixture's configured() turns such a
 * payload into a task and hands back the transfer. Allowed folders come from JSON files below the
 * fixture's temporary home, so a test lays out its folders, links and lists there before it calls
 * configure.
 */
#include "client/transfer_configurator.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>

#include "requests/property_policy.h"
#include "tests/support/log_capture.h"
#include "tests/support/request_document.h"
#include "tests/support/temp_dir.h"
#include "transferlib/server.h"
#include "transferlib/transfer.h"

namespace {

namespace fs = std::filesystem;
using Brevanto::Dvt::Download;
using Brevanto::Dvt::Upload;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempHome;

// Ends with the dot, so a short name can be appended directly: "restarts" becomes
// "com.brevanto.interactivetransfer.engine.restarts".
const std::string kConfiguratorPrefix = "com.brevanto.interactivetransfer.engine.";

// A request whose "transferConfig" holds `members` (JSON members, engine prefix added).
std::string requestWith(const std::string& members) {
  // Walks the text one quoted string at a time instead of parsing it, so the input needs its
  // quotes in pairs and none escaped inside a string. Given "mode": "SEND", the first string is
  // followed by a colon and gets the prefix, while the second is not and is copied unchanged.
  // Names in nested objects are followed by a colon too, so they also get the prefix.
  std::string config;
  std::size_t from = 0;
  // Each member is given as "name": value; the prefix goes before every name.
  while (true) {
    const std::size_t quote = members.find('"', from);
    if (quote == std::string::npos) break;
    const std::size_t end = members.find('"', quote + 1);
    // Only spaces are skipped between the closing quote and the colon. At the end of the text
    // nothing is found, and the last string counts as a value.
    const std::size_t colon = members.find_first_not_of(' ', end + 1);
    const bool isName = colon != std::string::npos && members[colon] == ':';
    // Copies what lies before the string together with its opening quote, then the prefix if it is
    // a name, then the string with its closing quote. The prefix thus lands inside the quotes.
    config += members.substr(from, quote + 1 - from) + (isName ? kConfiguratorPrefix : "") +
              members.substr(quote + 1, end - quote);
    from = end + 1;
  }
  // Keeps what follows the last string, such as the 5 in "restarts": 5, which holds no quote and
  // would otherwise be lost.
  config += members.substr(from);
  return R"({"transferConfig": {)" + config + "}}";
}

// A request whose "transferConfig" holds only "servers" with this text.
std::string withServers(const std::string& servers) {
  Json::Value root;
  // The server list travels as a string that itself holds JSON, not as a nested array. Assigning
  // it to a Json::Value lets the writer escape the inner quotes, which pasting the text into a
  // literal would not do.
  root["transferConfig"][kConfiguratorPrefix + "servers"] = servers;
  return Json::FastWriter().write(root);
}

class TransferConfiguratorTest : public ::testing::Test {
 protected:
  // Configures a new transfer; `accepted` gets configure's answer.
  template <typename Kind = Download>
  std::shared_ptr<Kind> configured(const std::string& payload, int level = 2, bool* accepted = nullptr) {
    // Kind decides both the transfer's class and the task's direction, so the two cannot disagree.
    // Download is the default, and upload tests ask for configured<Upload>.
    auto transfer = std::make_shared<Kind>();
    RunTransferTask task{brevanto::test::requestOf(payload)};
    task.download = std::is_same_v<Kind, Download>;
    // The transfer is returned even when configure answers false, so that tests can look at what a
    // refused request left on it. A test that needs the text of the refusal calls configure itself
    // with a third argument.
    const bool ok = TransferConfigurator(level, environment_).configure(transfer, task);
    if (accepted != nullptr) *accepted = ok;
    return transfer;
  }
  fs::path logFolder() const { return environment_->getLogFolder().getStdPath(); }
  fs::path defaultTransferLogs() const { return environment_->getTransferLogFolder().getStdPath(); }

  // Must stay declared before environment_: members are built in this order and destroyed in
  // reverse, so the temporary home exists for as long as the environment does. Tests rely on the
  // environment's files lying below this path.
  TempHome home_;
  std::shared_ptr<AppEnvironment> environment_ = AppEnvironment::create();
};

TEST_F(TransferConfiguratorTest, LevelIsNeverBelowTheProcessesAndTheDefaultFolderIsMade) {
  struct Case {
    std::string payload;
    int processLevel;
    const char* engineLevel;
  };
  // The process level sets a floor of 2 for "info", 3 for "fine" and 4 for "finest", and a request
  // can only make the engine more talkative. "finer" at level 2 is used as asked, but at level 4
  // it gives way to "finest", and "info" at level 3 is raised to "fine". "warning" survives at
  // level 1, which shows that the floor there is no higher than that. A payload that is not JSON
  // still gets its level from the process.
  const Case cases[] = {
      {R"({"controls": "none"})", 2, "info"},
      {R"({"controls": "none"})", 3, "fine"},
      {R"({"controls": "none"})", 4, "finest"},
      {"not json", 4, "finest"},
      {requestWith(R"("logging": "finer")"), 4, "finest"},
      {requestWith(R"("logging": "finer")"), 2, "finer"},
      {requestWith(R"("logging": "finest")"), 3, "finest"},
      {requestWith(R"("logging": "info")"), 3, "fine"},
      {requestWith(R"("logging": "warning")"), 1, "warning"},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that the folder found at the end was made by this case's
    // configure call and not by an earlier one.
    fs::remove_all(defaultTransferLogs());
    auto transfer = configured(c.payload, c.processLevel);
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "logging"), c.engineLevel) << c.payload;
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "logging.path"), defaultTransferLogs().string()) << c.payload;
    EXPECT_TRUE(fs::is_directory(defaultTransferLogs())) << c.payload;
  }
}

TEST_F(TransferConfiguratorTest, ValuesOfEveryJsonKindBecomeText) {
  // Covers the conversions that are easy to get wrong. A real number is written with six decimals,
  // so 1.5 reads "1.500000". An object or an array reads back as empty text, while null becomes
  // the word "null". 18446744073709551615 is the largest unsigned 64-bit value and does not fit a
  // signed one, so it keeps its digits only if it is handled as unsigned.
  auto transfer = configured(requestWith(
      R"("restarts": 5, "udp.ceiling": 1.5, "probelb": true, "subfolder": {"a": 1}, "files": ["/x"],)"
      R"( "user": null, "mode": "SEND", "udp.floor": 18446744073709551615)"));
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"restarts", "5"},    {"udp.ceiling", "1.500000"}, {"probelb", "true"},
      {"subfolder", ""},    {"files", ""},               {"user", "null"},
      {"mode", "SEND"},     {"udp.floor", "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + c.name), c.value) << c.name;
}

TEST_F(TransferConfiguratorTest, PropertiesOutsideTheAllowListNeverReachTheEngine) {
  auto transfer = configured(requestWith(
      R"("certificatevalidate": "no", "ca_certificate": "PEM", "http.proxy_host": "evil.test",)"
      R"( "http.proxy_port": "8080", "transfer_id": "forged", "follow_symlinks": "false", "restarts": "4")"));
  // An unconfigured transfer supplies the expected values, so the check holds whatever defaults
  // the library gives these properties. Comparing with empty text would fail for a property that
  // has a default.
  const auto plain = std::make_shared<Download>();
  for (const char* name : {"certificatevalidate", "ca_certificate", "http.proxy_host", "http.proxy_port",
                           "follow_symlinks"}) {
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + name), plain->getProperty(kConfiguratorPrefix + name)) << name;
  }
  // The id differs between transfers, so it is compared with this transfer's own id and not with
  // the one of the plain transfer. The "restarts" check after it proves that the request was read
  // at all; without it, the checks above would also pass if nothing had been copied.
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "transfer_id"), transfer->getTransferId());
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "restarts"), "4");

  // Names are matched exactly, and only engine properties are copied.
  auto other = configured(
      R"({"transferConfig": {"COM.BREVANTO.INTERACTIVETRANSFER.ENGINE.CERTIFICATEVALIDATE": "no",)"
      R"( "app.metrics.performance.endpoint": "https://x.test/"}})");
  EXPECT_EQ(other->getProperty("COM.BREVANTO.INTERACTIVETRANSFER.ENGINE.CERTIFICATEVALIDATE"), "");
  EXPECT_EQ(other->getProperty(kConfiguratorPrefix + "certificatevalidate"), plain->getProperty(kConfiguratorPrefix + "certificatevalidate"));
  EXPECT_EQ(other->getProperty("app.metrics.performance.endpoint"), "");
}

TEST_F(TransferConfiguratorTest, WhatReachesTheEngineIsWhatThePolicyLetsThrough) {
  // Runs through the policy's own table, so a rule added there is tested here without a change to
  // this test, provided the text "7" is a value that passes through unaltered. An exception needs
  // a case of its own, as "logging.path" and "transfer_id" have.
  LogCapture capture;
  ScopedLoggerLevel level("TransferConfigurator", logger::WARN);
  const auto plain = std::make_shared<Upload>();
  for (const property_policy::Rule& rule : property_policy::rules()) {
    // The log folder is confined to the product's: its own test.
    if (rule.name == kConfiguratorPrefix + "logging.path") continue;
    // The capture outlives the loop's passes, so warnings from the previous rule have to go before
    // this rule's are counted.
    capture.clear();
    Json::Value root;
    root["transferConfig"][rule.name] = "7";
    // The kind matters for "destination_dir": an upload keeps the text it was given, whereas a
    // download into "7" would be refused and the property would read back empty.
    auto transfer = configured<Upload>(Json::FastWriter().write(root));
    // Two conditions have to hold: a request may set the property at all, and it is one meant for
    // the engine. A property that fails only the second is dropped silently, which is why the
    // warning check below looks at the setter alone.
    const bool reaches = rule.setter != property_policy::Setter::never && rule.engine;
    // What the library sets itself stays its own (a transfer's id is its own).
    const std::string own = rule.name == kConfiguratorPrefix + "transfer_id" ? transfer->getTransferId()
                                                                 : plain->getProperty(rule.name);
    EXPECT_EQ(transfer->getProperty(rule.name), reaches ? "7" : own) << rule.name;
    // Only what no request may set is worth a warning; the rest is the
    // user program's own and stays with it.
    EXPECT_EQ(capture.count(logger::WARN, "not accepted from a request: " + rule.name),
              rule.setter == property_policy::Setter::never ? 1u : 0u)
        << rule.name;
  }
}

TEST_F(TransferConfiguratorTest, RequestsTuneTheTransferButNeverChooseItsEncryption) {
  LogCapture capture;
  ScopedLoggerLevel level("TransferConfigurator", logger::WARN);
  auto transfer = configured(requestWith(
      R"("file_collision_handling": "version", "dir_handling_mode": "flat", "retries": "7",)"
      R"( "udp.loss_tolerance": "20", "manifest.flush_limit": "100", "header.packageid": "pkg-1",)"
      R"( "header.session_id": "s-1", "header.jobgroup": "g", "encrypt": "none")"));
  struct Case {
    const char* name;
    const char* value;
  };
  const Case tuned[] = {
      {"file_collision_handling", "version"},
      {"dir_handling_mode", "flat"},
      {"retries", "7"},
      {"udp.loss_tolerance", "20"},
      {"manifest.flush_limit", "100"},
      {"header.packageid", "pkg-1"},
      {"header.session_id", "s-1"},
      {"header.jobgroup", "g"},
  };
  for (const Case& c : tuned) EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + c.name), c.value) << c.name;
  // A refused property leaves the transfer's default in place, so the expected value is read from
  // a new Download. The request's other settings still apply: the setting is dropped with one
  // warning, not the whole request.
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "encrypt"),
            std::make_shared<Download>()->getProperty(kConfiguratorPrefix + "encrypt"))
      << "a request lowered the encryption";
  EXPECT_EQ(capture.count(logger::WARN, "not accepted from a request: " + kConfiguratorPrefix + "encrypt"), 1u);
}

TEST_F(TransferConfiguratorTest, ServersKeepEverythingButTheTrustRootsARequestNamed) {
  LogCapture capture;
  ScopedLoggerLevel level("TransferConfigurator", logger::WARN);
  struct Case {
    std::string servers;
    std::size_t count;  // servers the library reads from what reached the transfer
    bool warned;
    const char* why;
  };
  // Both shapes the library reads are covered, a list and a single object. In the entry with
  // "caCert" twice, the first value is empty and the second is not, so looking at only one of them
  // could let the other through. An empty root changes nothing for the transfer, and so no warning
  // is expected for it.
  const Case cases[] = {
      {R"([{"target": "a.test", "protocols": {"tcp": 33001}, "relays": ["r.test"], "caCert": "PEM-A"},)"
       R"( {"target": "b.test", "protocols": {"udp": 0}}])",
       2, true, "a list, one entry with a root"},
      {R"({"target": "a.test", "protocols": {"tcp": 33001}, "caCert": "PEM-A"})", 1, true,
       "a single entry"},
      {R"([{"target": "a.test", "caCert": "", "caCert": "PEM-A"}])", 1, true, "a root named twice"},
      {R"([{"target": "a.test", "protocols": {"tcp": 33001}, "caCert": ""}])", 1, false,
       "an empty root"},
      {R"([{"target": "a.test", "protocols": {"tcp": 33001}}])", 1, false, "no root"},
  };
  for (const Case& c : cases) {
    capture.clear();
    auto transfer = configured(withServers(c.servers));
    const std::string reached = transfer->getProperty(kConfiguratorPrefix + "servers");
    // Searches the raw text before it is parsed. A duplicate member could be hidden by the parser
    // and still be present in what the engine is given.
    EXPECT_EQ(reached.find("PEM-A"), std::string::npos) << c.why << ": " << reached;
    const auto servers = Brevanto::Dvt::parseServers(reached);
    // Has to be an ASSERT, because the next line takes servers[0], which would be out of bounds if
    // the list came back empty.
    ASSERT_EQ(servers.size(), c.count) << c.why << ": " << reached;
    EXPECT_EQ(servers[0].getTarget(), "a.test") << c.why;
    for (const auto& server : servers) EXPECT_EQ(server.getCaCert(), "") << c.why;
    EXPECT_EQ(capture.count(logger::WARN, "caCert left out of " + kConfiguratorPrefix + "servers"),
              c.warned ? 1u : 0u)
        << c.why;
  }
  // A text the library cannot read goes on as it was, for the library to refuse.
  auto unreadable = configured(withServers(R"([{"target": "a.test", "caCert": "PEM-A")"));
  EXPECT_TRUE(Brevanto::Dvt::parseServers(unreadable->getProperty(kConfiguratorPrefix + "servers")).empty());
}

TEST_F(TransferConfiguratorTest, MembersTheUserProgramAlwaysSendsAreLeftOutWithoutAWarning) {
  LogCapture capture;
  ScopedLoggerLevel level("TransferConfigurator", logger::WARN);
  // The names are written in full because requestWith would put the engine prefix before
  // "app.metrics.performance.endpoint" as well and so turn it into a different property.
  auto transfer =
      configured(R"({"transferConfig": {)"
                 R"("com.brevanto.interactivetransfer.engine.http.proxy_host": "proxy.test",)"
                 R"( "com.brevanto.interactivetransfer.engine.http.proxy_port": "3128",)"
                 R"( "com.brevanto.interactivetransfer.engine.http.proxy_protocol": "http",)"
                 R"( "com.brevanto.interactivetransfer.engine.jsId": "js-1",)"
                 R"( "com.brevanto.interactivetransfer.engine.udp.ip_mtu_size": "1400",)"
                 R"( "com.brevanto.interactivetransfer.engine.messaging_provider": "AutoDelivery",)"
                 R"( "com.brevanto.interactivetransfer.engine.generate_manifest": "true",)"
                 R"( "app.metrics.performance.endpoint": "https://api.test/telemetry"}})");
  // The message after << is evaluated only when the check fails. By then at least one warning was
  // captured, so front() is not called on an empty list in a passing run.
  EXPECT_EQ(capture.count(logger::WARN), 0u) << capture.lines().front();
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "http.proxy_host"), "");
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "udp.ip_mtu_size"), "1400");
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "messaging_provider"), "AutoDelivery");
}

TEST_F(TransferConfiguratorTest, TransferLogFolderStaysInsideTheProductsLogFolder) {
  // Lies in the temporary home but not below the log folder. It has to exist so that the link made
  // below resolves to a real folder, into which a careless create would succeed.
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(logFolder());
  fs::create_symlink(outside, logFolder() / "link");
  struct Case {
    std::string requested;
    std::string used;  // empty: the default folder
    const char* why;
  };
  // A refused path does not stop the transfer: the default folder takes its place. Comparing text
  // prefixes would not be enough here, since the two dot-dot paths and the one through the link
  // all begin with the log folder's own path and leave it only once they are resolved.
  const Case cases[] = {
      {(logFolder() / "mine/Transfers").string(), (logFolder() / "mine/Transfers").string(), "inside"},
      {(logFolder() / "../outside").string(), "", "dot-dot out of the folder"},
      {(logFolder() / "mine/../../outside").string(), "", "dot-dot through a sub-folder"},
      {(logFolder() / "link/made").string(), "", "a link to a folder outside"},
      {"Brevanto/logs", "", "relative"},
      {outside.string(), "", "absolute, outside"},
  };
  for (const Case& c : cases) {
    auto transfer = configured(requestWith(R"("logging.path": ")" + c.requested + R"(")"));
    // An empty "used" stands for the default folder, so the same two checks serve accepted and
    // refused paths: the property names the folder, and the folder exists once configure has
    // returned.
    const std::string used = c.used.empty() ? defaultTransferLogs().string() : c.used;
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "logging.path"), used) << c.why;
    EXPECT_TRUE(fs::is_directory(used)) << c.why;
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was created through the link";
}

// The grant the user program sets on a request: what the user agreed to.
Json::Value grantOf(const std::string& folder, const char* who = "page", const std::string& whom = "",
                    bool once = false, const char* direction = "download") {
  // The defaults describe a standing grant to a page for downloads, so a test spells out only what
  // differs. The folder is always written, even when empty; a grant that lists files instead has
  // to remove that member.
  Json::Value grant(Json::objectValue);
  grant["direction"] = direction;
  grant["folder"] = folder;
  grant["for"] = who;
  grant["whom"] = whom;
  grant["once"] = once;
  return grant;
}

// A download into `destination` carrying `grant` (none when null).
std::string downloadInto(const std::string& destination, const Json::Value& grant,
                         const std::string& subscription = "") {
  Json::Value root;
  root["transferConfig"][kConfiguratorPrefix + "destination_dir"] = destination;
  // An ordinary setting beside the destination, which lets a test show that the remaining
  // properties are still copied when the destination is refused.
  root["transferConfig"][kConfiguratorPrefix + "restarts"] = "2";
  // Only a null value leaves the grant out. One of the wrong type, such as the text "yes", is
  // still sent, so "no grant" and "a malformed grant" can be tested separately.
  if (!grant.isNull()) root["transferConfig"]["app.grant"] = grant;
  // The request's own subscription id, separate from the "whom" inside the grant. Callers pass the
  // same id to both when they want the two to agree.
  if (!subscription.empty()) root["transferConfig"]["app.autodelivery.id"] = subscription;
  return Json::FastWriter().write(root);
}

// A download runs into the folder its grant names, or one below it, only
// where that folder exists and lies in a folder the user allowed here (the
// whitelist, Downloads): the destination is resolved first, and a link, a
// ".." or a hidden folder between leads nowhere.
TEST_F(TransferConfiguratorTest, ADownloadGoesOnlyWhereItsGrantAndTheAllowedFoldersAgree) {
  const fs::path chosen = home_.path() / "chosen";
  const fs::path other = home_.path() / "other";
  const fs::path downloads = home_.path() / "Downloads";
  for (const fs::path& folder : {chosen / "sub", chosen / ".hidden" / "in", other, downloads})
    fs::create_directories(folder);
  fs::create_symlink(other, chosen / "link");
  // write() takes a path relative to the home, so the home's path and the slash after it are cut
  // off: with a home of /tmp/h, /tmp/h/x/list.json becomes x/list.json. This works only while the
  // environment's path begins with exactly home_.path().
  home_.dir().write(environment_->getWhitelistFilePath().toString().substr(home_.path().string().size() + 1),
                    R"({"folder-whitelist": [")" + chosen.string() + R"(", "relative/folder"]})");
  // Read before the cases run and compared after them, so a rewrite by any of the configure calls
  // in between shows up.
  const std::string whitelistText = brevanto::test::TempDir::read(environment_->getWhitelistFilePath().getStdPath());
  struct Case {
    std::string granted;
    std::string requested;
    std::string used;  // empty: refused
    const char* why;
  };
  // A destination has to pass two separate tests: it lies in the folder its grant names, and an
  // allowed folder covers it. "other" with a grant for itself passes the first and fails the
  // second, while "other" with a grant for "chosen" fails the first. On success the property holds
  // the resolved path, so "sub/" loses its slash and "sub/.." reads as "chosen".
  const Case cases[] = {
      {chosen.string(), chosen.string(), chosen.string(), "a chosen folder"},
      {chosen.string(), (chosen / "sub").string() + "/", (chosen / "sub").string(), "inside it"},
      {(chosen / "sub").string(), (chosen / "sub").string(), (chosen / "sub").string(),
       "a grant of a folder inside a chosen one"},
      {downloads.string(), downloads.string(), downloads.string(), "Downloads is always allowed"},
      {chosen.string(), (chosen / "sub/..").string(), chosen.string(), "resolved before the check"},
      {other.string(), other.string(), "", "a grant nothing allowed here backs"},
      {chosen.string(), other.string(), "", "outside its grant"},
      {chosen.string(), (chosen / "../other").string(), "", "dot-dot out of its grant"},
      {chosen.string(), (chosen / "link").string(), "", "a link in its grant to a folder outside"},
      {chosen.string(), (chosen / ".hidden/in").string(), "", "a hidden folder between"},
      {(chosen / "link").string(), other.string(), "", "a grant naming a link leads nowhere else"},
      {chosen.string(), (chosen / "missing").string(), "", "does not exist"},
      {chosen.string(), home_.dir().write("chosen/file.txt", "x").string(), "", "not a folder"},
      {chosen.string(), "chosen", "", "relative"},
      {chosen.string(), "~/chosen", "", "named from the home folder: a request names its folder whole"},
      {"relative/folder", "relative/folder", "", "a relative whitelist entry allows nothing"},
      {chosen.string(), "", "", "empty"},
  };
  for (const Case& c : cases) {
    bool accepted = false;
    auto transfer = configured(downloadInto(c.requested, grantOf(c.granted)), 2, &accepted);
    EXPECT_EQ(accepted, !c.used.empty()) << c.why;
    // A refused download leaves no destination behind, so the property reads empty and not as the
    // path that was asked for.
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "destination_dir"), c.used) << c.why;
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "restarts"), "2") << c.why;
  }
  EXPECT_EQ(brevanto::test::TempDir::read(environment_->getWhitelistFilePath().getStdPath()), whitelistText)
      << "the client never rewrites the user's whitelist";
}

// Grants that do not fit what the request asks are refused with a reason
// that names what is wrong; no allowance is ever given for the root, the
// home folder or a system folder, whatever the whitelist holds, and only a
// grant for this transfer alone (the user's "yes" to the question) lets a
// download straight into one.
TEST_F(TransferConfiguratorTest, AGrantThatDoesNotFitIsRefusedWithItsReason) {
  // Resolved first, so that the path in the whitelist and in the grants is free of links and
  // cannot differ from the home only in its spelling.
  const fs::path home = fs::canonical(home_.path());
  const fs::path downloads = environment_->getDownloadsFolder().getStdPath();
  fs::create_directories(downloads / "in");
  home_.dir().write(environment_->getWhitelistFilePath().toString().substr(home_.path().string().size() + 1),
                    R"({"folder-whitelist": [")" + home.string() + R"(", "/", "/etc"]})");
  struct Case {
    std::string requested;
    Json::Value grant;
    bool accepted;
    const char* reason;  // in the refusal
  };
  Json::Value unreadable = grantOf(downloads.string());
  unreadable["for"] = "someone";
  // The whitelist above names the home, the root and /etc, yet requests that lean on those entries
  // fail, which shows that listing them has no effect. The home itself is accepted only with
  // "once" set. Even then ".config" is refused, because the exemption does not reach past a hidden
  // folder.
  const Case cases[] = {
      {(downloads / "in").string(), Json::Value(), false, "the request carries no grant"},
      {(downloads / "in").string(), Json::Value("yes"), false, "its grant is no object"},
      {(downloads / "in").string(), unreadable, false, "its grant names nobody it is for"},
      {(downloads / "in").string(), grantOf(downloads.string(), "page", "", false, "upload"), false,
       "its grant is for uploads"},
      {(downloads / "in").string(), grantOf((downloads / "missing").string()), false,
       "its grant names no existing folder"},
      {home.string(), grantOf(home.string()), false, "it is the home folder itself"},
      {(home / "Documents").string(), grantOf(home.string()), false, "is never allowed"},
      {"/etc", grantOf("/etc"), false, "it is a system folder (/etc)"},
      {"/tmp", grantOf("/"), false, "it is the root folder"},
      {home.string(), grantOf(home.string(), "page", "https://a.example", true), true, ""},
      {(home / ".config").string(), grantOf(home.string(), "page", "", true), false,
       "a hidden folder lies between it and its grant's folder"},
      {"/tmp", grantOf(downloads.string()), false, "it does not lie in its grant's folder"},
      {(downloads / "in").string(), grantOf(downloads.string(), "link", "session-1"), true, ""},
  };
  // The table holds only names, so making these folders after it is soon enough, but it must
  // happen before the loop. A missing destination is refused as well, and the reason under test
  // would then not be the one reported.
  fs::create_directories(home / "Documents");
  fs::create_directories(home / ".config");
  for (const Case& c : cases) {
    auto transfer = std::make_shared<Download>();
    RunTransferTask task{brevanto::test::requestOf(downloadInto(c.requested, c.grant))};
    task.download = true;
    std::string refusal;
    // Called directly and not through configured(), because the third argument that receives the
    // reason is needed here.
    const bool accepted = TransferConfigurator(2, environment_).configure(transfer, task, &refusal);
    EXPECT_EQ(accepted, c.accepted) << c.reason << ": " << refusal;
    if (c.accepted) continue;
    // rfind with position 0 can match only at the very start, so this checks that the refusal
    // begins with the fixed text and the path exactly as requested. The specific reason may then
    // stand anywhere after it.
    EXPECT_EQ(refusal.rfind("Download destination not allowed: " + c.requested + ": ", 0), 0u)
        << refusal;
    EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "destination_dir"), "") << c.reason;
  }
}

// An upload reads only what its grant names: the files the user picked or
// agreed to, or what lies in the folder picked for the subscription's
// uploads; an upload's destination is a folder on the server.
TEST_F(TransferConfiguratorTest, AnUploadReadsOnlyWhatItsGrantNames) {
  const fs::path watched = home_.path() / "outbox";
  const fs::path inbox = home_.path() / "inbox";
  fs::create_directories(watched / "sub");
  fs::create_directories(inbox);
  const std::string a = home_.dir().write("outbox/a.txt", "a").string();
  const std::string b = home_.dir().write("outbox/sub/b.txt", "b").string();
  const std::string secret = home_.dir().write("secret.txt", "s").string();
  // The link and the "../secret.txt" case lead to the same file by different routes. Both paths
  // begin with the watched folder's own text, so only resolving them tells them apart from files
  // that are really inside.
  fs::create_symlink(secret, watched / "link.txt");
  // The folders picked for subscriptions are kept in a file beside the whitelist, so its place is
  // derived from the whitelist's. The direction is written in capitals there and in small letters
  // in a grant.
  const fs::path file =
      fs::path(environment_->getWhitelistFilePath().toString()).parent_path() / "AutoDeliveryFolders.json";
  home_.dir().write(file.string().substr(home_.path().string().size() + 1),
                    R"({"subscriptions": {"ad-up": [{"folder": ")" + watched.string() +
                        R"(", "direction": "UPLOAD"}], "ad-down": [{"folder": ")" + inbox.string() +
                        R"(", "direction": "DOWNLOAD"}]}})");
  Json::Value picked = grantOf("", "page", "https://a.example", true, "upload");
  // grantOf always adds "folder", but a grant for picked files names them one by one. With the
  // folder gone, only the entries of "files" can cover an upload.
  picked.removeMember("folder");
  picked["files"].append(a);
  struct Case {
    std::string files;
    Json::Value grant;
    bool accepted;
    const char* why;
  };
  // The separator between two paths is a backslash followed by the letter n, two characters and
  // not a line break. The JSON writer escapes the backslash and reading undoes that, so both
  // arrive intact. One path outside the grant is enough to refuse the whole upload, as with b.txt
  // when only a.txt was picked.
  const Case cases[] = {
      {a, picked, true, "a file the user picked"},
      {a + "\\n" + b, picked, false, "one the user did not pick"},
      {a + "\\n" + b, grantOf(watched.string(), "subscription", "ad-up", false, "upload"), true,
       "files in the folder picked for the subscription's uploads"},
      {watched.string(), grantOf(watched.string(), "subscription", "ad-up", false, "upload"), true,
       "the folder itself"},
      {(watched / "link.txt").string(),
       grantOf(watched.string(), "subscription", "ad-up", false, "upload"), false,
       "a link in it to a file outside"},
      {(watched / "../secret.txt").string(),
       grantOf(watched.string(), "subscription", "ad-up", false, "upload"), false, "dot-dot out of it"},
      {(inbox / "x").string(), grantOf(inbox.string(), "subscription", "ad-down", false, "upload"),
       false, "a folder picked for the subscription's downloads"},
      {a, grantOf(watched.string(), "subscription", "ad-other", false, "upload"), false,
       "picked for another subscription"},
      {a, grantOf(watched.string()), false, "a grant for downloads"},
      {a, Json::Value(), false, "no grant"},
  };
  for (const Case& c : cases) {
    Json::Value root;
    root["transferConfig"][kConfiguratorPrefix + "files"] = c.files;
    root["transferConfig"][kConfiguratorPrefix + "destination_dir"] = "/remote/in";
    if (!c.grant.isNull()) root["transferConfig"]["app.grant"] = c.grant;
    bool accepted = false;
    auto upload = configured<Upload>(Json::FastWriter().write(root), 2, &accepted);
    EXPECT_EQ(accepted, c.accepted) << c.why;
    // Expected for refused uploads too: the destination is a remote path, so it is not checked
    // against local folders and not cleared, unlike that of a download.
    EXPECT_EQ(upload->getProperty(kConfiguratorPrefix + "destination_dir"), "/remote/in") << c.why;
  }
}

// A subscription's download goes into the folder the user picked for that
// subscription in its chooser, which is neither in the whitelist nor under
// Downloads, when its grant names that folder for that subscription. A
// folder picked for another subscription, or by an earlier version for
// none, takes no download; nor does a request that names no subscription
// (a page's).
TEST_F(TransferConfiguratorTest, AFolderPickedForASubscriptionTakesThatSubscriptionsDownloadsOnly) {
  const fs::path picked = home_.path() / "inbox";
  const fs::path theirs = home_.path() / "taxes";
  const fs::path earlier = home_.path() / "earlier";
  const fs::path beside = home_.path() / "elsewhere";
  const fs::path outbox = home_.path() / "outbox";
  const fs::path unsettled = home_.path() / "unsettled";
  const fs::path downloads = environment_->getDownloadsFolder().getStdPath();
  // No whitelist is written in this test, so a destination can be allowed only by Downloads or by
  // a subscription's pick.
  for (const fs::path& folder : {picked / "sub", theirs, earlier, beside, outbox, unsettled,
                                 downloads / "Statements", downloads / ".config" / "autostart"})
    fs::create_directories(folder);
  fs::create_symlink(beside, picked / "link");
  const fs::path file =
      fs::path(environment_->getWhitelistFilePath().toString()).parent_path() / "AutoDeliveryFolders.json";
  const auto pick = [](const fs::path& folder, const char* direction) {
    return R"({"folder": ")" + folder.string() + R"(", "direction": ")" + direction + R"("})";
  };
  // The list for "ad-1" mixes objects that carry a direction with bare strings that have none:
  // "relative" and the unsettled folder. Those entries must not spoil the valid one at the front.
  // "earlier" stands in the separate "folders" list, which is tied to no subscription.
  home_.dir().write(file.string().substr(home_.path().string().size() + 1),
                    R"({"folders": [")" + earlier.string() + R"("], "subscriptions": {"ad-1": [)" +
                        pick(picked, "DOWNLOAD") + R"(, "relative", )" + pick(outbox, "UPLOAD") +
                        R"(, ")" + unsettled.string() + R"(", )" + pick(home_.path(), "DOWNLOAD") +
                        R"(], "ad-2": [)" + pick(theirs, "DOWNLOAD") + R"(]}})");
  struct Case {
    std::string subscription;  // the request's and its grant's; empty: none named
    std::string granted;
    std::string requested;
    bool accepted;
    const char* why;
  };
  // A pick covers exactly its own folder: "sub" inside "inbox" is refused although the grant's
  // folder contains it. Downloads covers what lies below it as well, so "Statements" is accepted.
  // The path "sub/.." passes because it resolves to the picked folder itself.
  const Case cases[] = {
      {"ad-1", picked.string(), picked.string(), true, "the folder picked for it"},
      {"ad-1", picked.string(), (picked / "sub/..").string(), true, "resolved before the check"},
      {"ad-2", theirs.string(), theirs.string(), true, "the other subscription's own pick"},
      {"ad-1", picked.string(), (picked / "sub").string(), false,
       "a folder inside it, named by the portal"},
      {"ad-1", picked.string(), (picked / "link").string(), false, "a link inside it to one outside"},
      {"ad-1", beside.string(), beside.string(), false, "not picked"},
      {"ad-1", theirs.string(), theirs.string(), false, "picked for another subscription"},
      {"ad-2", picked.string(), picked.string(), false, "picked for another subscription"},
      {"ad-3", picked.string(), picked.string(), false, "a subscription with no pick of its own"},
      {"", picked.string(), picked.string(), false, "no subscription named, as in a page's download"},
      {"ad-1", earlier.string(), earlier.string(), false,
       "picked by an earlier version, for no subscription"},
      {"ad-1", outbox.string(), outbox.string(), false,
       "picked for its uploads: the portal turned it round"},
      {"ad-1", unsettled.string(), unsettled.string(), false,
       "picked with no direction, not yet settled by the user program"},
      {"ad-1", home_.path().string(), home_.path().string(), false,
       "a pick of the home folder allows nothing"},
      {"ad-1", downloads.string(), downloads.string(), true, "Downloads takes every download"},
      {"", downloads.string(), (downloads / "Statements").string(), true,
       "and every plain folder inside it, with or without a subscription"},
      {"", downloads.string(), (downloads / ".config" / "autostart").string(), false,
       "not one inside a hidden folder, which needs an allowance of its own"},
  };
  for (const Case& c : cases) {
    bool accepted = false;
    auto transfer = configured(
        downloadInto(c.requested,
                     grantOf(c.granted, c.subscription.empty() ? "page" : "subscription", c.subscription),
                     c.subscription),
        2, &accepted);
    EXPECT_EQ(accepted, c.accepted) << c.why << ": " << c.subscription << " " << c.requested;
    // The property is filled exactly when the request was accepted, so one comparison covers both
    // outcomes.
    EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "destination_dir").empty(), !c.accepted)
        << c.why;
    // Both members are read to decide on the destination but are not copied to the transfer,
    // whether the request was accepted or not.
    EXPECT_EQ(transfer->getProperty("app.autodelivery.id"), "") << "not the engine's";
    EXPECT_EQ(transfer->getProperty("app.grant"), "") << "not the engine's";
  }
}

// Every download refuses hidden names below its destination: the library
// asks it of the engine, and no request turns it off.
TEST_F(TransferConfiguratorTest, NoRequestLetsADownloadWriteHiddenNames) {
  const fs::path downloads = environment_->getDownloadsFolder().getStdPath();
  fs::create_directories(downloads);
  Json::Value root;
  root["transferConfig"][kConfiguratorPrefix + "destination_dir"] = downloads.string();
  root["transferConfig"][kConfiguratorPrefix + "hidden_names"] = "keep";
  root["transferConfig"]["app.grant"] = grantOf(downloads.string());
  bool accepted = false;
  auto transfer = configured(Json::FastWriter().write(root), 2, &accepted);
  // Shows that asking for hidden names does not cost the request its acceptance: the value is
  // overridden and the download goes ahead.
  EXPECT_TRUE(accepted);
  EXPECT_EQ(transfer->getProperty(kConfiguratorPrefix + "hidden_names"), "refuse");
}

TEST_F(TransferConfiguratorTest, SecretsNeverReachTheLog) {
  LogCapture capture;
  // The lowest level lets through detailed lines that the WARN level of the other tests would hold
  // back, and those are where a value is most likely to be printed.
  ScopedLoggerLevel level("TransferConfigurator", logger::TRACE);
  configured(requestWith(R"("file_crypt_config": "KEY-AND-IV", "password": "PW-123",)"
                         R"( "process_manifest_token": "TOKEN-9", "url_list": "https://a.test/")"));
  for (const char* secret : {"KEY-AND-IV", "PW-123", "TOKEN-9"}) {
    EXPECT_TRUE(capture.lines(secret).empty()) << secret;
  }
  // Stricter than for the password: no line may even name this property. The password may be named
  // as long as its value is masked, and "url_list" appears with its value in full.
  EXPECT_TRUE(capture.lines(kConfiguratorPrefix + "file_crypt_config").empty());
  EXPECT_EQ(capture.count(logger::DEBUG, "Add transfer property: " + kConfiguratorPrefix + "password, with value: ******"), 1u);
  EXPECT_EQ(capture.count(logger::INFO, "Add transfer property: " + kConfiguratorPrefix + "url_list, with value: https://a.test/"),
            1u);
}

}  // namespace
