// An auto-delivery transfer's events as its handler meets them: the portal
// hears of its start, its progress once a file and the protocol are known,
// its end and its manifest, in event order on the subscription's worker; a
// download's delivered files are recorded; the generator learns the end;
// and a manifest the portal refused is kept for the manifest queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/process/app_environment.h"
#include "tests/user/autodelivery/delivery_fixture.h"
#include "user/autodelivery/auto_delivery_transfer_event_handler.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using Type = UserCommandType;

class EventHandlerTest : public DeliveryFixture {
 protected:
  // `endpoint`: where the transfer's configuration says manifests go.
  std::shared_ptr<AutoDeliveryTransferEventHandler> handler(const std::string& direction,
                                                            const std::string& endpoint = "") {
    auto subscription = std::make_shared<DVUserSubscription>();
    subscription->setToken("tok-ad-download");
    subscription->setEmailAddress("dana@dovrane.example");
    subscription->setAutoDeliveryId("ad-download");
    auto portal = subscription->getPortalSubscription();
    portal->setPortalId("portal-1001");
    portal->setPortalUrl("demo");
    portal->setFolder(local("download").string());
    portal->setTransferDirection(direction);
    // An empty endpoint gives an empty transferConfig object, so the handler finds neither
    // endpoint nor token there. Otherwise both keys are set. The text is spliced in as raw JSON,
    // so an endpoint must hold nothing that needs escaping.
    const std::string config =
        endpoint.empty()
            ? "{}"
            : R"({"com.brevanto.interactivetransfer.engine.process_manifest_endpoint":")" +
                  endpoint +
                  R"(","com.brevanto.interactivetransfer.engine.process_manifest_token":"m-1"})";
    auto request = std::make_shared<AutoDeliveryTransferRequest>(
        R"({"packageId":"P1","downloadId":"D1","files":[{"fileId":"F1"}],"transferConfig":)" +
        config + "}");
    request->setDvId("T1");
    return std::make_shared<AutoDeliveryTransferEventHandler>(
        request, subscription, "generator-1", worker_,
        std::make_shared<std::atomic<std::uint64_t>>(0));
  }
  static std::shared_ptr<AppTransferEvent> event(std::uint32_t code, const std::string& text) {
    auto event = std::make_shared<AppTransferEvent>(TransferId("client-7"), kCategoryEvent);
    event->setCode(code);
    event->setCodeMsg(text);
    return event;
  }
  // Carries only byte counts, 40 of 100. The file and protocol reach the handler through earlier
  // events, so it has to remember them between calls.
  static std::shared_ptr<AppTransferProgressEvent> progress() {
    auto event = std::make_shared<AppTransferProgressEvent>(TransferId("client-7"));
    event->setBytesTotal(100);
    event->setBytesTransferred(40);
    return event;
  }
  // A manifest as BrevantoClient leaves it in the temp manifest folder.
  std::string manifest(const std::string& status) {
    const fs::path folder = AppEnvironment::create()->getTempManifestFolder().toString();
    fs::create_directories(folder);
    // The counter gives each manifest of a test its own name, m-1.json and then m-2.json, so one
    // left on disk by an earlier case is not overwritten.
    const fs::path path = folder / ("m-" + std::to_string(++manifests_) + ".json");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned.
    std::ofstream(path)
        << R"({"transferId":"client-7","status":")" << status
        << R"(","totalBytesTransferred":"3","files":[{"name":"a.txt","status":"SUCCESS","size":"3","bytesTransferred":"3","type":"file","modifyTime":"1"}])"
        << "}";
    return path.string();
  }
  std::shared_ptr<AppTransferEvent> metadata(const std::string& path) {
    auto event = std::make_shared<AppTransferEvent>(TransferId("client-7"), kCategoryMetadata);
    event->setManifestPath(path);
    return event;
  }
  // The portal calls so far, once the worker has made them.
  std::vector<std::string> reports() {
    Latch done;
    // Acts as a fence: the worker runs its tasks in order, so once this one opens the latch, the
    // portal calls queued before it have been made.
    worker_->post([&] { done.open(); });
    EXPECT_TRUE(done.wait());
    std::vector<std::string> seen;
    for (const auto& request : standin_.requests()) {
      if (request.route == "portal.transfer_manifest") seen.push_back("manifest");
      Json::Value body = request.json();
      // Some requests wrap their fields in an inner "body" object; unwrapping it lets the status
      // be read the same way from both shapes.
      if (body.isMember("body")) body = body["body"];
      if (request.route == "portal.transfer_status" || request.route == "portal.file_progress")
        seen.push_back(body["status"].asString());
    }
    return seen;
  }
  fs::path exclusionList() const {
    return fs::path(AppEnvironment::create()->getExclusionFolder().toString()) / "ad-download.json";
  }

  std::shared_ptr<SubscriptionWorker> worker_ = std::make_shared<SubscriptionWorker>();
  // Subscribes to the base fixture's bus_, which is built before this member. Only the listed
  // types are recorded, and drained() returns them all since construction without clearing.
  CommandRecorder events_{*bus_,
                          {Type::AUTO_DELIVERY_PROGRESS_EVENT, Type::TRANSFER_COMPLETED,
                           Type::AUTO_DELIVERY_POST_TRANSFER_EVENT, Type::NEW_MANIFEST}};
  int manifests_ = 0;
};

