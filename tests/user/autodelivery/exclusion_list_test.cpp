// A download subscription's exclusion list: the text recorded from a
// transfer's manifest, as the transfer client reads it back; its atomic
// replacement; and the move of a list in the old layout, which never follows
// a link and removes only what it copied.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/transfer_controls.h"
#include "framework/process/app_environment.h"
#include "requests/statistics_parser.h"
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "user/autodelivery/auto_delivery_transfer_event_handler.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

// The one size goes into both "size" and "bytesTransferred", so an entry looks fully transferred
// whatever its status: what tells entries apart here is the status alone. Nothing is escaped, so a
// name must be plain text that can stand inside a JSON string.
std::string file(const std::string& name, const std::string& status, const std::string& size) {
  return R"({"name":")" + name + R"(","status":")" + status + R"(","size":")" + size +
         R"(","bytesTransferred":")" + size + R"(","type":"file","modifyTime":"1700000000"})";
}

// The caller passes the entries already joined with commas; an empty string gives an empty "files"
// array, which is a case of its own below. The byte total is a fixed 30 and does not follow the
// entries.
std::string manifest(const std::string& status, const std::string& files) {
  return R"({"transferId":"tr-1","direction":"DOWNLOAD","status":")" + status +
         R"(","totalBytesTransferred":"30","files":[)" + files + "]}\n";
}

// The comparison is byte for byte, so indentation, the order of the keys and the final newline
// count too. Keys are in alphabetical order, unlike in file() above, numbers stay strings, and the
// top level is the bare array without the rest of the manifest.
constexpr char kGolden[] =
    "[\n"
    "   {\n"
    "      \"bytesTransferred\" : \"10\",\n"
    "      \"modifyTime\" : \"1700000000\",\n"
    "      \"name\" : \"feed/a.txt\",\n"
    "      \"size\" : \"10\",\n"
    "      \"status\" : \"SUCCESS\",\n"
    "      \"type\" : \"file\"\n"
    "   },\n"
    "   {\n"
    "      \"bytesTransferred\" : \"20\",\n"
    "      \"modifyTime\" : \"1700000000\",\n"
    "      \"name\" : \"feed/b.txt\",\n"
    "      \"size\" : \"20\",\n"
    "      \"status\" : \"SKIPPED\",\n"
    "      \"type\" : \"file\"\n"
    "   }\n"
    "]\n";

// The stream is a temporary that closes at the end of the statement, so the content is on disk for
// the next line. It creates no folders: the parent must exist, or nothing is written and nothing
// reported.
void put(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The order of the members matters: home_ is in place before the environment is created and
// outlives it, and writer_ is built from the finished environment_.
class ExclusionListTest : public ::testing::Test {
 protected:
  // The id names the current list, A1.json; the address and the portal id name the old one,
  // E/DOWNLOAD/P7.json. The defaults therefore fit the files that the move test lays out by hand.
  std::shared_ptr<DVUserSubscription> subscription(const std::string& id = "A1",
                                                   const std::string& address = "E",
                                                   const std::string& portalId = "P7") const {
    auto subscription = std::make_shared<DVUserSubscription>();
    subscription->setAutoDeliveryId(id);
    subscription->setToken("t");
    subscription->setEmailAddress(address);
    auto portal = subscription->getPortalSubscription();
    portal->setPortalId(portalId);
    portal->setPortalUrl("demo");
    portal->setFolder("/in");
    portal->setTransferDirection("DOWNLOAD");
    return subscription;
  }
  fs::path exclusion() const { return environment_->getExclusionFolder().toString(); }

  TempHome home_;
  std::shared_ptr<AppEnvironment> environment_ = AppEnvironment::create();
  AutoDeliveryExclusionFileWriter writer_{environment_};
};

// Takes one list the whole way: cut out of the manifest, written to disk, then loaded by
// TransferControls from the path the writer names. A change of format on one side alone fails
// here.
TEST_F(ExclusionListTest, TheRecordedListIsWhatTheClientReadsBack) {
  const std::string text = AutoDeliveryTransferEventHandler::extractExclusionFiles(
      manifest("COMPLETED",
               file("feed/a.txt", "SUCCESS", "10") + "," + file("feed/b.txt", "SKIPPED", "20")));
  EXPECT_EQ(text, kGolden);
  const auto owner = subscription();
  ASSERT_TRUE(writer_.write(owner, text));
  const std::string path = writer_.getExclusionListPath(owner).toString();
  EXPECT_EQ(path, (exclusion() / "A1.json").string());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // group and others get nothing.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The path goes into the JSON text as it is, which works as long as it holds no quote or
  // backslash.
  const TransferControls controls(
      TransferConfigProperties(R"({"controls":"compare","manifest":")" + path + "\"}"),
      environment_->getExclusionFolder());
  const auto entries = controls.getExclusions();
  ASSERT_EQ(entries.size(), 2u);
  // One string checks name, size, status and order together. The sizes come back as numbers,
  // although the list holds them as strings.
  std::string names;
  for (const auto& [key, entry] : entries)
    names +=
        entry->getName() + ":" + std::to_string(entry->getSize()) + ":" + entry->getStatus() + " ";
  EXPECT_EQ(names, "feed/a.txt:10:SUCCESS feed/b.txt:20:SKIPPED ");
}

