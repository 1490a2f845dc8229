// The page's messaging configuration: providers, session id, and the
// negotiation of message encryption.

#include "user/messaging/service_config.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "foundation/crypto/base64.h"
#include "tests/support/log_capture.h"

namespace MessagingService {
namespace {

using brevanto::test::LogCapture;

// Feeds JSON documents to the parser and checks the settings that come out for each provider.
// parse() files the entries under their provider's name and can be called again on the same
// parser; getConfig() then hands out one entry, or null for a name it does not know. The session
// id and the encryption offer belong to the document and reach its entries from there. A failed
// negotiation does not throw: it leaves a text in getEncryptionError(), which a caller has to
// check first, because the mode can then read "AES-256-CBC" with an empty key.
const std::string kKey = SSLhelper::base64().encode(std::string(32, 'K'));
// Valid base64, but 16 bytes where AES-256 needs 32, so its length is the one thing wrong with it.
const std::string kShortKey = SSLhelper::base64().encode(std::string(16, 'K'));

// The parser ends with this function; the entry is shared and stays usable without it.
std::shared_ptr<ServiceConfig> parsed(const std::string& document, const std::string& provider) {
  ServiceConfigParser parser;
  parser.parse(document);
  return parser.getConfig(provider);
}

TEST(ServiceConfigParser, ReadsATopLevelProviderEntry) {
  const auto config = parsed(R"({"provider":"pubnub","pubchannel":"A","subchannel":"B",
      "pubtoken":"pt","subtoken":"st","providerinfo":{"maxsize":1000}})",
                             "pubnub");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->getProvider(), "pubnub");
  EXPECT_EQ(config->getPubChannel(), "A");
  EXPECT_EQ(config->getSubChannel(), "B");
  EXPECT_EQ(config->getPubToken(), "pt");
  EXPECT_EQ(config->getSubToken(), "st");
  EXPECT_EQ(config->getMaxSize(), 1000u);
  EXPECT_EQ(config->getEncryptionMode(), "NONE");
  EXPECT_EQ(config->getSymmetricKey(), "");
  EXPECT_EQ(config->getEncryptionError(), "");
  // Without a "sessionid" the parser makes one up, a random UUID in lower case: the 4 that opens
  // the third group is the version, and 8, 9, a or b opens the fourth.
  EXPECT_TRUE(std::regex_match(
      config->getSessionId(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << config->getSessionId();
}

TEST(ServiceConfigParser, LaterEntriesOfAProviderReplaceEarlierOnes) {
  ServiceConfigParser parser;
  // The top-level entry is filed first and the array after it in order, so "array" replaces "top"
  // and "second" replaces "first". The text and the number in the array are skipped, while the
  // object without a provider is kept under the empty name.
  parser.parse(R"({"provider":"pubnub","pubchannel":"top","sessionid":"s1",
      "providers":[{"provider":"pubnub","pubchannel":"array"},
                   {"provider":"websocket","pubchannel":"first"},
                   {"provider":"websocket","pubchannel":"second"},
                   "not an entry", 7, {"pubchannel":"nameless"}]})");
  EXPECT_EQ(parser.getConfig("pubnub")->getPubChannel(), "array");
  EXPECT_EQ(parser.getConfig("websocket")->getPubChannel(), "second");
  EXPECT_EQ(parser.getConfig("")->getPubChannel(), "nameless");
  EXPECT_FALSE(parser.getConfig("other"));
  for (const char* name : {"pubnub", "websocket", ""})
    EXPECT_EQ(parser.getConfig(name)->getSessionId(), "s1");
}

TEST(ServiceConfigParser, EntriesOfAnEarlierDocumentGetTheNewSession) {
  ServiceConfigParser parser;
  parser.parse(R"({"provider":"pubnub","sessionid":"old"})");
  // A second document adds to the entries and does not clear them: "pubnub" is still there
  // afterwards, moved to the new session.
  parser.parse(R"({"provider":"websocket","sessionid":"new"})");
  EXPECT_EQ(parser.getConfig("pubnub")->getSessionId(), "new");
  EXPECT_EQ(parser.getConfig("websocket")->getSessionId(), "new");
}

TEST(ServiceConfigParser, SessionIds) {
  ServiceConfigParser first;
  ServiceConfigParser second;
  const char* document = R"({"providers":[{"provider":"pubnub"},{"provider":"websocket"}]})";
  first.parse(document);
  second.parse(document);
  // The id is made once per document, so its entries agree, while a second parser reading the same
  // text gets another one.
  EXPECT_EQ(first.getConfig("pubnub")->getSessionId(),
            first.getConfig("websocket")->getSessionId());
  EXPECT_NE(first.getConfig("pubnub")->getSessionId(), second.getConfig("pubnub")->getSessionId());
  // A null id counts as given: the result is empty, and no id is made up. A boolean is turned into
  // its text.
  EXPECT_EQ(parsed(R"({"provider":"pubnub","sessionid":null})", "pubnub")->getSessionId(), "");
  EXPECT_EQ(parsed(R"({"provider":"pubnub","sessionid":true})", "pubnub")->getSessionId(), "true");
}

TEST(ServiceConfigParser, RefusesDocumentsOfTheWrongShape) {
  ServiceConfigParser parser;
  try {
    parser.parse("[1,2]");
    FAIL() << "an array was read";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid messaging service config - no root JSON object");
  }
  // These are valid JSON, but their root is no object, which is an error, unlike the unreadable
  // text further down.
  for (const char* document : {"\"text\"", "12", "true"}) {
    EXPECT_THROW(parser.parse(std::string(document)), std::invalid_argument) << document;
  }
  // Unlike null and true, a number, a list or an object is refused as a session id. The failure is
  // a std::runtime_error, which does not cover the std::invalid_argument thrown for a wrong root,
  // so the catch below tells the two apart.
  for (const char* sessionId : {"5", "[1]", "{}"}) {
    try {
      parser.parse(std::string(R"({"provider":"pubnub","sessionid":)") + sessionId + "}");
      FAIL() << sessionId;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Type is not convertible to string");
    }
  }
  // Text that is not JSON, and the empty text, give no entries.
  ServiceConfigParser empty;
  empty.parse(std::string("not json"));
  empty.parse(std::string());
  EXPECT_FALSE(empty.getConfig(""));
  EXPECT_FALSE(empty.getConfig("pubnub"));
}

TEST(ServiceConfig, MaxSizeAndTheProviderDetails) {
  LogCapture capture;
  // An empty object is a proper "providerinfo": the default of 500 applies and nothing is logged.
  EXPECT_EQ(parsed(R"({"provider":"p","providerinfo":{}})", "p")->getMaxSize(), 500u);
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
  EXPECT_EQ(parsed(R"({"provider":"p","providerinfo":{"maxsize":"big"}})", "p")->getMaxSize(),
            500u);
  // 4294967296 is one more than 32 bits can hold. It has to give the default and not wrap round to
  // 0.
  EXPECT_EQ(parsed(R"({"provider":"p","providerinfo":{"maxsize":4294967296}})", "p")->getMaxSize(),
            500u);
  const auto bare = parsed(R"({"provider":"p"})", "p");
  EXPECT_EQ(bare->getMaxSize(), 500u);
  EXPECT_TRUE(bare->getProviderInfo().isNull());
  // The entries before this one have an object as "providerinfo", so the two errors match the two
  // reads made on the bare entry, getMaxSize() and getProviderInfo().
  EXPECT_EQ(capture.count(logger::ERROR, "Cannot get \"providerinfo\" due to invalid json format"),
            2u);
}

// What the page offers, and what is in force afterwards.
TEST(ServiceConfig, NegotiatesTheFirstUsableEncryption) {
  struct Case {
    const char* shows;
    // Has to end in a comma unless it is empty, because "sessionid" follows it directly.
    std::string entry;  // members of the provider entry besides "provider"
    std::string offer;  // the "encryptionInfo" member, or empty for none
    std::string mode;
    std::string key;
    // Whether an error text is expected; mode and key are compared in either case.
    bool refused;
  };
  // A bare member without braces, so that it fits into the offer as well as into the provider
  // entry.
  const std::string key = "\"symmetricKey\":\"" + kKey + "\"";
  const std::string shortKey = "\"symmetricKey\":\"" + kShortKey + "\"";
  // A usable mode wins over NONE wherever NONE stands in the list. With ["AES-256-CBC","NONE"] and
  // the short key, AES is unusable and NONE, being offered, takes over; without NONE the same
  // offer is refused, keeping the mode's name and an empty key. The key can come from the offer or
  // from the entry. A null or empty list, or a mode given as text, counts as no offer, whereas an
  // offer that is no object is refused.
  const Case cases[] = {
      {"no offer", "", "", "NONE", "", false},
      {"NONE and AES with a key", "", R"({"encryptionMode":["NONE","AES-256-CBC"],)" + key + "}",
       "AES-256-CBC", kKey, false},
      {"AES alone with a key", "", R"({"encryptionMode":["AES-256-CBC"],)" + key + "}",
       "AES-256-CBC", kKey, false},
      {"a number before AES is skipped", "", R"({"encryptionMode":[5,"AES-256-CBC"],)" + key + "}",
       "AES-256-CBC", kKey, false},
      {"an unknown mode before AES is passed over", "",
       R"({"encryptionMode":["ROT13","AES-256-CBC"],)" + key + "}", "AES-256-CBC", kKey, false},
      {"only NONE", "", R"({"encryptionMode":["NONE"]})", "NONE", "", false},
      {"only NONE keeps the entry's own usable mode",
       R"("encryptionMode":"AES-256-CBC",)" + key + ",", R"({"encryptionMode":["NONE"]})",
       "AES-256-CBC", kKey, false},
      {"an empty list", "", R"({"encryptionMode":[]})", "NONE", "", false},
      {"a null list", "", R"({"encryptionMode":null})", "NONE", "", false},
      {"a mode given as text, not a list", "", R"({"encryptionMode":"AES-256-CBC",)" + key + "}",
       "NONE", "", false},
      {"a null offer", "", "null", "NONE", "", false},
      {"AES without a key, NONE offered: NONE", "", R"({"encryptionMode":["NONE","AES-256-CBC"]})",
       "NONE", "", false},
      {"AES with a short key, NONE offered: NONE", "",
       R"({"encryptionMode":["AES-256-CBC","NONE"],)" + shortKey + "}", "NONE", "", false},
      {"AES with the entry's own key", key + ",", R"({"encryptionMode":["AES-256-CBC"]})",
       "AES-256-CBC", kKey, false},
      {"AES without a key: refused", "", R"({"encryptionMode":["AES-256-CBC"]})", "AES-256-CBC", "",
       true},
      {"AES with a key that is no text: refused", "",
       R"({"encryptionMode":["AES-256-CBC"],"symmetricKey":42})", "AES-256-CBC", "", true},
      {"AES with a short key: refused", "",
       R"({"encryptionMode":["AES-256-CBC"],)" + shortKey + "}", "AES-256-CBC", "", true},
      {"AES then another mode, no key: refused", "",
       R"({"encryptionMode":["AES-256-CBC","OTHER"]})", "AES-256-CBC", "", true},
      {"an unknown mode alone: refused", "", R"({"encryptionMode":["OTHER"],)" + key + "}", "OTHER",
       "", true},
      {"an offer that is no object: refused", "", R"("AES-256-CBC")", "NONE", "", true},
      {"the entry's own mode without a key: refused", R"("encryptionMode":"AES-256-CBC",)", "",
       "AES-256-CBC", "", true},
      {"the entry's own unknown mode: refused", R"("encryptionMode":"XOR",)", "", "XOR", "", true},
  };
  for (const Case& c : cases) {
    // An empty offer leaves the member out altogether, which is a different case from the row that
    // sends it as null.
    const std::string document = "{\"provider\":\"pubnub\"," + c.entry + "\"sessionid\":\"s\"" +
                                 (c.offer.empty() ? "" : ",\"encryptionInfo\":" + c.offer) + "}";
    const auto config = parsed(document, "pubnub");
    ASSERT_TRUE(config) << c.shows;
    EXPECT_EQ(config->getEncryptionMode(), c.mode) << c.shows;
    EXPECT_EQ(config->getSymmetricKey(), c.key) << c.shows;
    EXPECT_EQ(!config->getEncryptionError().empty(), c.refused)
        << c.shows << ": " << config->getEncryptionError();
  }
}

TEST(ServiceConfig, ARefusalSaysWhatWasWrong) {
  // The text names the mode that failed and what its key should have been, so a missing key can be
  // told from an unknown mode.
  EXPECT_EQ(
      parsed(R"({"provider":"p","encryptionInfo":{"encryptionMode":["AES-256-CBC"]}})", "p")
          ->getEncryptionError(),
      "encryption mode \"AES-256-CBC\" offered without a usable \"symmetricKey\" (32 bytes in base64)");
  EXPECT_EQ(parsed(R"({"provider":"p","encryptionInfo":{"encryptionMode":["ROT13"]}})", "p")
                ->getEncryptionError(),
            "encryption mode \"ROT13\" is not supported");
  EXPECT_EQ(parsed(R"({"provider":"p","encryptionInfo":[1]})", "p")->getEncryptionError(),
            "\"encryptionInfo\" is not a JSON object");
}

TEST(ServiceConfig, TheOfferReachesEveryEntry) {
  ServiceConfigParser parser;
  // The offer stands once beside the list, after it in the text, and still both entries get the
  // mode and the same key.
  parser.parse(R"({"providers":[{"provider":"pubnub"},{"provider":"websocket"}],
      "encryptionInfo":{"encryptionMode":["NONE","AES-256-CBC"],"symmetricKey":")" +
               kKey + R"("}})");
  for (const char* name : {"pubnub", "websocket"}) {
    EXPECT_EQ(parser.getConfig(name)->getEncryptionMode(), "AES-256-CBC");
    EXPECT_EQ(parser.getConfig(name)->getSymmetricKey(), kKey);
  }
}

}  // namespace
}  // namespace MessagingService
