// The launcher's migrations of an older data folder: the exclusion lists move
// out of the manifest folder, and upload lists are removed. Real trees in a
// temporary home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "framework/process/app_environment.h"
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

// Every path below `root`, relative, folders ending in "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  // A folder that does not exist counts as empty. The iterator would throw on it, and several
  // cases expect no exclusion or saved folder.
  if (!fs::exists(root)) return paths;
  // The iterator lists a link to a folder but does not enter it, so files outside the root never
  // appear in the set.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_directory looks through a link, hence the second test: a link to a folder is listed
    // without the slash, which tells it from a real folder.
    paths.insert(entry.path().lexically_relative(root).string() +
                 (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  return paths;
}

// Makes the missing parent folders first, since opening a file does not create them. The temporary
// stream is closed at the end of its statement, so the content is on disk when the call returns.
void put(const fs::path& file, const std::string& content = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// The order of the members matters, as they are initialised from top to bottom: the temporary home
// has to stand before AppEnvironment is created and asked for its folders.
struct Folders {
  // Lets the writer's INFO lines through, because the tests count them.
  ScopedLoggerLevel level{"AutoDeliveryExclusionFileWriter", logger::INFO};
  TempHome home;
  std::shared_ptr<AppEnvironment> environment = AppEnvironment::create();
  fs::path manifest = environment->getManifestFolder().toString();
  fs::path exclusion = environment->getExclusionFolder().toString();
  fs::path saved = environment->getSavedManifestFolder().toString();
};

// Each case fills a fresh home, runs the move once and compares both resulting trees, the return
// value and the log.
TEST(ExclusionMigration, ListsLeaveTheManifestFolderAndNothingUncopiedIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(Folders&)> before;
    std::set<std::string> exclusion;
    std::set<std::string> saved;
    // Stands for two things at once: the move returns false, and the separation error is in the
    // log.
    bool error;
  };
  const std::vector<Case> cases = {
      {"exclusion folder present: nothing to do",
       [](Folders& f) {
         // An exclusion folder that is already there ends the matter: m1.xml in temp is not
         // copied, and the saved tree stays empty.
         put(f.exclusion / "A1.json");
         put(f.manifest / "temp" / "m1.xml");
       },
       {"A1.json"},
       {},
       false},
      {"lists and two saved manifests",
       [](Folders& f) {
         put(f.manifest / "A1.json");
         put(f.manifest / "DOWNLOAD" / "B2.json");
         // Both files go to the saved folder and temp is gone from what moves on, so the exclusion
         // tree has no "temp/" in it.
         put(f.manifest / "temp" / "m1.xml", "one");
         put(f.manifest / "temp" / "m2.xml", "two");
       },
       {"A1.json", "DOWNLOAD/", "DOWNLOAD/B2.json"},
       {"m1.xml", "m2.xml"},
       false},
      {"no temp folder: moved, and the separation error logged",
       [](Folders& f) { put(f.manifest / "A1.json"); },
       {"A1.json"},
       {},
       true},
      {"an entry that cannot be copied keeps temp whole",
       [](Folders& f) {
         put(f.manifest / "A1.json");
         put(f.manifest / "temp" / "m1.xml");
         // A named pipe is no regular file and cannot be copied. m1.xml still reaches the saved
         // folder, but temp is then not removed and travels along with both entries, so nothing is
         // lost. The put before this line has to come first, as it makes the temp folder.
         ASSERT_EQ(mkfifo((f.manifest / "temp" / "pipe").c_str(), 0600), 0);
       },
       {"A1.json", "temp/", "temp/m1.xml", "temp/pipe"},
       {"m1.xml"},
       true},
      {"nothing there", [](Folders&) {}, {}, {}, false},
      // The current layout, as the programs leave it after a transfer: its
      // manifests stay where they wait to be posted.
      {"the current layout's folders alone: nothing to move",
       [](Folders& f) {
         // Manifests alone do not count as an old layout. Moving here would take waiting.json away
         // from the place where it is looked for.
         put(f.manifest / "temp" / "new.json");
         put(f.manifest / "interactive" / "waiting.json");
         put(f.manifest / "saved" / "posted.json");
       },
       {},
       {"posted.json"},
       false},
      {"a manifest folder just made: nothing to move",
       [](Folders& f) { fs::create_directories(f.manifest); },
       {},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    c.before(f);
    // Taken after the case has filled the folders and before the move, to tell a list that was
    // there from one that was moved in.
    const std::set<std::string> exclusionBefore = tree(f.exclusion);
    LogCapture capture;
    const AutoDeliveryExclusionFileWriter writer(f.environment);
    EXPECT_EQ(writer.moveExclusionListsToExclusionFolder(), !c.error);
    EXPECT_EQ(tree(f.exclusion), c.exclusion);
    EXPECT_EQ(tree(f.saved), c.saved);
    EXPECT_EQ(
        capture.count(logger::ERROR, "Cannot separate Manifest & Exclusion list folders") != 0,
        c.error);
    // When lists were already in place, or none arrived, nothing was moved, and the log must not
    // report a move.
    if (!exclusionBefore.empty() || c.exclusion.empty()) {
      EXPECT_EQ(capture.count(logger::INFO), 0u);
    }
  }
}

// Puts real folders, a plain file and a link under the same name, so that the name alone cannot
// decide what is removed.
TEST(ExclusionMigration, OnlyFoldersNamedUploadAreRemovedAndNoLinkIsFollowed) {
  Folders f;
  TempDir outside;
  put(outside.path() / "UPLOAD" / "keep.json");
  put(f.exclusion / "UPLOAD" / "u1.json");
  put(f.exclusion / "portal" / "sub" / "UPLOAD" / "u2.json");
  // The parent exists already through the line before. This one is a file, so it has to survive.
  put(f.exclusion / "portal" / "UPLOAD");  // a file of that name
  put(f.exclusion / "DOWNLOAD" / "d1.json");
  fs::create_directories(f.exclusion / "linked");
  // Removing through this link would delete keep.json outside the exclusion folder. The link
  // itself stays too.
  fs::create_directory_symlink(outside.path() / "UPLOAD", f.exclusion / "linked" / "UPLOAD");
  LogCapture capture;
  AutoDeliveryExclusionFileWriter(f.environment).removeUploadExclusionLists();
  EXPECT_EQ(tree(f.exclusion),
            (std::set<std::string>{"DOWNLOAD/", "DOWNLOAD/d1.json", "portal/", "portal/UPLOAD",
                                   "portal/sub/", "linked/", "linked/UPLOAD"}));
  EXPECT_TRUE(fs::exists(outside.path() / "UPLOAD" / "keep.json"));
  // One line for each folder removed: the one at the top and the one two levels down in
  // portal/sub. The file and the link give none.
  EXPECT_EQ(capture.count(logger::INFO, "upload exclusion lists are not supported"), 2u);
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
}

}  // namespace
