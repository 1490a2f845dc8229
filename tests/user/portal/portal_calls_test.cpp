// What each portal call makes of the portal's answers, beyond success and
// failure: the request a transfer configuration becomes, the transfer id
// read from an answer, the status sent for each outcome, and the values a
// hostile page or portal could slip into a request.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format/json_forms.h"
#include "framework/process/app_environment.h"
#include "framework/process/app_events.h"
#include "framework/process/auto_delivery_progress_event.h"
#include "tests/support/registered_config.h"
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

constexpr char kEngine[] = "com.brevanto.interactivetransfer.engine.";

// Gives the full member name: "mode" becomes "com.brevanto.interactivetransfer.engine.mode".
std::string engine(const std::string& name) { return kEngine + name; }

using PortalCalls = PortalFixture;

TEST_F(PortalCalls, ADownloadConfigurationBecomesARequestIntoTheLocalFolder) {
  auto request = DVDownloadTransferConfigRestCall(subscription_).send();
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->hasNoFolderAccess());
  EXPECT_EQ(request->getConfigString(engine("generate_manifest")), "true");
  EXPECT_EQ(request->getConfigString(engine("destination_dir")), folder().string());
  EXPECT_EQ(request->getConfigString(engine("mode")), "RECEIVE");
  // The manifest is named after the subscription's id and lies in the exclusion folder, not in the
  // folder the files go to.
  EXPECT_EQ(request->getRootString("manifest"),
            AppEnvironment::create()->getExclusionFolder().toString() + "/ad-download.json");
  EXPECT_EQ(request->getRootString("packageId"), "pkg-1");
  EXPECT_EQ(request->getFirstFileId(), "file-1");
}