// A name is bytes: a file the transfer delivered under a name that is no
// UTF-8 is found in the list the client reads back, under that very name,
// so the next download does not fetch it again.
TEST_F(ExclusionListTest, ANameThatIsNoUtf8IsReadBackByteForByte) {
  // The first name has a lone byte E9, which is not valid UTF-8; the second has the same letter in
  // valid UTF-8, and the two must stay different files. The last two hold real percent signs: if
  // bytes were stored as percent escapes without escaping the sign itself, the text "%E9" would
  // come back as one byte.
  const std::vector<std::string> names = {"feed/caf\xe9.txt", "feed/caf\xc3\xa9.txt",
                                          "feed/100%.txt", "feed/\xff%E9"};
  Brevanto::Dvt::TransferStats stats;
  stats.direction = 1;
  stats.state = 12;
  for (const std::string& name : names)
    stats.fileStatusList.push_back({name, "SUCCESS", 4, 4, "F", 1700000000});
  // The manifest comes from the real statistics parser and not from the helpers above, since they
  // would put the raw bytes straight into the JSON.
  const std::string manifestText = StatisticsParser().toJsonString(stats);
  const auto owner = subscription();
  ASSERT_TRUE(writer_.write(owner, AutoDeliveryTransferEventHandler::extractExclusionFiles(manifestText)));
  const TransferControls controls(
      TransferConfigProperties(R"({"controls":"compare","manifest":")" +
                               writer_.getExclusionListPath(owner).toString() + "\"}"),
      environment_->getExclusionFolder());
  std::set<std::string> read;
  for (const auto& [key, entry] : controls.getExclusions()) {
    EXPECT_EQ(entry->getName(), key);
    read.insert(key);
  }
  // The four names differ, so a lost name, or two that became one, leaves the set short or
  // different. The order is not compared.
  EXPECT_EQ(read, std::set<std::string>(names.begin(), names.end()));
}

