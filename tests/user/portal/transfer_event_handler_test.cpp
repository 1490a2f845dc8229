// The handler base: which operation each event reaches, and the manifest a
// transfer's last event names, completed in place and copied when asked,
// touched only when it is a file of the program's own manifest folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "requests/api_transfer_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/user/portal/recording_handler.h"

using namespace brevanto::test;
using portal_test::RecordingHandler;

namespace fs = std::filesystem;

namespace {

// Hands events to a RecordingHandler, or calls its manifest methods directly, and compares the
// recorded operations and the files left on disk. The mapper tests check routing alone. The
// TransferManifest tests write a manifest, let processManifest merge the request's values into it,
// and then check its bytes, its mode and the copies in the saved folder. kId names the event's
// transfer and the manifest file, while the transferId written into the manifest is the page's id,
// 7.
const TransferId kId("0c6f0d4e-2b7a-4c39-9f55-6a1d2f3e4b5c");
const std::string kPrefix = TransferConfigProperties::kEnginePrefix;
const std::string kEndpoint = "https://demo.dovrane.example/REST/v4.0/portal/demo/manifest";

std::shared_ptr<AppTransferEvent> event(std::uint32_t category, std::uint32_t code) {
  auto e = std::make_shared<AppTransferEvent>(kId, category);
  e->setCode(code);
  return e;
}

// The path travels in the event; RecordingHandler passes it to processManifest, and an empty one
// names no file.
std::shared_ptr<AppTransferEvent> metadata(const std::string& manifestPath) {
  auto e = event(kCategoryMetadata, 0);
  e->setManifestPath(manifestPath);
  return e;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails the
// test is marked failed and the zeroed status gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

}  // namespace

// The mapper picks the first operation by category. For status and event categories the base
// operation then picks a second by code, or none, which is why those rows list one or two names in
// order.
TEST(TransferEventMapper, EachEventReachesTheOperationOfItsCategoryAndCode) {
  struct Case {
    const char* what;
    std::shared_ptr<AppTransferEventIdentifier> event;
    std::vector<std::string> operations;
  };
  const Case cases[] = {
      {"progress", std::make_shared<AppTransferProgressEvent>(kId), {"handleProgressEvent"}},
      {"started", event(kCategoryStatus, 1), {"handleStatusEvent", "handleTransferStartedEvent"}},
      {"transferring stops at the status", event(kCategoryStatus, 5), {"handleStatusEvent"}},
      {"completed stops at the status", event(kCategoryStatus, 12), {"handleStatusEvent"}},
      {"pre-transfer", event(kCategoryEvent, 0), {"handleEventEvent", "handlePreTransferEvent"}},
      {"queued stops at the event", event(kCategoryEvent, 1), {"handleEventEvent"}},
      {"pre-file", event(kCategoryEvent, 2), {"handleEventEvent", "handlePreFileEvent"}},
      {"cancelled stops at the event", event(kCategoryEvent, 3), {"handleEventEvent"}},
      {"throttled stops at the event", event(kCategoryEvent, 4), {"handleEventEvent"}},
      {"restart stops at the event", event(kCategoryEvent, 5), {"handleEventEvent"}},
      {"post-transfer", event(kCategoryEvent, 6), {"handleEventEvent", "handlePostTransferEvent"}},
      {"error", event(kCategoryError, 7), {"handleErrorEvent"}},
      {"metadata", metadata(""), {"handleFinalMetadataEvent"}},
      {"a category made in the process beyond the five",
       event(7, 1),
       {"refused: Cannot find the handler for event category: unknown_category"}},
  };
  TempHome home;
  // The metadata row runs processManifest, so a home and a configuration are in place although its
  // path is empty.
  ASSERT_TRUE(registerJsonConfig(home.dir(), "{}"));
  for (const Case& c : cases) {
    // A new handler for each row, so operations() holds what this one event caused.
    RecordingHandler handler;
    handler.handleEvent(c.event);
    EXPECT_EQ(handler.operations(), c.operations) << c.what;
  }
  ioc::Container::clear();
}

TEST(TransferEventMapper, AnUnknownCategoryHasNoRoute) {
  try {
    // Asks the mapper itself, since RecordingHandler::handleEvent would catch the exception and
    // record it as "refused: ".
    TransferEventMapper::getHandler(AppTransferEvent(kId, 5));
    // Reached only when nothing was thrown. An exception of another type leaves the try block and
    // fails the test as well.
    FAIL() << "no route for category 5";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot find the handler for event category: unknown_category");
  }
}

class TransferManifest : public ::testing::Test {
 protected:
  void SetUp() override { configure(false); }
  void TearDown() override { ioc::Container::clear(); }