TEST_F(PortalCalls, AConfigurationTheUserMayNotHaveIsFlaggedOrDropped) {
  struct Case {
    const char* answer;
    const char* result;  // "flagged", "none"
    int warnings;
    const char* warning;
  };
  // The flag needs the code "no.folder.access" and a result other than SUCCESS. A missing result
  // still flags but logs no warning, and other failures give no request at all. With SUCCESS the
  // code is ignored, and an array is dropped silently.
  const Case cases[] = {
      {R"({"result":"FAILURE","resultCode":"no.folder.access"})", "flagged", 1,
       "Transfer config rest call error: no.folder.access"},
      {R"({"resultCode":"no.folder.access"})", "flagged", 0, ""},
      {R"({"result":"FAILURE"})", "none", 1, "Transfer config rest call error: "},
      {R"({"result":"FAILURE","resultCode":"quota"})", "none", 1,
       "Transfer config rest call error: quota"},
      {R"({"result":"SUCCESS","resultCode":"no.folder.access","transferConfig":{}})", "request", 0,
       ""},
      {R"([1,2])", "none", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    LogCapture capture;
    standin_.script("portal.share_download", {standin_status(200, c.answer)});
    auto request = DVDownloadTransferConfigRestCall(subscription_).send();
    const std::string result = !request                       ? "none"
                               : request->hasNoFolderAccess() ? "flagged"
                                                              : "request";
    EXPECT_EQ(result, c.result);
    // Counts by the common start of the line first, so that a warning with another code would be
    // noticed too.
    EXPECT_EQ(capture.count(logger::WARN, "Transfer config rest call error: "),
              static_cast<std::size_t>(c.warnings));
    if (c.warnings > 0) {
      EXPECT_EQ(capture.count(logger::WARN, c.warning), 1u);
    }
    // A flagged request only carries the message that access is missing: neither the manifest
    // switch nor the local folder has been set on it.
    if (result == "flagged") {
      EXPECT_EQ(request->getConfigString(engine("generate_manifest")), "");
      EXPECT_EQ(request->getConfigString(engine("destination_dir")), "");
    }
  }
}

TEST_F(PortalCalls, AnUploadReadsOnlyFilesOfTheWatchedFolder) {
  const std::string root = folder().string();
  std::ofstream(root + "/a.txt") << "abc";
  // The file exists, so a refusal comes from where it lies and not from its absence.
  const std::filesystem::path outside = process_.home().path() / "secret.txt";
  std::ofstream(outside) << "s";
  // The link lies inside the folder but leads to its outside: "link/secret.txt" begins with the
  // folder's path and still has to be refused.
  std::filesystem::create_directory_symlink(process_.home().path(), root + "/link");
  auto upload = makeSubscription("UPLOAD");
  struct Case {
    const char* shows;
    std::string files;  // the engine's list the portal answers with
    bool taken;
  };
  // In the text itself the accepted separator is two backslashes and an "n". One backslash with
  // "n", or a real line break, is refused when a foreign path follows it. "new.txt" was never
  // written and is taken, so a file need not exist. The "-x" case starts with the folder's name
  // but is a different folder, so comparing the beginnings alone would let it pass.
  const Case cases[] = {
      {"the files sent", root + "/a.txt", true},
      {"two files of the folder", root + "/a.txt\\\\n" + root + "/new.txt", true},
      {"the folder itself", root, true},
      {"a file elsewhere", outside.string(), false},
      {"one of two elsewhere", root + "/a.txt\\\\n" + outside.string(), false},
      {"a way out with ..", root + "/../secret.txt", false},
      {"a way out through a link", root + "/link/secret.txt", false},
      {"a relative name", "a.txt", false},
      {"a line break the engine splits at", root + "/a.txt\n" + outside.string(), false},
      {"the weak separator", root + "/a.txt\\n" + outside.string(), false},
      {"a folder that only starts alike", root + "-x/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    Json::Value answer;
    answer["result"] = "SUCCESS";
    answer["packageId"] = "pkg-9";
    answer["transferConfig"][engine("files")] = c.files;
    // The direction is the right one, which leaves the file list as the only possible ground for a
    // refusal.
    answer["transferConfig"][engine("mode")] = "SEND";
    standin_.script("portal.package", {standin_status(200, json_forms::compact(answer))});
    LogCapture capture;
    DVUploadTransferConfigRestCall call(upload);
    // The files sent are the same in each case; only the portal's answer differs.
    call.setFiles({fileops::FilePath(root + "/a.txt")});
    auto request = call.send();
    EXPECT_EQ(static_cast<bool>(request), c.taken);
    if (request) {
      EXPECT_EQ(request->getMonitorFolder(), root);
      EXPECT_EQ(request->getConfigString(engine("generate_manifest")), "true");
    } else {
      // Exactly one line, also when just one of two names lies elsewhere: the whole answer is
      // refused, not the single file.
      EXPECT_EQ(capture.count(logger::ERROR, "names a file outside the watched folder"), 1u);
    }
  }
}

TEST_F(PortalCalls, AnAnswerCannotChangeTheDirectionTheSourcesOrTheDestination) {
  const std::string root = folder().string();
  std::ofstream(root + "/a.txt") << "abc";
  auto upload = makeSubscription("UPLOAD");
  struct Case {
    const char* shows;
    bool download;  // the download call, else the upload call
    const char* member;
    std::string value;    // "" leaves the member out
    // Holds the text that follows the member prefix in the log line, with the refused value in
    // quotes where the line shows one.
    const char* refused;  // what the ERROR line names; "" when taken
  };
  // clang-format off
  const Case cases[] = {
      {"a download that would send",             true,  "mode", "SEND", "mode \"SEND\""},
      {"a mode in another spelling",             true,  "mode", "send", "mode \"send\""},
      {"a download that says so",                true,  "mode", "RECEIVE", ""},
      {"a download that says nothing",           true,  "mode", "", ""},
      {"a destination of the portal's",          true,  "destination_dir", "/tmp/elsewhere", "destination_dir \"/tmp/elsewhere\""},
      {"the subscription's own folder",          true,  "destination_dir", "", ""},
      {"another name for the target",            true,  "target_file_name", "../../.profile", "target_file_name"},
      {"a subfolder on the download",            true,  "subfolder", "../x", "subfolder"},
      {"a list of other sources",                true,  "sdk_files", "/etc/passwd", "sdk_files"},
      {"links followed",                         true,  "follow_symlinks", "yes", "follow_symlinks"},
      {"a sandbox",                              true,  "sandbox", "/", "sandbox"},
      {"tuning only",                            true,  "bandwidth_throttle", "1000", ""},
      {"the subscription a download is for",     true,  "app.autodelivery.id", "ad-upload", "app.autodelivery.id \"ad-upload\""},
      {"an upload that would receive",           false, "mode", "RECEIVE", "mode \"RECEIVE\""},
      {"an upload that says nothing",            false, "mode", "", ""},
      {"an upload's other sources",              false, "sdk_files", "/etc/passwd", "sdk_files"},
      {"an upload following links",              false, "follow_symlinks", "yes", "follow_symlinks"},
      {"an upload's remote folder",              false, "destination_dir", "/Outbox", ""},
      {"an upload's remote subfolder",           false, "subfolder", "in", ""},
  };
  // clang-format on
  // The program's own member names carry no engine prefix.
  const auto named = [](const std::string& member) {
    // "app.autodelivery.id" stays as it is, while "mode" gets the engine's prefix.
    return member.rfind("app.", 0) == 0 ? member : engine(member);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    Json::Value answer;
    answer["result"] = "SUCCESS";
    answer["packageId"] = "pkg-7";
    Json::Value& config = answer["transferConfig"];
    // For a download these are names on the portal's side. For an upload they have to lie in the
    // watched folder, or the source check would refuse the answer before the member under test
    // matters.
    config[engine("files")] = c.download ? "/Inbox" : root + "/a.txt";
    // An empty value normally leaves the member out. For this one case it stands for the
    // subscription's own folder, whose path is known only at run time.
    if (c.download && std::string(c.member) == "destination_dir" && c.value.empty()) {
      config[engine("destination_dir")] = root;  // as the call pins it
    } else if (!c.value.empty()) {
      config[named(c.member)] = c.value;
    }
    // Cases about another member get the fitting mode, so that a refusal can only come from that
    // member.
    if (std::string(c.member) != "mode") config[engine("mode")] = c.download ? "RECEIVE" : "SEND";
    standin_.script(c.download ? "portal.share_download" : "portal.package",
                    {standin_status(200, json_forms::compact(answer))});
    LogCapture capture;
    std::shared_ptr<AutoDeliveryTransferRequest> request;
    if (c.download) {
      request = DVDownloadTransferConfigRestCall(subscription_).send();
    } else {
      DVUploadTransferConfigRestCall call(upload);
      call.setFiles({fileops::FilePath(root + "/a.txt")});
      request = call.send();
    }
    if (*c.refused != '\0') {
      EXPECT_FALSE(request);
      // The prefix is put before the expected text as a whole: mode "SEND" is looked for as
      // com.brevanto.interactivetransfer.engine.mode "SEND".
      EXPECT_EQ(capture.count(logger::ERROR, "Transfer config refused: the portal's answer sets " +
                                                 named(c.refused)),
                1u);
      // There is no request to look into after a refusal.
      continue;
    }
    ASSERT_TRUE(request);
    // Pinned, whatever the answer said.
    EXPECT_EQ(request->getMode(), c.download ? "RECEIVE" : "SEND");
    EXPECT_EQ(request->getDirection(),
              c.download ? TransferDirection::download : TransferDirection::upload);
    EXPECT_EQ(request->directionConflict(), "");
    if (c.download) {
      // A download keeps the local folder even when the answer says nothing about a destination.
      EXPECT_EQ(request->getConfigString(engine("destination_dir")), root);
    } else {
      EXPECT_EQ(request->getMonitorFolder(), root);
    }
  }
}

TEST_F(PortalCalls, TheTransferIdIsReadFromASuccessfulAnswerOnly) {
  struct Case {
    const char* answer;
    const char* id;
    const char* warning;  // the WARN line's end, if any
  };
  // The result is compared as spelled, so "success" is a failure with an empty reason. A number is
  // read as its text, while an object gives an empty id without a warning. An array is not
  // searched for its first element, and a comment ahead of the JSON does no harm.
  const Case cases[] = {
      {R"({"result":"SUCCESS","transferId":"T1"})", "T1", nullptr},
      {R"({"result":"SUCCESS"})", "", nullptr},
      {R"({"result":"SUCCESS","transferId":42})", "42", nullptr},
      {R"({"result":"FAILURE","resultCode":"quota"})", "", "failed due to: quota"},
      {R"({"result":"success","transferId":"T1"})", "", "failed due to: "},
      {R"([{"result":"SUCCESS","transferId":"T1"}])", "", nullptr},
      {"{}", "", nullptr},
      {"not JSON", "", nullptr},
      {R"({"result":"SUCCESS","transferId":{"a":1}})", "", nullptr},
      {"// a comment\n"
       R"({"result":"SUCCESS","transferId":"T2"})",
       "T2", nullptr},
  };
  // handleResponse() is called directly, so no request is sent and one call object can serve the
  // whole table.
  DVTransferIdRestCall call(subscription_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    LogCapture capture;
    EXPECT_EQ(call.handleResponse(c.answer), c.id);
    // Counts warnings of any text, so an unexpected one fails the case as well.
    EXPECT_EQ(capture.count(logger::WARN), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(capture.count(logger::WARN, c.warning), 1u);
    }
  }
}

TEST_F(PortalCalls, ARequestWithoutIdsLeavesTheirPlacesEmpty) {
  // The configuration names no package and no file, and the second argument leaves the transfer id
  // empty.
  auto request = deliveryRequest(R"({"transferConfig":{}})", "");
  DVTransferIdRestCall id(subscription_);
  id.setTransferRequest(request);
  id.send();
  auto event = std::make_shared<AppTransferEvent>(TransferId("x"), 2);
  event->setCodeMsg("CANCELLED");
  DVPostTransferRestCall(subscription_, request, "TCP", event).send();

  const auto asked = standin_.requests("portal.transfer_id");
  ASSERT_EQ(asked.size(), 1u);
  // The empty package id leaves two slashes in a row, and the empty download id is still sent as a
  // parameter. An id that is missing thus differs from one that is refused, where nothing is sent.
  EXPECT_EQ(asked[0].target,
            "/REST/v4.0/portal/demo/package//transfer?downloadId=&skipQueueCheck=false");
  EXPECT_EQ(asked[0].json()["body"]["downloadId"], "");
  const auto ended = standin_.requests("portal.transfer_status");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0].target, "/REST/v4.0/portal/demo/package//transfer/");
  // No file was named, so none is reported completed (not one named "").
  EXPECT_EQ(ended[0].json()["completedFileIds"], Json::Value(Json::arrayValue));
  EXPECT_EQ(ended[0].json()["status"], "CANCELLED");
}

