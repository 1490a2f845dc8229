/*
 * Checks the JSON text that browser and auto-delivery requests turn into before they travel to
 * BrevantoClient. A test first calls configure(), which registers a configuration in a shared
 * container, then builds a request from a page or portal body and looks at its text or its
 * getters. A request starts from the body it is given and sets members of its own on top, such as
 * transferType and progressThrottle. TearDown() empties the container, so an entry does not reach
 * the next test.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "requests/api_transfer_request.h"
#include "requests/auto_delivery_transfer_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::LogCapture;
using brevanto::test::TempDir;

// Put before the member names in the bodies below. It has to be defined above them, since strings
// at namespace scope in one file are initialised in the order of their definitions.
const std::string kRequestPrefix = "com.brevanto.interactivetransfer.engine.";

// The configuration the requests read, registered as the programs do.
class RequestTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this function, so the test would go on without a new
  // configuration. Calling it again has to replace the last registration: the golden cases rely on
  // that when "{}" follows a configured MTU.
  void configure(const std::string& document) {
    auto config = std::make_shared<JsonConfig>(dir_.write("config.json", document).string());
    ASSERT_TRUE(config->load());
    ioc::Container::add<IJsonConfig>(config);
  }
  void TearDown() override { ioc::Container::clear(); }

  TempDir dir_;
};

// The page's "upload" request as the browser API hands it over: the envelope
// and the page's content object.
const std::string kPageUpload =
    R"({"originator":"page-7","messageid":"m1","type":"request","context":"upload","session":"s-1",)"
    R"("transferConfig":{")" + kRequestPrefix + R"(mode":"SEND",")" + kRequestPrefix + R"(jsId":"js-42",")" + kRequestPrefix +
    R"(files":"[\"/home/u/a.txt\"]",")" + kRequestPrefix + R"(destination_dir":"~/remote/in"}})";

// The folder's ".." and "." have to be resolved for a download: /data/in/../dl/. comes out as
// /data/dl. The upload's ~/remote/in is left as it is.
const std::string kPageDownload =
    R"({"originator":"page-7","messageid":"m2","type":"request","context":"download","session":"s-1",)"
    R"("transferConfig":{")" + kRequestPrefix + R"(mode":"RECEIVE",")" + kRequestPrefix + R"(jsId":"js-43",")" + kRequestPrefix +
    R"(destination_dir":"/data/in/../dl/."}})";

// The portal's configuration bodies, with members it sends of its own.
const std::string kPortalDownload =
    R"({"packageId":"pk-1","downloadId":"dl-1","files":[{"fileId":"f-1"},{"fileId":"f-2"}],)"
    R"("transferConfig":{")" + kRequestPrefix + R"(destination_dir":"/home/u/Deliveries/./in",")" + kRequestPrefix +
    R"(generate_manifest":"true"}})";

// Its controls and transferType clash with what an auto-delivery request sets, so they show that
// the request's own values win over the body's. Its destination_dir must pass through unchanged.
const std::string kPortalUpload =
    R"({"packageId":"pk-2","controls":"none","transferType":"API",)"
    R"("transferConfig":{")" + kRequestPrefix + R"(mode":"SEND",")" + kRequestPrefix + R"(generate_manifest":"true",)"
    R"(")" + kRequestPrefix + R"(destination_dir":"/portal/folder"}})";

// The four shapes of create_transfer's payload, byte for byte.
TEST_F(RequestTest, EveryShapeOfRequestHasItsGoldenText) {
  struct Case {
    const char* shows;
    std::string config;
    // A function rather than a finished request, because the request reads the configuration and
    // so must be built after configure().
    std::function<std::shared_ptr<TransferConfigProperties>()> build;
    // The full expected text, with the members in sorted order, as JsonCpp keeps them, and a
    // newline at its end. An added member or a number written as 5 instead of "5" fails the
    // comparison.
    std::string golden;
  };
  const Case cases[] = {
      {"browser upload, defaults: progress every 3 s, no MTU",
       "{}",
       [] { return std::make_shared<ApiTransferRequest>("page-7", "s-1", kPageUpload); },
       R"({"context":"upload","messageid":"m1","originator":"page-7","progressThrottle":"3","session":"s-1",)"
       R"("transferConfig":{"com.brevanto.interactivetransfer.engine.destination_dir":"~/remote/in",)"
       R"("com.brevanto.interactivetransfer.engine.files":"[\"/home/u/a.txt\"]",)"
       R"("com.brevanto.interactivetransfer.engine.jsId":"js-42",)"
       R"("com.brevanto.interactivetransfer.engine.mode":"SEND"},"transferType":"API","type":"request"})"
       "\n"},
      {"browser download with a configured MTU and period; its folder made absolute",
       R"({"udp-ip-mtu-size": 1400, "statistic-period-secs": 5})",
       [] { return std::make_shared<ApiTransferRequest>("page-7", "s-1", kPageDownload); },
       R"({"context":"download","messageid":"m2","originator":"page-7","progressThrottle":"5","session":"s-1",)"
       R"("transferConfig":{"com.brevanto.interactivetransfer.engine.destination_dir":"/data/dl",)"
       R"("com.brevanto.interactivetransfer.engine.jsId":"js-43",)"
       R"("com.brevanto.interactivetransfer.engine.mode":"RECEIVE",)"
       R"("com.brevanto.interactivetransfer.engine.udp.ip_mtu_size":"1400"},"transferType":"API",)"
       R"("type":"request"})"
       "\n"},
      {"auto-delivery download with its exclusion list and service id",
       R"({"udp-ip-mtu-size": 1400, "statistic-period-secs": 5})",
       [] {
         // progressThrottle is 10 for this kind although the configuration says 5; the configured
         // period shows only in the browser request.
         auto request = std::make_shared<AutoDeliveryTransferRequest>(kPortalDownload);
         request->setManifest("/home/u/.local/share/Brevanto/exclusions/ad-1.json");
         request->setDvId("dv-77");
         return request;
       },
       R"({"controls":"compare","downloadId":"dl-1","dvId":"dv-77",)"
       R"("files":[{"fileId":"f-1"},{"fileId":"f-2"}],)"
       R"("manifest":"/home/u/.local/share/Brevanto/exclusions/ad-1.json","packageId":"pk-1",)"
       R"("progressThrottle":"10",)"
       R"("transferConfig":{"com.brevanto.interactivetransfer.engine.destination_dir":"/home/u/Deliveries/in",)"
       R"("com.brevanto.interactivetransfer.engine.generate_manifest":"true",)"
       R"("com.brevanto.interactivetransfer.engine.messaging_provider":"AutoDelivery",)"
       R"("com.brevanto.interactivetransfer.engine.udp.ip_mtu_size":"1400"},"transferType":"AutoDelivery"})"
       "\n"},
      {"auto-delivery upload: the portal's controls and type replaced, the watched folder added",
       "{}",
       [] {
         auto request = std::make_shared<AutoDeliveryTransferRequest>(kPortalUpload);
         request->setRootValue("monitorFolder", "/home/u/Outbox");
         return request;
       },
       R"({"controls":"compare","monitorFolder":"/home/u/Outbox","packageId":"pk-2","progressThrottle":"10",)"
       R"("transferConfig":{"com.brevanto.interactivetransfer.engine.destination_dir":"/portal/folder",)"
       R"("com.brevanto.interactivetransfer.engine.generate_manifest":"true",)"
       R"("com.brevanto.interactivetransfer.engine.messaging_provider":"AutoDelivery",)"
       R"("com.brevanto.interactivetransfer.engine.mode":"SEND"},"transferType":"AutoDelivery"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    configure(c.config);
    std::shared_ptr<TransferConfigProperties> request = c.build();
    EXPECT_EQ(request->toJsonString(), c.golden);
    // BrevantoClient reads the payload back with the same class: nothing moves.
    EXPECT_EQ(TransferConfigProperties(request->toJsonString()).toJsonString(), c.golden);
  }
}

TEST_F(RequestTest, BrowserRequestsKeepThePageIdentity) {
  configure("{}");
  ApiTransferRequest request("page-7", "s-1", kPageUpload);
  EXPECT_EQ(request.getJsId(), "js-42");
  EXPECT_EQ(request.getOriginator(), "page-7");
  EXPECT_EQ(request.getPageSession(), "s-1");
  EXPECT_FALSE(request.isDownload());

  ApiTransferRequest noJsId("page-7", "s-1", R"({"transferConfig":{"x":"y"}})");
  EXPECT_EQ(noJsId.getJsId(), "");
  EXPECT_EQ(noJsId.getRootString("transferType"), "API");
}

// A page content that is not JSON travels as "content" without a config.
TEST_F(RequestTest, ABrowserRequestWithoutConfigIsStillBuilt) {
  // An MTU of 0 adds no member, and the missing transferConfig is not created. The page and
  // session given to the constructor are not written into the text either; in the golden cases
  // they come from the body.
  configure(R"({"udp-ip-mtu-size": 0})");
  ApiTransferRequest request("page-7", "s-1", R"({"context":"upload","content":"not json"})");
  EXPECT_EQ(request.toJsonString(),
            R"({"content":"not json","context":"upload","progressThrottle":"3","transferType":"API"})"
            "\n");
}

TEST_F(RequestTest, ARequestTextThatDoesNotParseHoldsOnlyWhatTheKindSets) {
  configure("{}");
  LogCapture capture;
  // The text ends right after transferConfig's colon, so the "key" read before the break must be
  // dropped too, not half kept.
  AutoDeliveryTransferRequest request(R"({"key":"SECRET-1","transferConfig":)");
  EXPECT_EQ(request.toJsonString(),
            R"({"controls":"compare","progressThrottle":"10","transferConfig":{)"
            R"("com.brevanto.interactivetransfer.engine.messaging_provider":"AutoDelivery"},)"
            R"("transferType":"AutoDelivery"})"
            "\n");
  // One error is logged, and it must not quote the request, whose text can carry values such as
  // the key.
  EXPECT_EQ(capture.count(logger::ERROR, "Error occurred parsing transfer config:"), 1u);
  EXPECT_FALSE(capture.contains("SECRET-1"));
}

TEST_F(RequestTest, ManifestAndServiceIdAreSetOnlyWithAValue) {
  configure("{}");
  AutoDeliveryTransferRequest request(kPortalDownload);
  EXPECT_FALSE(request.hasNoFolderAccess());
  EXPECT_EQ(request.getDvId(), "");
  // An empty value is no change: it adds no member at first, and after two real ones the second
  // stays.
  request.setManifest("");
  EXPECT_FALSE(request.getRoot().isMember("manifest"));
  request.setManifest("/first.json");
  request.setManifest("/second.json");
  request.setManifest("");
  EXPECT_EQ(request.getRootString("manifest"), "/second.json");
  request.setDvId("dv-1");
  EXPECT_EQ(request.getDvId(), "dv-1");
  EXPECT_EQ(request.getRootString("dvId"), "dv-1");
  request.setNoFolderAccess(true);
  EXPECT_TRUE(request.hasNoFolderAccess());
}

TEST_F(RequestTest, FirstFileIdReadsOnlyTheExpectedShape) {
  configure("{}");
  struct Case {
    const char* shows;
    std::string body;
    std::string expected;
  };
  // Only the first element counts: when it is a string or has no fileId, the id of the second is
  // not taken instead. A number gives an empty string, not "17".
  const Case cases[] = {
      {"no files", "{}", ""},
      {"the first of several", R"({"files":[{"fileId":"f-1"},{"fileId":"f-2"}]})", "f-1"},
      {"an empty list", R"({"files":[]})", ""},
      {"files is no list", R"({"files":{"fileId":"f-1"}})", ""},
      {"the first element is no object", R"({"files":["f-1",{"fileId":"f-2"}]})", ""},
      {"the first object has no id", R"({"files":[{"name":"a"},{"fileId":"f-2"}]})", ""},
      {"an id given as a number", R"({"files":[{"fileId":17}]})", ""},
      {"files is null", R"({"files":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    AutoDeliveryTransferRequest request(c.body);
    // JsonCpp's non-const operator[] adds a null member for a missing key, so a lookup through it
    // would change the request; comparing with the text taken here would show that.
    const std::string before = request.toJsonString();
    EXPECT_EQ(request.getFirstFileId(), c.expected);
    EXPECT_EQ(request.toJsonString(), before);  // looking adds nothing
  }
}

}  // namespace
