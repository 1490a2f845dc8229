/*
 * Checks what a transfer's controls take from a JSON request: a progress throttle with a default
 * of 3, a compare switch, and an exclusion list loaded from the file the request names. The
 * fixture writes list files below a temporary folder, puts the path of one into a request and
 * hands the request together with the permitted folder to TransferControls. The tests then read
 * the getters and, where a list is refused or absent, count the log lines captured meanwhile, so a
 * LogCapture has to exist before the controls are built.
 */
#include "client/transfer_controls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;

TEST(TransferControlsTest, ProgressThrottleIsTheLeadingNumberOrThree) {
  struct Case {
    const char* request;
    uint16_t throttle;
    const char* why;
  };
  const Case cases[] = {
      {R"({"progressThrottle": "10"})", 10, "decimal text"},
      {R"({"progressThrottle": "7s"})", 7, "leading digits are enough"},
      {R"({"progressThrottle": 12})", 12, "a number is read as its text"},
      {R"({"progressThrottle": "abc"})", 3, "no digits"},
      {R"({"progressThrottle": "70000"})", 3, "beyond 16 bits"},
      {R"({"progressThrottle": "-5"})", 3, "negative wraps to a huge number"},
      {R"({"controls": "compare"})", 3, "absent"},
      {"", 3, "empty request"},
      {"{", 3, "unparsable request"},
      {"null", 3, "root is not an object"},
      {R"(["progressThrottle", "9"])", 3, "root is an array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferControls(TransferConfigProperties(c.request), TempDir().str())
                  .getProgressThrottle(),
              c.throttle)
        << c.why;
  }
}

class ExclusionListTest : public ::testing::Test {
 protected:
  // A request comparing against `path`.
  static std::string compareRequest(const fs::path& path) {
    // The path goes between the quotes unescaped, so it must hold no quote or backslash. The
    // throttle of 5 differs from the default of 3, which lets a test see that the request was
    // really read.
    return R"({"controls": "compare", "manifest": ")" + path.string() + R"(", "progressThrottle": "5"})";
  }
  TransferControls controlsFor(const fs::path& path) const {
    return TransferControls(TransferConfigProperties(compareRequest(path)), folder_.string());
  }
  fs::path writeList(const std::string& name, const std::string& text) const {
    return dir_.write("Exclusion/" + name, text);
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it. This only names the folder that writeList
  // writes into.
  fs::path folder_ = dir_ / "Exclusion";
  // NoListYetIsNoError counts a DEBUG line, which has to pass this logger's level to reach the
  // capture.
  ScopedLoggerLevel controlsLog_{"TransferControls", logger::TRACE};
};

TEST_F(ExclusionListTest, EntriesAreReadAsTextOrNumbersAndALaterDuplicateWins) {
  const fs::path list = writeList("sub-1.json", R"([
      {"name": "a/b.txt", "type": "F", "size": "10", "status": "SUCCESS", "modifyTime": "1700000000"},
      {"name": "c.txt", "type": "F", "size": 20, "status": "DELETED", "modifyTime": 1700000001},
      {"name": "a/b.txt", "type": "F", "size": "11", "status": "FAILED", "modifyTime": "1700000002"}])");
  const TransferControls controls = controlsFor(list);
  EXPECT_TRUE(controls.isCompare());
  EXPECT_EQ(controls.getProgressThrottle(), 5);
  const auto exclusions = controls.getExclusions();
  // Three entries with two distinct names leave two. The size check comes first because at()
  // throws on a missing key.
  ASSERT_EQ(exclusions.size(), 2u);
  const auto& later = *exclusions.at("a/b.txt");
  EXPECT_EQ(later.getSize(), 11);
  EXPECT_EQ(later.getStatus(), "FAILED");
  EXPECT_EQ(later.getModificationTime(), 1700000002);
  EXPECT_EQ(exclusions.at("c.txt")->getSize(), 20);
}

TEST_F(ExclusionListTest, AListThatCannotBeUsedLeavesNoOrOnlyTheEarlierEntries) {
  struct Case {
    const char* text;
    // Entries made before the list stops stay: with a, b and c in the list and b's size
    // unreadable, the count is 1, and c is not reached although it is well formed.
    std::size_t entries;
    const char* error;  // expected ERROR text, or empty
    const char* why;
  };
  const Case cases[] = {
      {R"({"name": "x"})", 0, "Exclusion list is not valid json array: ", "an object, not an array"},
      {"[", 0, "Exclusion list is not valid json array: ", "not JSON"},
      {"null", 0, "", "null is an empty list"},
      {"", 0, "", "an empty file"},
      {R"([{"name": "a", "type": "F", "size": "1", "status": "SUCCESS", "modifyTime": "2"},
           {"name": "b", "type": "F", "size": "big", "status": "SUCCESS", "modifyTime": "2"},
           {"name": "c", "type": "F", "size": "1", "status": "SUCCESS", "modifyTime": "2"}])",
       1, "", "a size that is no number stops the list after the entries made"},
      {R"([{"name": "a", "type": "F", "size": "1", "status": "SUCCESS", "modifyTime": "2"}, 5])", 1, "",
       "an element that is no object"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const TransferControls controls = controlsFor(writeList("list.json", c.text));
    EXPECT_EQ(controls.getExclusions().size(), c.entries) << c.why;
    if (*c.error) {
      EXPECT_EQ(capture.count(logger::ERROR, c.error), 1u) << c.why;
    }
  }
  EXPECT_TRUE(controlsFor(folder_ / "missing.json").getExclusions().empty());
}

