/*
 * Checks how a request, given as text or as a parsed document, is read, edited and written out
 * again by TransferConfigProperties. Construction keeps the received transferConfig apart and
 * expands a download's destination folder; getters and setters then work on the root, which
 * toJsonString writes. Input that cannot be used is logged instead of thrown and leaves a root
 * that can still be filled. The log capture and logger levels are set up before construction,
 * since that step already logs.
 */
#include "requests/transfer_config_properties.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <string>

#include "foundation/format/json_forms.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempHome;

const std::string kPrefix = "com.brevanto.interactivetransfer.engine.";

// A request text whose transferConfig holds the given engine members (each
// value written as it stands, so a case can give a number or an object).
std::string withEngine(const std::string& members) {
  // The members go in unchecked, several of them joined with commas by the caller, so a case can
  // also build a text with a wrong kind of value.
  return R"({"transferConfig":{)" + members + "}}";
}

// The value is JSON source, so text needs its own quotation marks: "\"443\"" gives a string and
// "443" a number.
std::string engine(const std::string& name, const std::string& jsonValue) {
  return "\"" + kPrefix + name + "\":" + jsonValue;
}

// A member of the wrong kind reads as if it were missing and leaves a warning. A text that cannot
// be used as a whole gives an error line and the same defaults as an empty object.
TEST(TransferConfigReading, GettersReadTextMembersAndNothingElse) {
  struct Case {
    const char* shows;
    std::string text;
    bool download;
    bool manifest;
    std::string destination;
    std::string endpoint;
    std::size_t warnings;  // "is not a string" lines
    std::size_t errors;    // parse error lines
  };
  // The two flags have opposite defaults. Anything other than exactly "SEND" is a download, and
  // anything other than exactly "true" means no manifest, so a boolean true does not ask for one.
  // Engine names are looked for inside transferConfig alone; at the root they have no effect. An
  // array or a string at the top is valid JSON but still counts as a parse error, because a
  // request has to be an object.
  const Case cases[] = {
      {"an empty object is a download with nothing else", "{}", true, false, "", "", 0, 0},
      {"only SEND, exactly, makes an upload", withEngine(engine("mode", "\"SEND\"")), false, false, "", "", 0, 0},
      {"lower-case send is a download", withEngine(engine("mode", "\"send\"")), true, false, "", "", 0, 0},
      {"a mode of another kind is a download, with a warning", withEngine(engine("mode", "1")), true, false, "", "",
       1, 0},
      {"only true, exactly, asks for a manifest",
       withEngine(engine("mode", "\"SEND\"") + "," + engine("generate_manifest", "\"true\"")), false, true, "", "", 0,
       0},
      {"upper-case TRUE does not", withEngine(engine("generate_manifest", "\"TRUE\"")), true, false, "", "", 0, 0},
      {"a boolean true does not either", withEngine(engine("generate_manifest", "true")), true, false, "", "", 1, 0},
      {"an endpoint given as a number reads empty, with a warning",
       withEngine(engine("process_manifest_endpoint", "443")), true, false, "", "", 1, 0},
      {"an endpoint as text",
       withEngine(engine("process_manifest_endpoint", "\"https://m.example/post\"")), true, false, "",
       "https://m.example/post", 0, 0},
      {"a destination of another kind is left alone and reads empty",
       withEngine(engine("destination_dir", "{\"a\":1}")), true, false, "", "", 2, 0},
      {"engine properties at the root are not engine properties",
       "{" + engine("mode", "\"SEND\"") + "}", true, false, "", "", 0, 0},
      {"broken text", R"({"transferConfig":{)", true, false, "", "", 0, 1},
      {"an array at the top", R"([{"transferConfig":{}}])", true, false, "", "", 0, 1},
      {"a string at the top", R"("SEND")", true, false, "", "", 0, 1},
      {"an empty text", "", true, false, "", "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    LogCapture capture;
    // The warnings about the kind of a value come from this logger, so it has to let WARN through
    // for the count below.
    ScopedLoggerLevel warnings("JsonValueHelper", logger::WARN);
    TransferConfigProperties properties(c.text);
    EXPECT_EQ(properties.isDownload(), c.download);
    EXPECT_EQ(properties.isGenerateManifest(), c.manifest);
    EXPECT_EQ(properties.getDestinationDir(), c.destination);
    EXPECT_EQ(properties.getProcessManifestEndpoint(), c.endpoint);
    // None of the texts has an id, and none is made up on reading.
    EXPECT_EQ(properties.getTransferId(), "");
    EXPECT_EQ(capture.count(logger::WARN, "is not a string"), c.warnings);
    EXPECT_EQ(capture.count(logger::ERROR, "Error occurred parsing transfer config:"), c.errors);
  }
}

// All values differ, so a getter that reads a neighbour's member is caught. The id, the monitor
// folder and the package id lie at the root, the rest inside transferConfig, and the performance
// endpoint carries no engine prefix there.
TEST(TransferConfigReading, EveryNamedGetterReadsItsOwnMember) {
  TransferConfigProperties properties(
      R"({"transferId":"T-1","monitorFolder":"/w","packageId":"P","transferConfig":{)" +
      engine("process_manifest_token", "\"tok\"") + "," + engine("http.proxy_host", "\"proxy.lan\"") + "," +
      engine("http.proxy_port", "\"3128\"") + "," + engine("http.proxy_protocol", "\"http\"") + "," +
      engine("messaging_provider", "\"AutoDelivery\"") +
      R"(,"app.metrics.performance.endpoint":"https://t.example/p","plain":"v"}})");
  EXPECT_EQ(properties.getTransferId(), "T-1");
  EXPECT_EQ(properties.getMonitorFolder(), "/w");
  EXPECT_EQ(properties.getRootString("packageId"), "P");
  EXPECT_EQ(properties.getProcessManifestToken(), "tok");
  EXPECT_EQ(properties.getProxyHost(), "proxy.lan");
  EXPECT_EQ(properties.getProxyPort(), "3128");
  EXPECT_EQ(properties.getProxyProtocol(), "http");
  EXPECT_EQ(properties.getMessagingProvider(), "AutoDelivery");
  EXPECT_EQ(properties.getPerformanceEndpoint(), "https://t.example/p");
  // getConfigString takes the name as it stands and adds no prefix, which is why the next line has
  // to write it out.
  EXPECT_EQ(properties.getConfigString("plain"), "v");
  EXPECT_EQ(properties.getConfigString(kPrefix + "missing"), "");
}

// The setters change the document that getRoot shows and toJsonString writes, so no separate step
// is needed to save an edit.
TEST(TransferConfigEditing, ConfigWritesAreStringsAndAlwaysCopiedBackToTheRoot) {
  TransferConfigProperties properties(withEngine(engine("a", "\"1\"") + "," + engine("b", "\"2\"")));
  properties.setConfigValue(kPrefix + "a", "replaced");
  // The named setter adds the prefix by itself, whereas setConfigValue wants the full name. The
  // port is kept as text.
  properties.setProxyPort("8080");
  properties.setTransferId("id-9");
  const Json::Value& root = properties.getRoot();
  EXPECT_EQ(root["transferConfig"][kPrefix + "a"], Json::Value("replaced"));
  // A write replaces one member and leaves its neighbours in place.
  EXPECT_EQ(root["transferConfig"][kPrefix + "b"], Json::Value("2"));
  EXPECT_EQ(root["transferConfig"][kPrefix + "http.proxy_port"], Json::Value("8080"));
  EXPECT_EQ(root["transferId"], Json::Value("id-9"));
  EXPECT_EQ(properties.getConfigString(kPrefix + "a"), "replaced");
}

// Reading such a config is harmless and gives empty text. The first write puts an object in its
// place, and the old text is lost, while other members of the root stay.
TEST(TransferConfigEditing, AConfigThatIsNoObjectIsReplacedByTheFirstWrite) {
  TransferConfigProperties properties(R"({"transferConfig":"not an object","x":"y"})");
  EXPECT_EQ(properties.getConfigString("k"), "");
  properties.setConfigValue("k", "v");
  Json::Value expected(Json::objectValue);
  expected["k"] = "v";
  EXPECT_EQ(properties.getRoot()["transferConfig"], expected);
  EXPECT_EQ(properties.getRootString("x"), "y");
}

// "[1,2]" and "7" are valid JSON but no objects, and "{broken" is not even JSON. Nothing of them
// may remain: after the two writes the text holds exactly the two new members.
TEST(TransferConfigEditing, ADocumentThatDidNotParseCanStillBeFilled) {
  for (const std::string text : {"[1,2]", "{broken", "7"}) {
    SCOPED_TRACE(text);
    TransferConfigProperties properties(text);
    properties.setRootValue("transferType", "API");
    properties.setConfigValue("k", "v");
    EXPECT_EQ(properties.toJsonString(), R"({"transferConfig":{"k":"v"},"transferType":"API"})"
                                         "\n");
  }
}

// The line breaks between members disappear and the keys come out sorted. The break inside the
// note stays as the two characters \n, so the one real newline is the one that ends the text, and
// a reader can take the request line by line.
TEST(TransferConfigText, TheRequestTravelsAsOneCompactLine) {
  TransferConfigProperties properties(
      "{\n  \"note\": \"two\\nlines\",\n  \"transferConfig\": {\"b\": \"2\", \"a\": \"1\"}\n}\n");
  EXPECT_EQ(properties.toJsonString(), R"({"note":"two\nlines","transferConfig":{"a":"1","b":"2"}})"
                                       "\n");
}

// A document a reader already parsed makes the same request as its text,
// and what it carries beyond the text (comments kept by its reader) never
// travels.
TEST(TransferConfigText, AParsedDocumentMakesTheRequestItsTextMakes) {
  // Covers an upload, whose folder stays as it is, a download, whose folder is expanded, a config
  // that is a number and a document that is null. Both ways of construction have to agree on each.
  const std::string texts[] = {
      R"({"note":"two\nlines","transferConfig":{"b":"2","a":"1"}})",
      withEngine(engine("mode", R"("SEND")") + "," + engine("destination_dir", R"("/remote")")),
      withEngine(engine("mode", R"("RECEIVE")") + "," + engine("destination_dir", R"("~/in")")),
      R"({"transferConfig":7,"transferId":"t"})",
      "null",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Json::Value document;
    // The comment line makes the reader attach a comment to the document. Comparing two JSON
    // values ignores such comments, so the search in the written text below is what proves that it
    // is gone.
    ASSERT_TRUE(json_forms::read("// from the page\n" + text, document));
    const TransferConfigProperties fromText(text);
    const TransferConfigProperties fromDocument(ParsedRequest{document});
    EXPECT_EQ(fromDocument.getRoot(), fromText.getRoot());
    // The config as it was received has to agree too, and not just the root after the expansion.
    EXPECT_EQ(fromDocument.getReceivedConfig(), fromText.getReceivedConfig());
    EXPECT_EQ(fromDocument.toJsonString(), fromText.toJsonString());
    EXPECT_EQ(fromDocument.toJsonString().find("from the page"), std::string::npos);
  }
  LogCapture capture;
  // There is no text to parse here, but an array is refused with the same error line as an array
  // in a text, and the root is left null.
  const TransferConfigProperties array(ParsedRequest{Json::Value(Json::arrayValue)});
  EXPECT_TRUE(array.getRoot().isNull());
  EXPECT_EQ(capture.count(logger::ERROR, "Error occurred parsing transfer config:"), 1u);
}

// Hostile texts never throw, never cost the stack and never reach the log
// with their secrets.
TEST(TransferConfigText, HostileTextsAreRefusedQuietlyAndLoggedMasked) {
  // A hundred thousand brackets opened and closed: a reader that calls itself for each level
  // without a limit would run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObject = R"({"key":"K-DEEP"})";
  // Wraps the secret in 200 further objects. The text is well-formed, so its depth alone makes it
  // fail, and the secret sits at the innermost level.
  for (int i = 0; i < 200; ++i) deepObject = R"({"a":)" + deepObject + "}";
  // Breaks off after the secret, so the name and value stand complete in a text that cannot be
  // parsed as a whole.
  const std::string brokenSecret = R"({"key":"K-BROKEN","transferConfig":{)";
  for (const std::string& text : {deep, deepObject, brokenSecret}) {
    LogCapture capture;
    TransferConfigProperties properties(text);
    EXPECT_TRUE(properties.isDownload());
    // One line for each refused text, so the failure is still reported while the values are kept
    // out of it.
    EXPECT_EQ(capture.count(logger::ERROR, "Error occurred parsing transfer config:"), 1u);
    EXPECT_FALSE(capture.contains("K-DEEP"));
    EXPECT_FALSE(capture.contains("K-BROKEN"));
  }
  // A long value is kept whole.
  const std::string longName = "/" + std::string(1 << 20, 'a');
  // The slash and 2^20 letters make 1048577 characters. The path is absolute and has no dots to
  // collapse, so the expansion leaves it alone and any difference would be a cut.
  TransferConfigProperties big(withEngine(engine("destination_dir", "\"" + longName + "\"")));
  EXPECT_EQ(big.getDestinationDir(), longName);
}

// The temporary home has to be declared first, because homePath_ is taken from it when the members
// are initialised.
class DestinationExpansion : public ::testing::Test {
 protected:
  TempHome home_;
  std::string homePath_ = home_.path().string();
  // The current folder with its links resolved, which is the form the expanded relative paths are
  // compared with.
  std::string cwd_ = std::filesystem::canonical(std::filesystem::current_path()).string();
};

// Follows one destination through all the places where it can be seen: the getter, the root, the
// log, a second reading and the config as received.
TEST_F(DestinationExpansion, DownloadsGetAnAbsolutePathUploadsKeepTheirs) {
  struct Case {
    const char* shows;
    std::string mode;  // JSON value of "mode", empty for none
    std::string destination;
    std::string expected;
    bool debugLine;
  };
  // In "/a/../../../b" the first ".." removes a and the other two stop at the root, which leaves
  // "/b". A debug line is expected for a tilde or a ".." in a download's folder. The relative
  // paths and the single dots change as well, but silently. Shell forms such as $HOME are plain
  // names, so the result does not depend on variables named in a page's text.
  const Case cases[] = {
      {"an upload's folder is remote and never touched", "\"SEND\"", "~/out/../x", "~/out/../x", false},
      {"a leading tilde is the home folder", "", "~/Downloads/in", homePath_ + "/Downloads/in", true},
      {"a tilde alone", "\"RECEIVE\"", "~", homePath_, true},
      {"parent segments collapse", "", "/data/in/../dl", "/data/dl", true},
      {"never above the root", "", "/a/../../../b", "/b", true},
      {"single dots collapse", "", "/data/./dl/.", "/data/dl", false},
      {"an absolute normalised path stays, silently", "", "/data/dl", "/data/dl", false},
      {"a relative path starts at the current folder", "", "dl/x", cwd_ + "/dl/x", false},
      {"variables are not expanded", "", "$HOME/x", cwd_ + "/$HOME/x", false},
      {"a tilde inside the path is a name", "", "/data/~/x", "/data/~/x", false},
      {"blanks and quotes are kept", "", "/data/my \"dl\"", "/data/my \"dl\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    LogCapture capture;
    // The line about the expansion is written at DEBUG, and during construction, so the level has
    // to be set before the object is made.
    ScopedLoggerLevel level("TransferConfigProperties", logger::DEBUG);
    // Writing the value through Json::Value adds the quotation marks and escapes those inside the
    // name, as in my "dl". The newline it may append is white space to the parser.
    std::string members = engine("destination_dir", Json::Value(c.destination).toStyledString());
    // Without a mode the request is a download, so most of the cases also check that default.
    if (!c.mode.empty()) members += "," + engine("mode", c.mode);
    TransferConfigProperties properties(withEngine(members));
    EXPECT_EQ(properties.getDestinationDir(), c.expected);
    // The expanded path is in the document itself, so whoever gets the request needs neither the
    // home nor the current folder to understand it.
    EXPECT_EQ(properties.getRoot()["transferConfig"][kPrefix + "destination_dir"], Json::Value(c.expected));
    // The whole message is matched, with the path before and after, so the log tells where a file
    // went and what was asked for.
    EXPECT_EQ(capture.count(logger::DEBUG, "expanded " + kPrefix + "destination_dir in transfer config from \"" +
                                               c.destination + "\" to \"" + c.expected + "\""),
              c.debugLine ? 1u : 0u);
    // A request that is read again keeps the same path.
    EXPECT_EQ(TransferConfigProperties(properties.toJsonString()).getDestinationDir(), c.expected);
    // What the text carried stays readable as it came.
    EXPECT_EQ(properties.getReceivedConfig()[kPrefix + "destination_dir"], Json::Value(c.destination));
  }
}

// Keeps what was asked apart from what was made of it. A check of the request can look at the
// received values even after the expansion and later writes.
TEST_F(DestinationExpansion, TheReceivedConfigIsTheTextsWholeObjectOrNull) {
  const std::string members = engine("destination_dir", "\"~/in\"") + "," + engine("restarts", "5");
  TransferConfigProperties properties(withEngine(members));
  // Goes to the working config; the expected object below has no such member.
  properties.setConfigValue(kPrefix + "user", "later");
  Json::Value expected(Json::objectValue);
  expected[kPrefix + "destination_dir"] = "~/in";
  // Still a number. The setters write text, but what was received keeps its own kind.
  expected[kPrefix + "restarts"] = 5;
  EXPECT_EQ(properties.getReceivedConfig(), expected) << "neither the expansion nor a later write";
  // A missing config, one that is text, an array at the top and a broken text all give null, so
  // null means that no config object came in.
  for (const char* text : {"{}", R"({"transferConfig": "text"})", "[1]", "not json"}) {
    EXPECT_TRUE(TransferConfigProperties(text).getReceivedConfig().isNull()) << text;
  }
}

// A missing folder stays missing and an empty one stays empty. If the empty text were treated as a
// relative path, it would turn into the current folder, and a download would land there unasked.
TEST_F(DestinationExpansion, ADownloadWithoutDestinationGetsNone) {
  TransferConfigProperties properties(withEngine(engine("files", "\"a\"")));
  // Asks for the member itself, because the getter gives empty text in both cases and could not
  // tell them apart.
  EXPECT_FALSE(properties.getRoot()["transferConfig"].isMember(kPrefix + "destination_dir"));
  TransferConfigProperties empty(withEngine(engine("destination_dir", "\"\"")));
  EXPECT_EQ(empty.getRoot()["transferConfig"][kPrefix + "destination_dir"], Json::Value(""));
}

}  // namespace