// The transfer's own status decides first: under COMPLETED each entry is recorded, even one marked
// FAILED, while under FAILED or CANCELLED an entry needs SUCCESS or SKIPPED.
TEST_F(ExclusionListTest, OnlyWhatATransferDeliveredIsRecorded) {
  struct Case {
    const char* shows;
    std::string manifest;
    std::string names;  // recorded, in order; empty for no list
  };
  // The same three files serve two rows, so only the transfer's status can make the difference
  // between "a b c " and "a c ".
  const std::string three =
      file("a", "SUCCESS", "1") + "," + file("b", "FAILED", "2") + "," + file("c", "SKIPPED", "3");
  const Case cases[] = {
      {"a completed transfer: all of it", manifest("COMPLETED", three), "a b c "},
      {"a failed one: what it completed", manifest("FAILED", three), "a c "},
      {"a cancelled one with nothing done", manifest("CANCELLED", file("b", "FAILED", "2")), ""},
      {"no files", manifest("COMPLETED", ""), ""},
      {"no files member", R"({"status":"COMPLETED"})", ""},
      {"no manifest", "not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string text = AutoDeliveryTransferEventHandler::extractExclusionFiles(c.manifest);
    std::string names;
    Json::Value list;
    // Empty text stands for no list and is not parsed, because the reader rejects an empty
    // document; names then stays empty, as those rows expect.
    if (!text.empty()) {
      ASSERT_TRUE(Json::Reader().parse(text, list));
      for (const auto& entry : list) names += entry["name"].asString() + " ";
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ExclusionListTest, AWriteReplacesTheListAndNeverWritesThroughALink) {
  const auto owner = subscription();
  ASSERT_TRUE(writer_.write(owner, "[\"first\"]\n"));
  ASSERT_TRUE(writer_.write(owner, "[\"second\"]\n"));
  EXPECT_EQ(TempDir::read(exclusion() / "A1.json"), "[\"second\"]\n");

  const TempDir outside;
  const fs::path target = outside.write("victim", "keep");
  // The list's name now leads to a file outside the folder. Opening that name for writing would
  // follow the link and overwrite "keep"; replacing the name swaps the link itself for a regular
  // file.
  fs::remove(exclusion() / "A1.json");
  fs::create_symlink(target, exclusion() / "A1.json");
  ASSERT_TRUE(writer_.write(owner, "[]\n"));
  EXPECT_EQ(TempDir::read(target), "keep");
  EXPECT_FALSE(fs::is_symlink(exclusion() / "A1.json"));

  // The capture must exist before the call whose message it is to hold.
  LogCapture capture;
  EXPECT_FALSE(writer_.write(nullptr, "[]\n"));
  EXPECT_TRUE(capture.contains(
      "cannot write exclusion list file because Auto Delivery subscription is invalid"));
  // The id becomes the file name, so this one would lead out of the exclusion folder; the write is
  // refused.
  EXPECT_FALSE(writer_.write(subscription("../x"), "[]\n"));
}

// Asking for the list's path is what sets off the move, from address/DOWNLOAD/portal.json to
// id.json. Each row lays out an old place, asks once, and checks what is left on both sides.
TEST_F(ExclusionListTest, AnOldListMovesWithoutLinksOrLosses) {
  // What stands in the old place: a regular P7.json, a P7.json that links to a file outside, or a
  // DOWNLOAD folder that is itself a link.
  enum class Old { file, link_out, folder_link };
  struct Case {
    const char* shows;
    Old old;
    bool currentThere;
    bool neighbour;  // another portal's list in the old folder
    std::string address;
    std::string current;  // A1.json afterwards ("" for none)
    bool oldThere;        // the old file afterwards
    bool foldersThere;    // E/DOWNLOAD afterwards
  };
  const Case cases[] = {
      {"an old list alone: moved, its folders gone", Old::file, false, false, "E", "old", false,
       false},
      {"both: the current stays, the old is not removed", Old::file, true, false, "E", "current",
       true, true},
      {"a neighbour keeps the folders", Old::file, false, true, "E", "old", false, true},
      {"an old list that is a link: not followed", Old::link_out, false, false, "E", "", true,
       true},
      {"an old folder that is a link: not entered", Old::folder_link, false, false, "E", "", true,
       true},
      {"an address that is no name: no old place", Old::file, false, false, "..", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Rows share one exclusion folder, so each starts by removing it; create_directories below
    // brings it back along with the old folders.
    fs::remove_all(exclusion());
    const TempDir outside;
    const fs::path victim = outside.write("victim.json", "victim");
    // With ".." the old place would lie outside the exclusion folder. The list is put under E
    // instead, where it must stay untouched.
    const fs::path folder =
        c.address == ".." ? exclusion() / "E" / "DOWNLOAD" : exclusion() / c.address / "DOWNLOAD";
    if (c.old == Old::folder_link) {
      // Only the parent is created, because the link itself has to take the name DOWNLOAD.
      fs::create_directories(exclusion() / c.address);
      outside.write("DOWNLOAD/P7.json", "old");
      fs::create_symlink(outside.path() / "DOWNLOAD", folder);
    } else {
      fs::create_directories(folder);
      if (c.old == Old::link_out) {
        fs::create_symlink(victim, folder / "P7.json");
      } else {
        put(folder / "P7.json", "old");
      }
    }
    if (c.neighbour) put(folder / "P9.json", "other");
    if (c.currentThere) put(exclusion() / "A1.json", "current");

    // The answer is the same path in each row, even where no list exists there afterwards.
    const std::string path = writer_.getExclusionListPath(subscription("A1", c.address)).toString();
    EXPECT_EQ(path, (exclusion() / "A1.json").string());
    EXPECT_EQ(fs::exists(exclusion() / "A1.json") ? TempDir::read(exclusion() / "A1.json") : "",
              c.current);
    // symlink_status looks at the last name itself, so a link counts as present whatever it points
    // to. In the linked folder row the path leads through the link, and so checks the outside
    // list.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / "P7.json")), c.oldThere);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder)), c.foldersThere);
    EXPECT_EQ(TempDir::read(victim), "victim");
    if (c.old == Old::folder_link) {
      EXPECT_EQ(TempDir::read(outside.path() / "DOWNLOAD" / "P7.json"), "old");
    }
  }
}

}  // namespace
}  // namespace brevanto::test
