// Every portal call against every kind of answer the portal may give: what
// the call returns and whether it tells the program that the subscription is
// no longer valid. The stand-in answers; each call's request really goes
// over HTTPS to the portal's host name.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/process/app_events.h"
#include "framework/process/auto_delivery_progress_event.h"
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

// Runs a table of answers against a table of portal calls and compares one short text for each
// pair. everyCall() holds the calls, each() spreads a few expected texts over their names, and
// check() scripts an answer on the call's route, makes the call and compares. The text starts with
// what the call returned; outcome() adds the failure codes found in the log and the number of
// commands raised about an invalid subscription. Log and counter are shared by the calls of a
// test, so check() clears them before each one.
struct Answer {
  const char* name;
  StandinAnswer answer;
  // By call name; the calls of the account host, the manifest's own
  // endpoint and the metadata answer with the status they got.
  std::map<std::string, std::string> expected;
};

class PortalAnswers : public PortalFixture {
 public:
  // Below the delay of 3 that one suite scripts, so that answer comes too late; it also keeps that
  // suite's wait short.
  PortalAnswers() { process_.http().setTimeout(1); }

  // What a call returned, and what the base logged and raised.
  std::string outcome(const std::string& result) {
    std::string text = result;
    // The code is the last word of the line: one that ends in "code: 404" adds " trace 404".
    // Repeated lines would add repeated texts and fail the comparison.
    for (const std::string& line : capture_.lines("Rest call failed with code: ")) {
      text += " trace " + line.substr(line.rfind(' ') + 1);
    }
    // Added only when a command was raised, so "none" alone also states that there was none.
    if (const int commands = invalidCommands()) text += " +" + std::to_string(commands) + "x30";
    return text;
  }

  static std::string status(const std::shared_ptr<RestResponse>& response) {
    return std::to_string(response->getStatusCode());
  }
  // The null check comes first, since a refused or unreadable configuration is a null request.
  static std::string configuration(const std::shared_ptr<AutoDeliveryTransferRequest>& request) {
    if (!request) return "none";
    return request->hasNoFolderAccess() ? "no access" : "request";
  }

  // Defined further down, where the list of calls it walks through is known.
  void check(const std::vector<Answer>& answers);

  LogCapture capture_;
};

// One body serves all the calls: the transfer id call finds its id in it, and the configuration
// calls their package, files and configuration.
const char kSuccess[] =
    R"({"result":"SUCCESS","transferId":"T9","packageId":"P1","files":[{"fileId":"F1"}],"transferConfig":{}})";

struct Call {
  const char* name;
  const char* route;
  std::function<std::string(PortalAnswers&)> run;
};

// Twelve names share four texts: five calls report the status itself, two return a configuration,
// one returns an id, and four return nothing. A new call needs its name here as well as in
// everyCall().
std::map<std::string, std::string> each(const std::string& account,
                                        const std::string& configuration, const std::string& id,
                                        const std::string& quiet) {
  return std::map<std::string, std::string>{{"validate", account},     {"configuration", account},
                                            {"invalidate", account},   {"download", configuration},
                                            {"upload", configuration}, {"transfer id", id},
                                            {"manifest post", quiet},  {"started", quiet},
                                            {"progress", quiet},       {"ended", quiet},
                                            {"manifest", account},     {"metadata", account}};
}