TEST_F(PortalCalls, AnEndedTransferReportsItsOutcomeAsTheStatus) {
  // Three outcomes are known, in capitals only. Any other text, such as "success" in small
  // letters, gives an empty status and not a guess.
  const std::pair<const char*, const char*> outcomes[] = {{"SUCCESS", "COMPLETED"},
                                                          {"FAILURE", "ERROR"},
                                                          {"CANCELLED", "CANCELLED"},
                                                          {"success", ""},
                                                          {"", ""}};
  auto request =
      deliveryRequest(R"({"packageId":"P1","files":[{"fileId":"F1"}],"transferConfig":{}})", "T1");
  for (const auto& [outcome, status] : outcomes) {
    auto event = std::make_shared<AppTransferEvent>(TransferId("x"), 2);
    event->setCodeMsg(outcome);
    // Only the body is built; nothing goes to the portal.
    EXPECT_EQ(DVPostTransferRestCall(subscription_, request, "TCP", event).buildBody()["status"],
              status)
        << outcome;
  }
}

TEST_F(PortalCalls, ProgressNamesTheFileAndCountsTheTimeLeftInMilliseconds) {
  auto request =
      deliveryRequest(R"({"packageId":"P1","files":[{"fileId":"F1"}],"transferConfig":{}})", "T1");
  struct Case {
    const char* path;
    std::uint64_t seconds;
    const char* name;
    const char* eta;
  };
  // The name is what follows the last slash, so a path that ends in one gives an empty name. The
  // time left is given in seconds and sent as text in milliseconds: 12 becomes "12000".
  const Case cases[] = {{"/Users/a/Movies/clip.mov", 0, "clip.mov", "0"},
                        {"clip.mov", 12, "clip.mov", "12000"},
                        {"/Users/a/Movies/", 1, "", "1000"}};
  for (const Case& c : cases) {
    auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(
        AppTransferProgressEvent(TransferId("x")));
    progress->setFilePath(c.path);
    progress->setTimeRemaining(c.seconds);
    DVTransferProgressRestCall call(subscription_, request, "TCP", progress);
    const Json::Value body = call.buildBody();
    EXPECT_EQ(body["fileName"], c.name) << c.path;
    EXPECT_EQ(body["transferEta"], c.eta) << c.path;
    EXPECT_EQ(body["portalId"], "portal-1001");
    // The address is made of the ids in the configuration and the transfer id, not of the progress
    // event.
    EXPECT_EQ(call.getUrl(),
              standin_.url("demo", "/REST/v4.0/portal/demo/package/P1/transfer/T1/file/F1"));
  }
}