  // May be called again within a test, as those that want copies do after SetUp chose false. A
  // failed ASSERT here leaves only this function, not the test that called it.
  void configure(bool saveManifest) {
    ASSERT_TRUE(registerJsonConfig(home_.dir(), std::string("{\"save-manifest\": ") +
                                                    (saveManifest ? "true" : "false") + "}"));
  }

  // A browser download's request with the page's jsId 7.
  std::shared_ptr<TransferRequest> request(
      const std::string& destination = "/home/u/Downloads") const {
    Json::Value root;
    // A reference into root: the entries set through it become part of the text handed to the
    // request.
    Json::Value& config = root["transferConfig"];
    config[kPrefix + "mode"] = "RECEIVE";
    config[kPrefix + "jsId"] = "7";
    // An empty argument leaves the key out altogether, so the request names no destination.
    if (!destination.empty()) config[kPrefix + "destination_dir"] = destination;
    config[kPrefix + "process_manifest_endpoint"] = kEndpoint;
    config[kPrefix + "process_manifest_token"] = "t-1";
    return std::make_shared<ApiTransferRequest>("page-1", "session-1", root.toStyledString());
  }

  // A manifest file as BrevantoClient leaves it in the temp folder.
  fs::path written(
      const std::string& text = "{\"destinationFolder\":\"/up\",\"status\":\"COMPLETED\"}\n") {
    const fs::path file = temp_ / (kId.str() + ".json");
    // The folder may not exist yet, and opening the stream would not create it.
    fs::create_directories(temp_);
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the mode is set and the path returned.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0600);
    return file;
  }

  std::vector<fs::path> saved() const {
    std::vector<fs::path> files;
    // No folder means that nothing was saved; iterating over a missing one would throw.
    if (fs::exists(saved_)) {
      for (const auto& entry : fs::directory_iterator(saved_)) files.push_back(entry.path());
    }
    return files;
  }

  TempHome home_;
  // Members are initialised in the order they are declared: home_ has to stand before this one,
  // and the two folders taken from the environment after it.
  std::shared_ptr<AppEnvironment> environment_ = AppEnvironment::create();
  fs::path temp_ = environment_->getTempManifestFolder().toString();
  fs::path saved_ = environment_->getSavedManifestFolder().toString();
  LogCapture capture_;
};

TEST_F(TransferManifest, TheFileIsCompletedInPlaceAndNotCopiedUnlessAsked) {
  const fs::path file = written();
  RecordingHandler handler(request());
  handler.handleEvent(metadata(file.string()));
  ASSERT_TRUE(handler.manifest());
  EXPECT_EQ(handler.manifest()->getPath().toString(), file.string());
  // "/up" gave way to the request's destination, the endpoint, token and id were added, and status
  // stayed. The text is compared byte for byte, so the order of the keys and the final newline
  // count too.
  EXPECT_EQ(TempDir::read(file),
            "{\"destinationFolder\":\"/home/u/Downloads\",\"manifestEndpoint\":\"" + kEndpoint +
                "\",\"manifestToken\":\"t-1\",\"status\":\"COMPLETED\",\"transferId\":\"7\"}\n");
  // The rewritten file holds the token, so it must still be readable by its owner alone.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_TRUE(saved().empty());
}

TEST_F(TransferManifest, WithSaveManifestACopyNamedAfterTheHandlerIsKept) {
  configure(true);
  const fs::path file = written();
  RecordingHandler handler(request());
  handler.handleEvent(metadata(file.string()));
  const auto copies = saved();
  // An ASSERT, because copies[0] is used below.
  ASSERT_EQ(copies.size(), 1u);
  // The handler's id "API_7", then six date and time fields and a last number of one to three
  // digits.
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex(R"(API_7_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{1,3}\.json)")))
      << copies[0];
  // Equal to the completed file, so the copy carries the merged values and not the text the client
  // wrote.
  EXPECT_EQ(TempDir::read(copies[0]), TempDir::read(file));
  EXPECT_EQ(modeOf(copies[0]), 0600u);
  EXPECT_EQ(modeOf(saved_), 0700u);
}

// Only the destination is optional here: "/up" stays because the request has none, while endpoint,
// token and id are still filled in.
TEST_F(TransferManifest, WithoutADestinationTheClientsOwnStays) {
  const fs::path file = written();
  RecordingHandler handler(request(""));
  handler.processManifest(file.string());
  EXPECT_EQ(TempDir::read(file),
            "{\"destinationFolder\":\"/up\",\"manifestEndpoint\":\"" + kEndpoint +
                "\",\"manifestToken\":\"t-1\",\"status\":\"COMPLETED\",\"transferId\":\"7\"}\n");
}