TEST_F(ExclusionListTest, OnlyRegularFilesOfTheExclusionFolderAreRead) {
  // The text is known to load from the right place, as the check on good.json shows, so an empty
  // result below comes from the location and not from the content.
  const std::string list =
      R"([{"name": "a", "type": "F", "size": "1", "status": "SUCCESS", "modifyTime": "2"}])";
  const fs::path inside = writeList("good.json", list);
  ASSERT_EQ(controlsFor(inside).getExclusions().size(), 1u);

  const fs::path outside = dir_.write("elsewhere/list.json", list);
  fs::create_symlink(outside, folder_ / "link.json");
  // The folder sub must exist for the dot-dot path to resolve: it climbs from sub to Exclusion,
  // then to the temporary folder, and comes down to the real elsewhere/list.json.
  fs::create_directories(folder_ / "sub");
  const fs::path nested = dir_.write("Exclusion/sub/list.json", list);
  struct Case {
    fs::path path;
    const char* why;
  };
  const Case cases[] = {
      {outside, "a file outside the folder"},
      {folder_ / "link.json", "a link in the folder to a file outside"},
      {folder_ / "sub/../../elsewhere/list.json", "dot-dot out of the folder"},
      {nested, "a file of a sub-folder"},
      {fs::path("Exclusion/good.json"), "a relative name"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_TRUE(controlsFor(c.path).getExclusions().empty()) << c.why;
    EXPECT_EQ(capture.count(logger::ERROR, "Exclusion list is not a file of the exclusion folder: "), 1u)
        << c.why;
  }
}

// A subscription's first download finds no list, and on a first install no
// exclusion folder either: that is no error. A missing file elsewhere is
// still refused as one.
TEST_F(ExclusionListTest, NoListYetIsNoError) {
  struct Case {
    fs::path folder;
    fs::path path;
    // Either 0 or 1. The DEBUG count is checked as 1 - errors, so a case expects exactly one of
    // the two messages: 0 errors with 1 debug line, or 1 error with none.
    std::size_t errors;
    const char* why;
  };
  const Case cases[] = {
      {folder_, folder_ / "ad-1.json", 0, "the folder is there, the list not yet"},
      {dir_ / "NotYet", dir_ / "NotYet" / "ad-1.json", 0, "neither the folder nor the list"},
      {dir_ / "NotYet", dir_ / "NotYet/sub/../ad-1.json", 0, "the same, spelt otherwise"},
      {dir_ / "NotYet", dir_ / "Elsewhere" / "ad-1.json", 1, "a missing file elsewhere"},
      {dir_ / "NotYet", dir_ / "NotYet/sub/ad-1.json", 1, "a missing file of a sub-folder"},
  };
  // No list is written in this test, so the folder the first case counts on has to be made here.
  fs::create_directories(folder_);
  for (const Case& c : cases) {
    LogCapture capture;
    // Built directly because controlsFor would pass folder_, while here the permitted folder
    // varies with the case.
    const TransferControls controls(TransferConfigProperties(compareRequest(c.path)),
                                    c.folder.string());
    EXPECT_TRUE(controls.getExclusions().empty()) << c.why;
    EXPECT_EQ(capture.count(logger::ERROR), c.errors) << c.why;
    EXPECT_EQ(capture.count(logger::DEBUG, "No exclusion list yet: "), 1 - c.errors) << c.why;
  }
}

TEST_F(ExclusionListTest, OtherControlsReadNoList) {
  const fs::path list = writeList(
      "list.json", R"([{"name": "a", "type": "F", "size": "1", "status": "SUCCESS", "modifyTime": "2"}])");
  // The list is valid and lies in the permitted folder, so the empty result has to come from
  // controls being "none".
  const TransferControls controls(
      TransferConfigProperties(R"({"controls": "none", "manifest": ")" + list.string() + R"("})"),
      folder_.string());
  EXPECT_FALSE(controls.isCompare());
  EXPECT_TRUE(controls.getExclusions().empty());
}

}  // namespace