TEST_F(EventHandlerTest, ADownloadIsReportedInOrderRecordedAndEnded) {
  const auto download = handler("DOWNLOAD");
  download->handleEvent(progress());
  download->handleEvent(event(0, "tcp"));
  download->handleEvent(progress());
  EXPECT_TRUE(events_.drained().empty()) << "no progress before a file is known";
  download->handleEvent(event(2, "feed/a.txt"));
  download->handleEvent(progress());
  download->handleEvent(event(6, "SUCCESS"));
  const std::string path = manifest("COMPLETED");
  download->handleEvent(metadata(path));

  // Three progress events went in but one "IN PROGRESS" comes out, since the first two came before
  // a file was named. This call also has to precede drained() below, so that commands published
  // from the worker are already on the bus.
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"STARTING", "IN PROGRESS", "COMPLETED", "manifest"}));
  const auto seen = events_.drained();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].getType(), Type::AUTO_DELIVERY_PROGRESS_EVENT);
  EXPECT_EQ(seen[0].getParam("autoDeliveryId"), "ad-download");
  EXPECT_EQ(seen[0].getParam("filePath"), "feed/a.txt");
  EXPECT_EQ(seen[1].getType(), Type::AUTO_DELIVERY_POST_TRANSFER_EVENT);
  EXPECT_EQ(seen[2].getType(), Type::TRANSFER_COMPLETED);
  EXPECT_EQ(seen[2].getParam("transferid"), "client-7");
  EXPECT_EQ(seen[2].getParam("requesterid"), "generator-1");
  EXPECT_FALSE(fs::exists(path)) << "posted, then removed";
  ASSERT_TRUE(fs::exists(exclusionList()));
  EXPECT_NE(TempDir::read(exclusionList()).find("a.txt"), std::string::npos);
}

TEST_F(EventHandlerTest, AManifestThePortalRefusedIsKept) {
  struct Case {
    const char* shows;
    std::string endpoint;
    bool queued;  // moved to the manifest queue's folder and announced
  };
  const Case cases[] = {
      {"with an endpoint of its own: to the manifest queue",
       "https://demo.dovrane.example/REST/v4.0/portal/demo/manifest", true},
      {"without one: where it lies", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    standin_.script("portal.transfer_manifest", {}, standin_status(500));
    const auto upload = handler("UPLOAD", c.endpoint);
    const std::string path = manifest("COMPLETED");
    // The recorder keeps messages across cases, so this marks where the current case starts: 0 for
    // the first, and 2 for the second once the first has added its two.
    const std::size_t before = events_.drained().size();
    upload->handleEvent(metadata(path));
    // Called only for its wait; the list of calls is not needed here.
    reports();
    const auto seen = events_.drained();
    EXPECT_EQ(seen.back().getType(), Type::TRANSFER_COMPLETED) << "the generator goes on";
    // A queued manifest adds exactly two messages, the announcement and then the completion. The
    // size test comes first so that seen[before] is read only when it exists.
    const bool announced =
        seen.size() - before == 2 && seen[before].getType() == Type::NEW_MANIFEST;
    EXPECT_EQ(announced, c.queued);
    EXPECT_EQ(fs::exists(path), !c.queued);
    if (announced) {
      const std::string moved = seen[before].getParam("manifestpathkey");
      EXPECT_EQ(fs::path(moved).parent_path().string(),
                AppEnvironment::create()->getInteractiveManifestFolder().toString());
      EXPECT_TRUE(fs::exists(moved));
    }
    EXPECT_FALSE(fs::exists(exclusionList())) << "an upload records nothing";
  }
}

}  // namespace
}  // namespace brevanto::test
