// What each portal call puts on the wire: method, host, target, headers and
// body, as the stand-in received them.

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "framework/process/app_events.h"
#include "framework/process/auto_delivery_progress_event.h"
#include "platform/linux_config_checker.h"
#include "platform/os_release.h"
#include "platform/version_checker_linux.h"
#include "tests/user/portal/portal_fixture.h"
#include "user/portal/dv_download_transfer_config_rest_call.h"
#include "user/portal/dv_manifest_rest_call.h"
#include "user/portal/dv_metadata_rest_call.h"
#include "user/portal/dv_post_transfer_rest_call.h"
#include "user/portal/dv_rest_client.h"
#include "user/portal/dv_transfer_id_rest_call.h"
#include "user/portal/dv_transfer_progress_rest_call.h"
#include "user/portal/dv_transfer_start_rest_call.h"
#include "user/portal/dv_upload_transfer_config_rest_call.h"
#include "user/portal/manifest_rest_call.h"

namespace brevanto::test {
namespace {

// The header every portal call sends to name the program.
std::string userAgent() {
  // The version, release name and architecture are looked up at run time, so the expected text
  // fits whatever Linux machine runs the tests; it is compared whole, so spacing and brackets
  // count.
  return "Brevanto Desktop App/" + VersionCheckerLinux().getCurrentVersion() + " (Linux " +
         platform::osReleaseName() + " / " + LinuxConfigChecker::create()->getArchitecture() + ")";
}

struct Expected {
  const char* name;
  // Gets the fixture as an argument, so a row needs no capture to reach the subscription; this
  // relies on the fixture's members being public.
  std::function<void(PortalFixture&)> run;
  const char* route;
  const char* method;
  const char* host;
  std::string target;
  std::string body;  // JSON; empty: no body
  // Decides both whether the body must arrive compressed and whether "content-encoding" must be
  // "gzip" or empty.
  bool gzip = false;
};

using PortalRequests = PortalFixture;

// The rows run in order on one shared `subscription_`. The rows after "invalidate token" still
// expect `kSessionToken` in their headers, so that call must leave the subscription's token in
// place.
TEST_F(PortalRequests, EachCallSendsItsMethodTargetHeadersAndBody) {
  // Captured by reference in the "manifest post" row, so it must outlive the loop over the table.
  const std::string manifest = R"({"files":[{"name":"a.txt","size":"3"}],"transferId":"x"})";
  // Session and configuration calls go to the common host, the others to the portal's own. The
  // fixture gives the portal URL "demo" and the id "portal-1001" different values, so a body's
  // `portalId` shows which one a call used: "demo" in most rows, "portal-1001" in "file progress".
  const std::vector<Expected> cases = {
      {"validate token", [](PortalFixture& t) { DVRestClient().validateToken(t.subscription_); },
       "portal.session_refresh", "GET", "portals.dovrane.example", "/REST/v4.0/session/refresh",
       ""},
      {"read configuration",
       [](PortalFixture& t) { DVRestClient().readConfiguration(t.subscription_); },
       "portal.app_config", "GET", "portals.dovrane.example", "/REST/v4.0/app/config/ad-download",
       ""},
      {"invalidate token",
       [](PortalFixture& t) { DVRestClient().invalidateToken(t.subscription_); },
       "portal.auth_session", "DELETE", "portals.dovrane.example", "/REST/v4.0/auth/session", ""},
      {"download configuration",
       [](PortalFixture& t) { DVDownloadTransferConfigRestCall(t.subscription_).send(); },
       "portal.share_download", "POST", "demo.dovrane.example",
       "/REST/v4.0/portal/demo/share/download",
       R"({"portalFolder":"/Inbox","memberFolderPath":"/members/dana"})"},
      {"transfer id",
       [](PortalFixture& t) {
         // The package and download ids of the request fill both the target and the body; its
         // transfer id T1 is expected in neither.
         DVTransferIdRestCall call(t.subscription_);
         call.setTransferRequest(deliveryRequest());
         call.send();
       },
       "portal.transfer_id", "POST", "demo.dovrane.example",
       "/REST/v4.0/portal/demo/package/P1/transfer?downloadId=D1&skipQueueCheck=false",
       R"({"body":{"contentDelivery":"VELQUINARD","downloadId":"D1","packageId":"P1","portalId":"demo",
          "status":"STARTING"}})"},
      {"manifest post",
       [&](PortalFixture& t) {
         // The path carries T1 from the request, while the body keeps the manifest's own
         // `transferId` "x" untouched.
         DVManifestRestCall(t.subscription_, deliveryRequest()).send(manifest);
       },
       "portal.transfer_manifest", "POST", "demo.dovrane.example",
       "/REST/v4.0/portal/demo/package/P1/transfer/T1/stat", manifest, true},
      {"transfer started",
       [](PortalFixture& t) {
         DVTransferStartRestCall(t.subscription_, deliveryRequest(), "UDP").send();
       },
       "portal.transfer_status", "PUT", "demo.dovrane.example",
       "/REST/v4.0/portal/demo/package/P1/transfer/T1",
       R"({"contentDelivery":"VELQUINARD","packageId":"P1","portalId":"demo","protocol":"UDP",
          "status":"STARTING","transferId":"T1","downloadId":"D1"})"},
      {"file progress",
       [](PortalFixture& t) {
         // The event's own id "x" must not show up: the path and the body name T1, and the file id
         // is F1, the first of the request's two files.
         auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(
             AppTransferProgressEvent(TransferId("x")));
         // Just the last path component, "clip.mov", is reported, so the local directories stay
         // out of the body.
         progress->setFilePath("/home/dana/Movies/clip.mov");
         // Differs from the "UDP" given to the call on purpose of the check: the body must carry
         // the event's protocol, "TCP".
         progress->setProtocol("TCP");
         progress->setBytesTotal(1048576);
         progress->setTransferRate(800000);
         // Sent multiplied by 1000 and as a string, so 7 becomes "7000"; the rate is a string too,
         // while `fileSize` stays a number.
         progress->setTimeRemaining(7);
         DVTransferProgressRestCall(t.subscription_, deliveryRequest(), "UDP", progress).send();
       },
       "portal.file_progress", "PUT", "demo.dovrane.example",
       "/REST/v4.0/portal/demo/package/P1/transfer/T1/file/F1",
       R"({"contentDelivery":"VELQUINARD","downloadId":"D1","fileName":"clip.mov","fileId":"F1",
          "fileSize":1048576,"packageId":"P1","portalId":"portal-1001","protocol":"TCP",
          "status":"IN PROGRESS","transferId":"T1","rate":"800000","transferEta":"7000"})"},
      {"transfer ended",
       [](PortalFixture& t) {
         // The report for this event has status "ERROR" and lists F1 as completed, but not F2, the
         // request's second file.
         auto event = std::make_shared<AppTransferEvent>(TransferId("x"), 2);
         event->setCodeMsg("FAILURE");
         DVPostTransferRestCall(t.subscription_, deliveryRequest(), "UDP", event).send();
       },
       "portal.transfer_status", "PUT", "demo.dovrane.example",
       "/REST/v4.0/portal/demo/package/P1/transfer/T1",
       R"({"contentDelivery":"VELQUINARD","packageId":"P1","portalId":"demo","protocol":"UDP",
          "status":"ERROR","transferId":"T1","downloadId":"D1","completedFileIds":["F1"],
          "fileNameCollisionsArray":null,"transferEta":"0"})"},
      {"metadata",
       [](PortalFixture& t) {
         // This call takes no subscription: `portalurl` picks the host, `endpoint` is appended to
         // "/REST/v5.0/" and `token` goes into the authorization header. None of the three may
         // leak into the body.
         Json::Value message;
         message["portalurl"] = "demo";
         message["endpoint"] = "files/metadata";
         message["token"] = kSessionToken;
         DVMetadataRestCall().send(
             parsedJson(R"({"a":1,"files":[{"data":{"type":"X","value":""}}]})"), message);
       },
       "portal.metadata", "PUT", "demo.dovrane.example", "/REST/v5.0/files/metadata",
       R"({"a":1,"files":[{"data":{"type":"X","value":""}}]})"},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier rows recorded, so the count below covers this row alone.
    standin_.reset();
    c.run(*this);
    // Asked for without a route, so a stray extra request to another route also breaks the count
    // of one.
    const auto seen = standin_.requests();
    // Must stop the test on failure, since `seen[0]` would not exist; the checks after it let the
    // remaining rows run.
    ASSERT_EQ(seen.size(), 1u);
    const StandinRequest& request = seen[0];
    EXPECT_EQ(request.route, c.route);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.tls_server_name, c.host);
    // Compared as text, so the order of the query parameters matters.
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("authorization"),
              std::string("DovraneSvc authToken=") + kSessionToken);
    EXPECT_EQ(request.header("user-agent"), userAgent());
    EXPECT_EQ(request.header("accept"), "application/json");
    // Expected on the GET and DELETE rows too, although they send no body.
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_EQ(request.body_gzip, c.gzip);
    EXPECT_EQ(request.header("content-encoding"), c.gzip ? "gzip" : "");
    if (c.body.empty()) {
      EXPECT_EQ(request.body, "");
    } else {
      // Compared as parsed JSON: key order and the line breaks in the table don't matter, but
      // value types do, so "7000" and 7000 differ.
      EXPECT_EQ(request.json(), parsedJson(c.body)) << request.body;
    }
    EXPECT_EQ(request.answer["status"], 200) << json_forms::compact(request.entry);
  }
}

