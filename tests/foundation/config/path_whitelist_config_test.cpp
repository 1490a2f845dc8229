/*
 * Checks a list of allowed download folders kept in a JSON file, and the two questions asked about
 * single paths. The fixture's tests share one route: put a file under a temporary home, construct
 * the list on that path, call initialize(), then compare getPaths() with what is read back from
 * disk. Memory and disk are both checked because a load or an addition can change either. The last
 * two tests call the static covers() and neverAllowed() on tables of path strings, so they need
 * neither file nor fixture.
 */
#include "foundation/config/path_whitelist_config.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using brevanto::test::TempHome;

// The test framework builds a new fixture for each TEST_F, so every test starts with its own home
// and without a list left by another.
class PathWhitelistTest : public ::testing::Test {
 protected:
  // writeFile() spells the same relative path out again. The two must change together, or a test
  // would write one file and load another.
  fs::path file() const { return home_.path() / ".config/Brevanto/DownloadFolderWhitelist.json"; }
  void writeFile(const std::string& text) const {
    home_.dir().write(".config/Brevanto/DownloadFolderWhitelist.json", text);
  }
  // The file's "folder-whitelist" member and the other members.
  Json::Value stored() const {
    // A failed parse is recorded with EXPECT because ASSERT can't be used in a function that
    // returns a value. The caller then goes on with whatever root holds.
    Json::Value root;
    std::string errors;
    std::istringstream in(TempDir::read(file()));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    return root;
  }
  // Gives distinct absolute paths in a known order: numbered(3) is /p0, /p1, /p2. The order lets a
  // test tell which end of the list was cut.
  static std::vector<std::string> numbered(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back("/p" + std::to_string(i));
    return paths;
  }
  static std::string fileOf(const std::vector<std::string>& paths) {
    // Typed as an array from the start, so that no paths at all would still be written as [] and
    // not as null.
    Json::Value list(Json::arrayValue);
    for (const auto& p : paths) list.append(p);
    Json::Value root;
    root["folder-whitelist"] = list;
    return root.toStyledString();
  }
  std::vector<std::string> storedPaths() const {
    std::vector<std::string> paths;
    // The loop needs this named value: operator[] returns a reference into it, and a temporary
    // from stored() could be gone before the first step. Being const, it yields null for an absent
    // member, which loops zero times.
    const Json::Value root = stored();
    for (const auto& p : root["folder-whitelist"]) paths.push_back(p.asString());
    return paths;
  }

  TempHome home_;
  // Both loggers are set to INFO because the tests count messages at that level as well as
  // warnings and errors.
  ScopedLoggerLevel log_{"WhitelistConfig", logger::INFO};
  ScopedLoggerLevel helperLog_{"JsonValueHelper", logger::INFO};
};

TEST_F(PathWhitelistTest, LoadingDropsRelativeEntriesExpandsTheOthersAndRewritesTheFile) {
  // One entry for each outcome: "/a" stays as it is, "rel/b" is dropped with an error, "~/c" gets
  // the home path, "/d/../e" becomes "/e", and the number 7 is discarded with a warning. That
  // makes two expansions and three remaining paths.
  writeFile(R"({"folder-whitelist": ["/a", "rel/b", "~/c", "/d/../e", 7], "kept": true})");
  // Has to exist before initialize(), which logs while it loads.
  LogCapture capture;
  PathWhitelistConfig whitelist(file().string());
  whitelist.initialize();

  const std::vector<std::string> expected = {"/a", home_.path().string() + "/c", "/e"};
  EXPECT_EQ(whitelist.getPaths(), expected);
  EXPECT_EQ(capture.count(logger::ERROR, "The specified path \"rel/b\" is invalid as a destination folder. It must be an absolute path"), 1u);
  // Counts errors of any text, so the discarded number must not be reported as a second one.
  EXPECT_EQ(capture.count(logger::ERROR), 1u);
  EXPECT_EQ(capture.count(logger::INFO, "\"contains relative items and was expanded to \""), 2u);
  EXPECT_EQ(capture.count(logger::WARN, "discarding non-string array value"), 1u);
  EXPECT_EQ(storedPaths(), expected);
  EXPECT_TRUE(stored()["kept"].asBool());
}