// "[1,2]" is valid JSON but not an object, so there is nowhere to put the values. getManifest is
// null and the file is not rewritten, not even with a final newline, yet the copy is made.
TEST_F(TransferManifest, AFileWithoutAManifestIsLeftAsItIsButStillCopied) {
  configure(true);
  const fs::path file = written("[1,2]");
  RecordingHandler handler(request());
  const auto manifest = handler.processManifest(file.string());
  EXPECT_TRUE(manifest->getManifest().isNull());
  EXPECT_EQ(TempDir::read(file), "[1,2]");
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(TempDir::read(saved()[0]), "[1,2]");
}

TEST_F(TransferManifest, AFileOfAnyOfTheProgramsOwnManifestFoldersIsCompleted) {
  const fs::path manifests = environment_->getManifestFolder().toString();
  for (const fs::path& folder : {temp_, manifests / "interactive", manifests}) {
    // Nothing else in this test creates these folders, and the stream below needs them.
    fs::create_directories(folder);
    const fs::path file = folder / "m.json";
    std::ofstream(file) << "{\"status\":\"COMPLETED\"}";
    RecordingHandler handler(request());
    // Checked in the returned object here and in the file on the next line, since completing has
    // to reach both.
    EXPECT_EQ(handler.processManifest(file.string())->getManifestEndpoint(), kEndpoint) << folder;
    EXPECT_NE(TempDir::read(file).find(kEndpoint), std::string::npos) << folder;
  }
}

TEST_F(TransferManifest, OnlyARegularFileDirectlyInTheProgramsFoldersIsTouched) {
  // With copies switched on, a refused file that was read after all would also show up in the
  // saved folder.
  configure(true);
  // A manifest that could be completed, so touching it would change its text; a file without one
  // would stay the same either way.
  const std::string original = "{\"status\":\"COMPLETED\"}";
  const TempDir elsewhere;
  const fs::path outside = elsewhere.write("m.json", original);
  fs::create_directories(temp_ / "sub");
  const fs::path nested = temp_ / "sub" / "m.json";
  std::ofstream(nested) << original;
  const fs::path link = temp_ / "link.json";
  // The link itself lies directly in the folder, so a check of its name alone would accept it; its
  // target is what lies outside.
  fs::create_symlink(outside, link);
  fs::create_directories(temp_ / "folder.json");
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a file elsewhere", outside.string()},
      {"a file in a folder below", nested.string()},
      {"a way out through ..", (temp_ / ".." / ".." / fs::relative(outside, "/")).string()},
      {"a link to a file elsewhere", link.string()},
      {"a folder", (temp_ / "folder.json").string()},
      {"a relative path", "m.json"},
      {"nothing", ""},
      {"a file that is not there", (temp_ / "missing.json").string()},
  };
  for (const Case& c : cases) {
    RecordingHandler handler(request());
    const auto manifest = handler.processManifest(c.path);
    // A refused path still gives an object, with a null manifest, so callers need not expect a
    // null pointer.
    ASSERT_TRUE(manifest) << c.what;
    EXPECT_TRUE(manifest->getManifest().isNull()) << c.what;
    // Removal has to refuse the same paths, otherwise one of the originals checked after the loop
    // would be gone.
    handler.removeManifestFile(c.path);
  }
  EXPECT_EQ(TempDir::read(outside), original);
  EXPECT_EQ(TempDir::read(nested), original);
  // is_symlink looks at the link and not at its target, so this shows that the link was not
  // removed either.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(temp_ / "folder.json"));
  EXPECT_TRUE(saved().empty());
}

TEST_F(TransferManifest, RemovingTakesTheFileAndNeverAFolder) {
  const fs::path file = written();
  fs::create_directories(temp_ / "keep");
  // A file inside makes it visible if the folder's contents were deleted along with it.
  std::ofstream(temp_ / "keep" / "inner.json") << "{}";
  RecordingHandler handler(request());
  handler.removeManifestFile(file.string());
  handler.removeManifestFile((temp_ / "keep").string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(temp_ / "keep" / "inner.json"));
}

TEST_F(TransferManifest, TheSavedNameKeepsOnlyTheSafeBytesOfThePagesId) {
  RecordingHandler::Identity identity;
  // Every "/", the space and the newline become "_", while dots stay: "../../etc/x y" with its
  // newline turns into ".._.._etc_x_y_". The joining "_" before the date makes the double one in
  // the pattern.
  identity.externalId = "../../etc/x y\n";
  RecordingHandler handler(request(), identity);
  const std::string name = handler.makeManifestFileName();
  // Without a slash the remaining ".." is just part of a file name and cannot lead out of the
  // saved folder.
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_TRUE(
      std::regex_match(name, std::regex(R"(API_\.\._\.\._etc_x_y__\d{4}(-\d\d){5}-\d{1,3}\.json)")))
      << name;
  EXPECT_NE(handler.makeManifestFileName(), "");
}