TEST_F(PortalRequests, TheUserAgentNamesThisMachine) {
  // Reads the header straight from the builder, without sending a request.
  const std::string agent = DVRestRequestBuilder().buildHeaders("t")["User-Agent"].asString();
  EXPECT_EQ(agent, userAgent());
  std::ifstream release("/etc/os-release");
  // Tests merely that the file could be opened; its contents are not compared with the agent.
  if (release) {
    EXPECT_NE(agent.find(" (Linux "), std::string::npos) << agent;
  }
  EXPECT_EQ(agent.find("Mac"), std::string::npos) << agent;
}

// The manifest of a browser transfer goes to the endpoint it names, with its
// own bearer token and none of the portal's session headers.
TEST_F(PortalRequests, AManifestGoesWholeToItsOwnEndpointWithItsBearerToken) {
  Json::Value manifest = parsedJson(R"({"files":[{"name":"a.txt"}],"transferId":"x"})");
  manifest["manifestEndpoint"] = standin_.url("demo", "/REST/v4.0/portal/demo/manifest");
  manifest["manifestToken"] = "m-1";
  // Endpoint and token both come from the manifest itself, so no subscription is passed.
  const auto response = ManifestRestCall().send(manifest);
  EXPECT_EQ(response->getStatusCode(), 200);
  const auto seen = standin_.requests("portal.manifest");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer m-1");
  EXPECT_EQ(seen[0].header("user-agent"), "");
  EXPECT_EQ(seen[0].header("accept"), "");
  EXPECT_TRUE(seen[0].body_gzip);
  EXPECT_EQ(seen[0].header("content-encoding"), "gzip");
  // The whole manifest is expected back, `manifestEndpoint` and `manifestToken` included, though
  // both also steer the request.
  EXPECT_EQ(seen[0].json(), manifest);
}