TEST_F(PortalCalls, OnlyA200IsSuccess) {
  // 204 belongs to the successful statuses of HTTP, yet it takes the path of a failed call here.
  standin_.script("portal.transfer_status", {standin_status(204)});
  LogCapture capture;
  auto request = deliveryRequest(R"({"packageId":"P1","transferConfig":{}})", "T1");
  DVTransferStartRestCall(subscription_, request, "TCP").send();
  EXPECT_EQ(capture.count(logger::TRACE, "Rest call failed with code: 204"), 1u);
  // The line for a good answer must be absent, or both paths would have run.
  EXPECT_EQ(capture.count(logger::TRACE, "Status rest call response: "), 0u);
}

TEST_F(PortalCalls, AnInvalidSubscriptionIsAnnouncedWithItsIdButNotItsToken) {
  standin_.script("portal.share_download", {standin_status(401)});
  LogCapture capture;
  EXPECT_FALSE(DVDownloadTransferConfigRestCall(subscription_).send());
  // Raised during send(), so the count can be read as soon as the call returns.
  EXPECT_EQ(invalidCommands(), 1);
  EXPECT_EQ(capture.count(logger::ERROR, "Auto-Delivery subscription is invalid"), 1u);
  // The command names the subscription by its id and portal, which is enough to find it; the last
  // check makes sure the token does not travel along.
  EXPECT_EQ(lastInvalid_.getParam("autoDeliveryId"), "ad-download");
  EXPECT_EQ(lastInvalid_.getParam("portalUrl"), "demo");
  EXPECT_EQ(lastInvalid_.getParams().count("token"), 0u);
}