TEST_F(PathWhitelistTest, AtMostTheFirstHundredPathsAreKept) {
  writeFile(fileOf(numbered(150)));
  PathWhitelistConfig whitelist(file().string());
  whitelist.initialize();
  EXPECT_EQ(whitelist.getPaths(), numbered(100));
  // The cut reaches the file too: /p100 to /p149 are gone from disk after loading alone, without
  // an addition.
  EXPECT_EQ(storedPaths(), numbered(100));
}

TEST_F(PathWhitelistTest, AddingPutsANewPathFirstAndDropsTheOldest) {
  writeFile(fileOf(numbered(100)));
  PathWhitelistConfig whitelist(file().string());
  whitelist.initialize();

  whitelist.addPath("/new");
  // The list was full with /p0 to /p99. Putting "/new" in front of /p0 to /p98 makes a hundred
  // again, so /p99 at the end is the one that falls out.
  std::vector<std::string> expected = numbered(99);
  expected.insert(expected.begin(), "/new");
  EXPECT_EQ(whitelist.getPaths(), expected);
  EXPECT_EQ(storedPaths(), expected);

  whitelist.addPath("/p50");  // already listed: nothing moves
  EXPECT_EQ(whitelist.getPaths(), expected);
  EXPECT_EQ(storedPaths(), expected);
}

TEST_F(PathWhitelistTest, AMissingFileGivesAnEmptyListUntilTheFirstAddition) {
  LogCapture capture;
  PathWhitelistConfig whitelist(file().string());
  whitelist.initialize();
  EXPECT_TRUE(whitelist.getPaths().empty());
  EXPECT_EQ(capture.count(logger::INFO, "Folder whitelist config file does not exist. Using default list."), 1u);
  // Loading must not create the file; the addition below does.
  EXPECT_FALSE(fs::exists(file()));

  whitelist.addPath("/chosen");
  EXPECT_EQ(storedPaths(), std::vector<std::string>{"/chosen"});
  // The mask leaves out the set-id and sticky bits. What remains must be exactly read and write
  // for the owner, with nothing for group or others.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PathWhitelistTest, AFileThatCannotBeUsedGivesAnEmptyListAndStaysUntilTheFirstAddition) {
  struct Case {
    const char* shows;
    const char* text;
    const char* message;  // the one line expected beside the list's own messages
  };
  // The first two texts fail as a whole document. The other two are valid objects whose list
  // member can't be used, and each of those has its own message.
  const Case cases[] = {
      {"unparsable", "{ \"folder-whitelist\": [", "Folder whitelist config file is not valid json format. Using default list."},
      {"a root that is an array", "[\"/a\"]", "Folder whitelist config file is not valid json format. Using default list."},
      {"an empty array", R"({"folder-whitelist": []})", "json value for key \"folder-whitelist\" is empty. Using default."},
      {"a text", R"({"folder-whitelist": "/a"})", "is not an array. Using default."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    writeFile(c.text);
    // A new capture for each case, because the first two expect the same message and an earlier
    // one could otherwise satisfy the later check.
    LogCapture capture;
    PathWhitelistConfig whitelist(file().string());
    whitelist.initialize();
    EXPECT_TRUE(whitelist.getPaths().empty());
    EXPECT_TRUE(capture.contains(c.message));
  }
  // An empty list is written as null.
  EXPECT_TRUE(stored().isMember("folder-whitelist"));
  // This looks at the file of the last case, where loading replaced the text "/a" with null. The
  // order of the table therefore matters: ending it with the unparsable text would make stored()
  // fail here.
  EXPECT_TRUE(stored()["folder-whitelist"].isNull());

  writeFile("{ broken");
  PathWhitelistConfig whitelist(file().string());
  whitelist.initialize();
  // Compared as raw text, since stored() would report a parse failure. Loading leaves a broken
  // file byte for byte as it was, and the addition below replaces it with a valid one.
  EXPECT_EQ(TempDir::read(file()), "{ broken");
  whitelist.addPath("/chosen");
  EXPECT_EQ(storedPaths(), std::vector<std::string>{"/chosen"});
}

}  // namespace