// An upload announces its files; a whole-folder upload is a synchronisation.
TEST_F(PortalRequests, AnUploadAnnouncesItsFilesAndWhetherItSynchronisesTheFolder) {
  const std::string root = folder().string();
  // The temporary stream closes at the end of the statement, so the 3 bytes are on disk before a
  // call measures them.
  std::ofstream(root + "/a.txt") << "abc";
  std::filesystem::create_directory(root + "/sub");
  // With 5 bytes here, "sub" counts 5 and the whole folder 3 + 5 = 8, which shows that directory
  // sizes include nested files.
  std::ofstream(root + "/sub/b.bin") << "12345";
  // Its local folder is the same `root`, the path an upload must name to count as a
  // synchronisation.
  auto upload = makeSubscription("UPLOAD");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string expected;
  };
  // `isSync` is true just for the folder's path as the subscription holds it; a trailing slash
  // makes it false and the name ".". With no files, `files` is null rather than an empty array.
  // `root` is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  const std::vector<Case> cases = {
      {"the whole folder",
       {root},
       R"({"isSync":true,"files":[{"fileName":")" + root +
           R"(","name":"Auto-Delivery","fileSize":8,"isDirectory":true}]})"},
      {"the folder written with a trailing slash",
       {root + "/"},
       R"({"isSync":false,"files":[{"fileName":")" + root +
           R"(/","name":".","fileSize":8,"isDirectory":true}]})"},
      {"two files",
       {root + "/a.txt", root + "/sub"},
       R"({"isSync":false,"files":[{"fileName":")" + root +
           R"(/a.txt","name":"a.txt","fileSize":3,"isDirectory":false},
          {"fileName":")" +
           root + R"(/sub","name":"sub","fileSize":5,"isDirectory":true}]})"},
      {"no file", {}, R"({"isSync":false,"files":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.reset();
    // A new call for each row, so files set for one row cannot carry over to the next.
    DVUploadTransferConfigRestCall call(upload);
    std::vector<fileops::FilePath> files(c.files.begin(), c.files.end());
    call.setFiles(files);
    call.send();
    const auto seen = standin_.requests("portal.package");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/REST/v4.0/portal/demo/package");
    // The rows spell out just what varies; the fields taken from the subscription are added here.
    // The comparison covers the whole object, so an unexpected extra field fails as well.
    Json::Value expected = parsedJson(c.expected);
    expected["portalId"] = "demo";
    expected["portalFolder"] = "/Outbox";
    expected["memberFolderPath"] = "/members/dana";
    expected["sender"] = "dana@dovrane.example";
    EXPECT_EQ(seen[0].json(), expected) << seen[0].body;
  }
}

}  // namespace
}  // namespace brevanto::test