std::vector<Call> everyCall() {
  return {
      {"validate", "portal.session_refresh",
       [](PortalAnswers& t) {
         return PortalAnswers::status(DVRestClient().validateToken(t.subscription_));
       }},
      {"configuration", "portal.app_config",
       [](PortalAnswers& t) {
         return PortalAnswers::status(DVRestClient().readConfiguration(t.subscription_));
       }},
      {"invalidate", "portal.auth_session",
       [](PortalAnswers& t) {
         return PortalAnswers::status(DVRestClient().invalidateToken(t.subscription_));
       }},
      {"download", "portal.share_download",
       [](PortalAnswers& t) {
         return PortalAnswers::configuration(
             DVDownloadTransferConfigRestCall(t.subscription_).send());
       }},
      {"upload", "portal.package",
       [](PortalAnswers& t) {
         // Needs a subscription of the other direction, so it makes its own instead of using the
         // fixture's.
         DVUploadTransferConfigRestCall call(t.makeSubscription("UPLOAD"));
         call.setFiles({fileops::FilePath(t.folder().string())});
         return PortalAnswers::configuration(call.send());
       }},
      {"transfer id", "portal.transfer_id",
       [](PortalAnswers& t) {
         DVTransferIdRestCall call(t.subscription_);
         call.setTransferRequest(deliveryRequest());
         // The prefix keeps an empty id visible in the compared text.
         return "id=" + call.send();
       }},
      {"manifest post", "portal.transfer_manifest",
       [](PortalAnswers& t) {
         DVManifestRestCall(t.subscription_, deliveryRequest()).send(R"({"files":[]})");
         // Nothing is returned, so the dash stands for the result and only log lines and commands
         // can tell the answers apart.
         return std::string("-");
       }},
      {"started", "portal.transfer_status",
       [](PortalAnswers& t) {
         DVTransferStartRestCall(t.subscription_, deliveryRequest(), "TCP").send();
         return std::string("-");
       }},
      {"progress", "portal.file_progress",
       [](PortalAnswers& t) {
         auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(
             AppTransferProgressEvent(TransferId("x")));
         // The progress event is shared with the call, and so is built before it.
         DVTransferProgressRestCall(t.subscription_, deliveryRequest(), "TCP", progress).send();
         return std::string("-");
       }},
      {"ended", "portal.transfer_status",
       [](PortalAnswers& t) {
         auto event = std::make_shared<AppTransferEvent>(TransferId("x"), 2);
         event->setCodeMsg("SUCCESS");
         DVPostTransferRestCall(t.subscription_, deliveryRequest(), "TCP", event).send();
         return std::string("-");
       }},
      {"manifest", "portal.manifest",
       [](PortalAnswers& t) {
         Json::Value manifest;
         manifest["manifestEndpoint"] = t.standin_.url("demo", "/REST/v4.0/portal/demo/manifest");
         manifest["manifestToken"] = "m-1";
         return PortalAnswers::status(ManifestRestCall().send(manifest));
       }},
      {"metadata", "portal.metadata",
       [](PortalAnswers& t) {
         Json::Value message;
         message["portalurl"] = "demo";
         message["endpoint"] = "files/metadata";
         message["token"] = kSessionToken;
         return PortalAnswers::status(
             DVMetadataRestCall().send(Json::Value(Json::objectValue), message));
       }},
  };
}

void PortalAnswers::check(const std::vector<Answer>& answers) {
  const std::vector<Call> calls = everyCall();
  for (const Answer& answer : answers) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " answered " + answer.name);
      // The reset has to come before the script, which belongs to this one call.
      standin_.reset();
      standin_.script(call.route, {}, answer.answer);
      capture_.clear();
      invalid_ = 0;
      // The call runs before outcome() reads the log and the counter, because it is evaluated as
      // the argument. A name missing from `expected` makes at() throw, so a forgotten call fails
      // the test.
      EXPECT_EQ(outcome(call.run(*this)), answer.expected.at(call.name));
      // A call that gave up before sending could return the same text as a failed one; this shows
      // that the route was reached.
      EXPECT_FALSE(standin_.requests(call.route).empty());
    }
  }
}

TEST_F(PortalAnswers, EachCallGivesItsResultForEachAnswer) {
  // Eight answers for twelve calls. Status 401 and 403 raise one command and leave no trace line,
  // while 404 and 500 do the reverse. The calls that report the status do neither, whatever the
  // answer.
  check({
      {"200 SUCCESS", standin_status(200, kSuccess), each("200", "request", "id=T9", "-")},
      {"200 no.folder.access",
       standin_status(200, R"({"result":"FAILURE","resultCode":"no.folder.access"})"),
       each("200", "no access", "id=", "-")},
      {"200 {}", standin_status(200, "{}"), each("200", "none", "id=", "-")},
      {"200 not JSON", standin_status(200, "<html>busy</html>"), each("200", "none", "id=", "-")},
      {"401", standin_status(401, R"({"result":"FAILURE","resultCode":"invalid.token"})"),
       each("401", "none +1x30", "id= +1x30", "- +1x30")},
      // Retried by the client's policy, yet one command per call.
      {"403", standin_status(403, "{}"), each("403", "none +1x30", "id= +1x30", "- +1x30")},
      {"404", standin_status(404, "{}"),
       each("404", "none trace 404", "id= trace 404", "- trace 404")},
      {"500", standin_status(500, "{}"),
       each("500", "none trace 500", "id= trace 500", "- trace 500")},
  });
}

// Suites of their own, so that their waits run beside the other answers'.
using PortalPastTheTimeOut = PortalAnswers;
using PortalWithoutAnswer = PortalAnswers;

TEST_F(PortalPastTheTimeOut, EachCallFailsAsWithoutAnswer) {
  // The status is -1 because no answer arrived in time, and no command is raised: silence says
  // nothing about the subscription.
  check({{"a delay past the time-out", standin_delay(3),
          each("-1", "none trace -1", "id= trace -1", "- trace -1")}});
}

TEST_F(PortalWithoutAnswer, EachCallFailsAsWithoutAnswer) {
  // The expected texts are those of the time-out, so callers cannot tell the two failures apart by
  // them.
  check({{"a closed connection", standin_close(),
          each("-1", "none trace -1", "id= trace -1", "- trace -1")}});
}

}  // namespace
}  // namespace brevanto::test