// An allowed folder takes downloads into itself and every plain folder
// inside it; a hidden one inside it (the desktop runs or reads what lies
// there) needs an allowance of its own.
TEST(PathWhitelistCovers, AFolderCoversItselfAndThePlainFoldersInsideIt) {
  struct Case {
    const char* folder;
    const char* destination;
    bool covered;
    const char* shows;
  };
  // A match has to end at a slash, so "/home/u" doesn't cover "/home/user". Hidden names count
  // only below the allowed folder: "/home/u/.config" covers its own "autostart", while "/home/u"
  // does not. A ".." counts as a way out only when it is a whole path component, unlike the dots
  // in "a..b".
  const Case cases[] = {
      // clang-format off
      {"/home/u",            "/home/u",                     true,  "the folder itself"},
      {"/home/u",            "/home/u/Statements/2026",     true,  "plain folders inside it"},
      {"/home/u/",           "/home/u/Statements",          true,  "written with a closing slash"},
      {"/home/u",            "/home/u/.config/autostart",   false, "a hidden folder inside it"},
      {"/home/u",            "/home/u/Inbox/.ssh",          false, "hidden deeper down"},
      {"/home/u",            "/home/u/.a",                  false, "a hidden one directly below"},
      {"/home/u/.config",    "/home/u/.config/autostart",   true,  "inside a hidden folder allowed itself"},
      {"/home/u/.config",    "/home/u/.config",             true,  "a hidden folder allowed itself"},
      {"/home/u",            "/home/user",                  false, "a sibling whose name begins alike"},
      {"/home/u",            "/home",                       false, "the folder above it"},
      {"/",                  "/srv/x",                      true,  "the root covers plain folders"},
      {"/",                  "/srv/.x",                     false, "but not hidden ones"},
      {"/home/u",            "/home/u/a..b/c",              true,  "dots inside a name hide nothing"},
      {"/home/u",            "/home/u/../etc",              false, "a way back out is not inside"},
      {"/home/u",            "/home/u/x/..",                false, "nor one ending there"},
      {"",                   "/home/u",                     false, "no folder"},
      {"home/u",             "home/u/x",                    false, "a relative folder allows nothing"},
      // clang-format on
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathWhitelistConfig::covers(c.folder, c.destination), c.covered) << c.shows;
}

// No allowance ever takes the root, the home folder itself, a folder above
// it, or the system's trees: a "yes" there would hand a page the user's
// settings or the machine's programs.
TEST(PathWhitelistNeverAllowed, TheRootTheHomeAndTheSystemFoldersAreNeverAllowed) {
  struct Case {
    const char* folder;
    bool refused;
    const char* shows;
  };
  // The home is refused together with its parents but not its contents, while a system folder is
  // refused with everything inside it. Here too whole names are compared, which keeps "/usr2"
  // apart from "/usr" and "/home/user" apart from "/home/u".
  const Case cases[] = {
      // clang-format off
      {"/",                        true,  "the root folder"},
      {"//",                       true,  "the root written with two slashes"},
      {"/home/u",                  true,  "the home folder itself"},
      {"/home/u/",                 true,  "the home folder with a closing slash"},
      {"/home",                    true,  "the folder above the home"},
      {"/etc",                     true,  "a system folder"},
      {"/etc/xdg/autostart",       true,  "inside a system folder"},
      {"/usr/local/bin",           true,  "deep inside a system folder"},
      {"/var/tmp",                 true,  "the system's variable data"},
      {"/root",                    true,  "the administrator's home"},
      {"relative/x",               true,  "a relative path"},
      {"",                         true,  "no folder"},
      {"/home/u/Downloads",        false, "a plain folder of the home"},
      {"/home/u/Documents/2026",   false, "deeper in the home"},
      {"/home/user",               false, "a sibling whose name begins like the home"},
      {"/srv/share",               false, "a data folder outside the home"},
      {"/usr2",                    false, "a name that merely begins like a system folder"},
      {"/tmp/x",                   false, "a temporary folder"},
      // clang-format on
  };
  for (const Case& c : cases) {
    // The result is the reason for refusing, and an empty string means no objection. The home is
    // passed in, so the table gives the same answers under whichever account the tests run.
    const std::string reason = PathWhitelistConfig::neverAllowed(c.folder, "/home/u");
    EXPECT_EQ(!reason.empty(), c.refused) << c.shows << ": " << reason;
  }
  // "/tmp/x" passes in the table above, yet "/tmp/t1" is refused here because the given home lies
  // inside it. The refusal follows from the home argument, not from a fixed "/home".
  EXPECT_NE(PathWhitelistConfig::neverAllowed("/tmp/t1", "/tmp/t1/home"), "")
      << "a folder that holds a home in a temporary folder";
}