TEST_F(PortalCalls, AManifestThatIsNotJsonIsPostedWithoutABody) {
  LogCapture capture;
  auto request = deliveryRequest(R"({"packageId":"P1","transferConfig":{}})", "T1");
  // The text is not JSON. send() reports that in the log and goes on, so the post still has to be
  // found below.
  DVManifestRestCall(subscription_, request).send("not a manifest");
  EXPECT_EQ(capture.count(logger::ERROR, "Failed to parse manifest: not a manifest"), 1u);
  const auto posted = standin_.requests("portal.transfer_manifest");
  ASSERT_FALSE(posted.empty());
  // The unreadable text must not be passed on as it stands: the body is empty.
  EXPECT_EQ(posted[0].body, "");
}

TEST_F(PortalCalls, MetadataTakesTheVersion5PathWhateverTheConfiguredVersion) {
  // The configured version differs from both paths the tests know, which shows for each address
  // whether it was used.
  ASSERT_TRUE(registerJsonConfig(
      process_.home().dir(), R"({"rest-server":"dovrane.example","rest-version":"/REST/v9.9/"})"));
  Json::Value message;
  message["portalurl"] = "demo";
  message["endpoint"] = "b/c";
  message["token"] = kSessionToken;
  // The slash inside the endpoint stays a separator, giving two path segments after the version.
  EXPECT_EQ(DVMetadataRestCall().buildRequest(Json::Value(), message).url,
            "https://demo.dovrane.example/REST/v5.0/b/c");
  // The same configuration does change this address. It also goes to the common "portals" host and
  // not to that of a single portal.
  EXPECT_EQ(DVRestRequestBuilder().buildValidateTokenRequest(subscription_).url,
            "https://portals.dovrane.example/REST/v9.9/session/refresh");
  ASSERT_TRUE(registerJsonConfig(process_.home().dir(),
                                 R"({"rest-server":"dovrane.example","rest-version":"v4"})"));
  // The version is joined to the host and the path just as configured. No slash is added, so the
  // slashes have to be part of the configured value.
  EXPECT_EQ(DVRestRequestBuilder().buildValidateTokenRequest(subscription_).url,
            "https://portals.dovrane.examplev4session/refresh");
}

TEST_F(PortalCalls, TheHeaderSetAndTheHeadObjectHaveTheirMembersOnly) {
  DVRestRequestBuilder builder;
  // An empty token still gives a full header set; the Authorization value then ends after the
  // equals sign.
  const Json::Value head = builder.buildHeadObject("");
  EXPECT_EQ(head.getMemberNames(), std::vector<std::string>{"head"});
  // Compares the complete list of names, so an added header fails the test just as a missing one
  // does.
  EXPECT_EQ(head["head"].getMemberNames(),
            (std::vector<std::string>{"Accept", "Authorization", "User-Agent"}));
  EXPECT_EQ(head["head"]["Authorization"], "DovraneSvc authToken=");
  // The id set last is the one that ends up in the address, without a new builder.
  subscription_->setAutoDeliveryId("X-9");
  EXPECT_EQ(builder.buildReadConfigurationRequest(subscription_).url,
            "https://portals.dovrane.example/REST/v4.0/app/config/X-9");
}

// Values from a page or the portal that would change where a request goes
// or how it is framed: the request is refused and nothing is sent.
TEST_F(PortalCalls, HostileValuesAreRefusedBeforeAnythingIsSent) {
  // `run` puts the outcome into words, since the calls refuse in different ways: a null request, a
  // status of -1, an exception or an empty id.
  struct Case {
    const char* shows;
    std::function<std::string(PortalCalls&)> run;
    std::string result;
  };
  // A refused label shows as a null request, without an exception.
  auto withLabel = [](PortalCalls& t, const std::string& label) {
    auto subscription = t.makeSubscription("DOWNLOAD");
    subscription->getPortalSubscription()->setPortalUrl(label);
    return DVDownloadTransferConfigRestCall(subscription).send() ? "request" : "none";
  };
  // Unlike the other calls, this one refuses with std::invalid_argument. Its text is the result,
  // so the case also shows which check refused.
  auto metadata = [](const std::string& label, const std::string& endpoint,
                     const std::string& token) {
    Json::Value message;
    message["portalurl"] = label;
    message["endpoint"] = endpoint;
    message["token"] = token;
    try {
      DVMetadataRestCall().send(Json::Value(Json::objectValue), message);
      return std::string("sent");
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  // Keeps the status and the body up to its first colon. What follows the colon differs from case
  // to case and is left out, as in "-1 Refused manifest endpoint".
  auto manifest = [](PortalCalls& t, const std::string& endpoint, const std::string& token) {
    Json::Value document;
    document["manifestEndpoint"] = endpoint;
    document["manifestToken"] = token;
    const auto response = ManifestRestCall().send(document);
    const std::string body = response->getBody();
    return std::to_string(response->getStatusCode()) + " " + body.substr(0, body.find(':'));
  };
  // A good endpoint, so that the case with the bad token can fail on nothing else.
  const std::string portal = "https://demo.dovrane.example/REST/v4.0/portal/demo/manifest";
  const std::vector<Case> cases = {
      {"a label with \"/\"", [&](PortalCalls& t) { return withLabel(t, "demo/x"); }, "none"},
      {"a label with \"#\"", [&](PortalCalls& t) { return withLabel(t, "demo#"); }, "none"},
      {"a label \"..\"", [&](PortalCalls& t) { return withLabel(t, ".."); }, "none"},
      {"a label with a dot", [&](PortalCalls& t) { return withLabel(t, "evil.example"); }, "none"},
      {"a label in capitals", [&](PortalCalls& t) { return withLabel(t, "Demo"); }, "none"},
      {"a label of 64 characters",
       [&](PortalCalls& t) { return withLabel(t, std::string(64, 'a')); }, "none"},
      {"CR and LF in a token",
       [](PortalCalls& t) {
         // A line break would end the header and begin another; the added name is looked for in
         // the log lines below.
         t.subscription_->setToken("t\r\nX-Injected: 1");
         return std::to_string(DVRestClient().validateToken(t.subscription_)->getStatusCode());
       },
       "-1"},
      {"NUL in a token",
       [](PortalCalls& t) {
         // The length is given because a string built from the literal alone would end at the NUL.
         t.subscription_->setToken(std::string("t\0x", 3));
         return DVDownloadTransferConfigRestCall(t.subscription_).send() ? "request" : "none";
       },
       "none"},
      {"an id with \"/\"",
       [](PortalCalls& t) {
         t.subscription_->setAutoDeliveryId("../../admin");
         return std::to_string(DVRestClient().readConfiguration(t.subscription_)->getStatusCode());
       },
       "-1"},
      {"a package id \"..\"",
       [](PortalCalls& t) {
         // Two dots would take the path one level up and so change which resource is addressed.
         auto request = deliveryRequest(R"({"packageId":"..","transferConfig":{}})", "T1");
         // This call returns nothing, so the case rests on the loop's checks that no request
         // arrived and an error was logged.
         DVTransferStartRestCall(t.subscription_, request, "TCP").send();
         return std::string("-");
       },
       "-"},
      {"a download id adding a parameter",
       [](PortalCalls& t) {
         DVTransferIdRestCall call(t.subscription_);
         // Unescaped, the "&" would end the id and add a second skipQueueCheck to the query.
         call.setTransferRequest(deliveryRequest(
             R"({"packageId":"P1","downloadId":"D1&skipQueueCheck=true","transferConfig":{}})",
             ""));
         return "id=" + call.send();
       },
       "id="},
      {"a metadata label with \"/\"", [&](PortalCalls&) { return metadata("demo/x", "e", "t"); },
       "the portal label is not a host label ([a-z0-9-]{1,63})"},
      {"a metadata endpoint climbing up",
       [&](PortalCalls&) { return metadata("demo", "../../v4.0/admin", "t"); },
       "a path segment \"..\""},
      {"a metadata endpoint with a query",
       [&](PortalCalls&) { return metadata("demo", "files?x=1", "t"); },
       "a path segment holds \"/\", \"\\\", \"?\" or a control character"},
      {"a metadata token with LF",
       [&](PortalCalls&) { return metadata("demo", "files", "t\nX: 1"); },
       "the session token holds a line break or NUL"},
      {"an http manifest endpoint",
       [&](PortalCalls& t) {
         // The host and path are those of the good endpoint; only the scheme differs.
         return manifest(t, "http://demo.dovrane.example/REST/v4.0/portal/demo/manifest", "m");
       },
       "-1 Refused manifest endpoint"},
      {"a foreign manifest host",
       [&](PortalCalls& t) { return manifest(t, "https://collector.example/m", "m"); },
       "-1 Refused manifest endpoint"},
      {"a host that only ends alike",
       [&](PortalCalls& t) { return manifest(t, "https://evildovrane.example/m", "m"); },
       "-1 Refused manifest endpoint"},
      {"a user part before the host",
       [&](PortalCalls& t) {
         // In a URL the host follows the "@", so this one leads to collector.example although it
         // starts with the portal's name.
         return manifest(t, "https://demo.dovrane.example@collector.example/m", "m");
       },
       "-1 Refused manifest endpoint"},
      {"a manifest token with CR", [&](PortalCalls& t) { return manifest(t, portal, "m\rX: 1"); },
       "-1 Refused manifest token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    // Some cases put a bad token or id into the shared subscription, which must not reach the next
    // case.
    subscription_ = makeSubscription("DOWNLOAD");
    LogCapture capture;
    EXPECT_EQ(c.run(*this), c.result);
    // The message after the check is evaluated only when it fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(standin_.requests().empty()) << standin_.requests().front().target;
    // A refusal has to be logged. The number of lines is left open because the calls differ in it.
    EXPECT_GE(capture.count(logger::ERROR), 1u);
    for (const std::string& line : capture.lines()) {
      EXPECT_EQ(line.find("X-Injected"), std::string::npos) << line;
    }
  }
}

TEST_F(PortalCalls, AnUnreachablePortalGivesAnAnswerWithoutStatus) {
  process_.http().setTimeout(1);
  // Stopped before the call, so there is nobody to connect to; the short time-out bounds the wait
  // in any case.
  standin_.stop();
  const auto response = DVRestClient().validateToken(subscription_);
  EXPECT_EQ(response->getStatusCode(), -1);
  // The caller gets a text about the failure in place of the portal's body, never a null response.
  EXPECT_FALSE(response->getBody().empty());
}

TEST_F(PortalCalls, TwoThreadsValidatingAtOnceEachGetTheirOwnAnswer) {
  const std::string users[] = {"ana", "ben"};
  for (const std::string& user : users) {
    Json::Value fields;
    fields["transferDirection"] = "UPLOAD";
    fields["token"] = "tok-" + user;
    fields["emailAddress"] = user + "@dovrane.example";
    standin_.set_subscription(user, fields);
  }
  // One list for each thread. Neither thread touches the other's, so no lock is needed, and they
  // are read only after the joins.
  std::vector<std::string> seen[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is copied because the loop goes on changing it while the thread runs. The rest is taken
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto subscription = makeSubscription("UPLOAD");
      subscription->setToken("tok-" + users[i]);
      DVRestClient client;
      for (int round = 0; round < 5; ++round) {
        Json::Value answer;
        json_forms::read(client.validateToken(subscription)->getBody(), answer);
        seen[i].push_back(answer["emailAddress"].asString());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) {
    // Five rounds give five times the same address; a single mixed-up answer would show in the
    // list.
    EXPECT_EQ(seen[i], std::vector<std::string>(5, users[i] + "@dovrane.example"));
  }
}

// Tokens, passwords and encryption settings pass through requests and
// answers that the calls log at DEBUG and TRACE; no line shows them.
TEST_F(PortalCalls, NoLogLineShowsASecret) {
  const std::string password = "pw-SECRET-1";
  const std::string passphrase = "pp-SECRET-2";
  Json::Value answer;
  answer["result"] = "SUCCESS";
  answer["packageId"] = "P1";
  answer["files"][0]["fileId"] = "F1";
  // The secrets sit in members that a good answer may carry, so the answer is accepted and travels
  // on into the later calls.
  answer["transferConfig"][engine("password")] = password;
  // The setting is JSON inside a string, so its passphrase appears in the log with different
  // escapes than a plain member would.
  answer["transferConfig"][engine("file_crypt_config")] =
      R"({"passphrase":")" + passphrase + R"("})";
  standin_.script("portal.share_download", {standin_status(200, json_forms::compact(answer))});
  // Opened before the first call, so that the lines about the answer being read are captured too.
  LogCapture capture;
  auto request = DVDownloadTransferConfigRestCall(subscription_).send();
  ASSERT_TRUE(request);
  // Gives the request its transfer id, which the manifest's path is made of.
  request->setDvId("T1");
  DVTransferIdRestCall id(subscription_);
  id.setTransferRequest(request);
  id.send();
  // The answer with its secrets is posted as if it were a manifest, so the text passes through
  // this call's log lines as well.
  DVManifestRestCall(subscription_, request).send(json_forms::compact(answer));
  Json::Value manifest = answer;
  manifest["manifestEndpoint"] = standin_.url("demo", "/REST/v4.0/portal/demo/manifest");
  manifest["manifestToken"] = "mt-SECRET-3";
  ManifestRestCall().send(manifest);
  Json::Value message;
  message["portalurl"] = "demo";
  message["endpoint"] = "files";
  message["token"] = kSessionToken;
  // The same answer serves as the metadata document, while the session token goes in through the
  // message.
  DVMetadataRestCall().send(answer, message);

  std::size_t lines = 0;
  for (const std::string& line : capture.lines()) {
    if (line.find("[HttpClient-") != std::string::npos)
      continue;  // names URLs, never headers or bodies it sent
    ++lines;
    for (const std::string& secret :
         {std::string(kSessionToken), password, passphrase, std::string("mt-SECRET-3")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Without this the test would pass when nothing was logged at all.
  EXPECT_GE(lines, 8u);
}

// The manifest queue's stop cancels a post to a silent endpoint: the send
// ends at once without an answer; a send that begins afterwards is answered.
TEST_F(PortalCalls, ACancelledManifestPostEndsAtOnceAndTheNextOneRuns) {
  Json::Value manifest;
  manifest["status"] = "COMPLETED";
  manifest["manifestEndpoint"] = standin_.url("demo", "/REST/v4.0/portal/demo/manifest");
  manifest["manifestToken"] = "mt-1";
  // Far longer than the test may take, so the send can only end early by being cancelled.
  standin_.script("portal.manifest", {standin_delay(600)});
  ManifestRestCall call;
  std::shared_ptr<RestResponse> silent;
  std::thread sender([&] { silent = call.send(manifest); });
  // Waits until the request has arrived. A cancel that came before the send began would not end
  // it, and the join below would wait for the long delay.
  ASSERT_EQ(standin_.wait_for_requests(1, "portal.manifest").size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  call.cancel();
  // After the join the response written by the thread can be read without a lock.
  sender.join();
  // The limit is generous for a slow machine and still far below the scripted delay.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  // A cancelled send looks like one without an answer: a response with status -1, not a null
  // pointer.
  EXPECT_EQ(silent->getStatusCode(), -1);

  standin_.script("portal.manifest", {standin_status(200, R"({"result":"SUCCESS"})")});
  // The same object is used again, so a cancel must not leave a mark that would end later sends.
  EXPECT_EQ(call.send(manifest)->getStatusCode(), 200);
}

TEST(SignalDisposition, AClosedPeerIsAnErrorOfTheWriterAndAHangUpIsIgnored) {
  // Changes the whole process, not only this test, and has to come before the write: by default
  // SIGPIPE would end the program there.
  ignorePipeAndHangupSignals();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // With its peer closed, the first end has nobody left to read what it writes.
  close(pair[1]);
  // Cleared so that the value checked after the write can only come from it.
  errno = 0;
  EXPECT_EQ(write(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(pair[0]);
  // The default action of SIGHUP ends the process, so getting past this line already shows that it
  // is ignored.
  EXPECT_EQ(raise(SIGHUP), 0);
  struct sigaction action {};
  // With a null new action the call only reads the present one and changes nothing.
  sigaction(SIGHUP, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace brevanto::test
