// What the user chose and what a page's request adds to it: the file
// detector's memory per page (originators, the ring's capacity, deleted
// files, exact comparison) and the folder detector's whitelist ("~", ".",
// "..", links, sibling folders whose names only begin alike, Downloads
// before and after the first choice).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/browser/injection_detectors.h"

using namespace brevanto::test;

namespace {

namespace fs = std::filesystem;

UserCommandMessage selection(UserCommandType type, const std::string& originator,
                             const std::vector<std::string>& paths,
                             const std::string& session = "s-1") {
  UserCommandMessage m(type);
  m.setParam("originator", originator);
  m.setParam("session", session);
  m.setParam("filelist", UserCommandMessage::encodeStringList(paths));
  return m;
}

std::vector<std::string> list(std::initializer_list<std::string> paths) { return paths; }

Json::Value transferConfig(const std::string& text) {
  Json::Value value;
  json_forms::read(text, value);
  return value;
}

}  // namespace

TEST(FileInjection, ReportsEveryFileThePageDidNotHaveTheUserChoose) {
  FileInjectionDetector files(2);
  files.recordSelection("O", {"/h/A", "/h/B"});
  struct Case {
    const char* originator;
    std::set<std::string> requested;
    std::vector<std::string> injected;
  };
  const Case cases[] = {
      {"O", {"/h/A", "/h/C"}, {"/h/C"}}, {"P", {"/h/A", "/h/C"}, {"/h/A", "/h/C"}},
      {"O", {"/h/./A"}, {"/h/./A"}},  // the same file written otherwise
      {"O", {"/h/a"}, {"/h/a"}},      // other letter case
      {"O", {"/h/A", "/h/B"}, {}},       {"O", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(files.detect(c.originator, c.requested), c.injected) << c.originator;

  files.recordSelection("O", {"/h/C"});  // selections add up
  EXPECT_EQ(files.detect("O", {"/h/A", "/h/C"}), list({}));
  files.removeDeletedFiles(R"({"filelist":[{"path":"/h/A"}]})", "O");
  EXPECT_EQ(files.detect("O", {"/h/A", "/h/C"}), list({"/h/A"}));

  // The ring keeps two pages: the third pushes the first out.
  files.recordSelection("P", {"/p"});
  files.recordSelection("Q", {"/q"});
  EXPECT_EQ(files.detect("O", {"/h/C"}), list({"/h/C"}));
  EXPECT_EQ(files.detect("Q", {"/q"}), list({}));
}

// The one reader of a page's file list: what the engine will read, or a
// refusal with its reason when the list is no text.
TEST(FileInjection, AFileListThatIsNoTextIsRefusedWithItsReason) {
  struct Case {
    const char* config;
    std::set<std::string> paths;
    const char* refusal;  // "" when read
  };
  const std::string files = "com.brevanto.interactivetransfer.engine.files";
  const Case cases[] = {
      {R"({"F": "/h/A\\n/h/B"})", {"/h/A", "/h/B"}, ""},
      {R"({"F": ""})", {}, ""},
      {R"({})", {}, ""},
      {R"({"F": null})", {}, ""},
      {R"({"F": true})", {}, "Transfer files must be a text list of paths, not true"},
      {R"({"F": 7})", {}, "Transfer files must be a text list of paths, not 7"},
      {R"({"F": ["/h/A"]})", {}, "Transfer files must be a text list of paths, not [\"/h/A\"]"},
      {R"({"F": {"a": "/h/A"}})", {}, "Transfer files must be a text list of paths, not {\"a\":\"/h/A\"}"},
  };
  for (const Case& c : cases) {
    std::string text = c.config;
    const std::size_t at = text.find("\"F\"");
    if (at != std::string::npos) text.replace(at + 1, 1, files);
    const FileInjectionDetector::UploadFiles read =
        FileInjectionDetector::uploadFiles(transferConfig(text));
    EXPECT_EQ(read.paths, c.paths) << text;
    EXPECT_EQ(read.refusal, c.refusal) << text;
  }
  EXPECT_TRUE(FileInjectionDetector::uploadFiles(Json::Value("not an object")).paths.empty());
}

TEST(FileInjection, LearnsFromTheChoosersResultsOnTheBus) {
  auto bus = std::make_shared<EventNotifier>();
  ioc::Container::add<IEventNotifier>(bus);
  {
    FileInjectionDetector files(100);
    files.subscribe();
    bus->notify(selection(UserCommandType::FILE_SELECTION_RESULT, "O", {"/h/A"}));
    const std::string page = FileInjectionDetector::pageOf("s-1", "O");
    EXPECT_TRUE(wait_until([&] { return files.detect(page, {"/h/A"}).empty(); }));
    // The same originator in another session chose nothing.
    EXPECT_EQ(files.detect(FileInjectionDetector::pageOf("s-2", "O"), {"/h/A"}), list({"/h/A"}));
    UserCommandMessage broken(UserCommandType::FILE_SELECTION_RESULT);
    broken.setParam("originator", "O");
    broken.setParam("filelist", "not an array");
    bus->notify(broken);
    const FileInjectionDetector::UploadFiles sources = FileInjectionDetector::uploadFiles(
        transferConfig(R"({"com.brevanto.interactivetransfer.engine.files": "/h/A\n/h/B"})"));
    EXPECT_EQ(files.detect(page, sources.paths), list({"/h/B"}));
  }
  bus->stop();
  ioc::Container::clear();
}

TEST(FolderInjection, DestinationsMustLieInAWhitelistedFolderAfterResolution) {
  TempHome home;
  const fs::path h = home.path();
  fs::create_directories(h / "Downloads" / "in");
  fs::create_directories(h / "P" / "sub");
  fs::create_directories(h / "P-other");
  fs::create_directories(h / "elsewhere");
  fs::create_symlink(h / "elsewhere", h / "P" / "link-out");
  auto bus = std::make_shared<EventNotifier>();
  ioc::Container::add<IEventNotifier>(bus);
  {
    FolderInjectionDetector folders(100, fileops::FilePath((h / "whitelist.json").string()),
                                    {(h / "Downloads").string()});
    folders.subscribe();
    const std::string H = h.string();
    // Downloads only, until the user chooses a folder.
    EXPECT_EQ(folders.detect("O", {H + "/Downloads/in", "~/Downloads/in", H + "/Downloads"}),
              list({}));
    EXPECT_EQ(folders.detect("O", {H + "/P"}), list({H + "/P"}));

    bus->notify(selection(UserCommandType::FOLDER_SELECTION_RESULT, "O", {H + "/P"}));
    ASSERT_TRUE(wait_until([&] { return folders.detect("O", {H + "/P"}).empty(); }));
    struct Case {
      std::string destination;
      bool injected;
    };
    const Case cases[] = {
        {H + "/P", false},
        {H + "/P/", false},
        {H + "/P/sub", false},
        {H + "/P/./sub", false},
        {H + "/P/new/folder", false},  // not there yet, still inside
        {H + "/P/sub/../sub", false},
        {H + "/P/..", true},  // the parent
        {H + "/P/../P-other", true},
        {H + "/P-other", true},     // a sibling whose name begins alike
        {H + "/P/link-out", true},  // a link out of the folder
        {H + "/P/link-out/x", true},
        {H + "/P/.config/autostart", true},  // a hidden folder inside it: asked
        {H + "/P/sub/.hidden", true},
        {H + "/P/.hidden/../sub", false},  // resolved first: no hidden part left
        {H, true},
        {H + "/Downloads/in", true},  // no longer whitelisted
        {"P/sub", true},              // not absolute
        {".", true},
        {"", true},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(folders.detect("O", {c.destination}).size(), c.injected ? 1u : 0u) << c.destination;
    }
    // The choice is stored and outlives this detector.
    FolderInjectionDetector again(100, fileops::FilePath((h / "whitelist.json").string()), {});
    again.subscribe();
    EXPECT_EQ(again.detect("O", {H + "/P/sub"}), list({}));
    // A hidden folder the user allowed itself takes downloads, and the
    // plain folders inside it.
    again.addToWhitelist(H + "/P/.config/autostart");
    EXPECT_EQ(again.detect("O", {H + "/P/.config/autostart", H + "/P/.config/autostart/in"}),
              list({}));
    EXPECT_EQ(again.detect("O", {H + "/P/.config"}), list({H + "/P/.config"}));
  }
  bus->stop();
  ioc::Container::clear();
}

// No allowance is ever given for the root, the home folder or a folder
// above it, or a system folder: one kept in the whitelist file allows
// nothing, none is added (a chooser's pick included), and a download's
// grant names only a folder that may be allowed.
TEST(FolderInjection, NoAllowanceIsEverGivenForTheRootTheHomeOrASystemFolder) {
  TempHome home;
  const fs::path h = fs::canonical(home.path());
  const std::string H = h.string();
  fs::create_directories(h / "P" / "sub");
  const fs::path file = h / "whitelist.json";
  std::ofstream(file) << R"({"folder-whitelist": ["/", ")" + H + R"(", "/etc", ")" + H +
                             R"(/P"]})";
  auto bus = std::make_shared<EventNotifier>();
  ioc::Container::add<IEventNotifier>(bus);
  {
    FolderInjectionDetector folders(100, fileops::FilePath(file.string()), {});
    folders.subscribe();
    EXPECT_EQ(folders.detect("O", {H + "/Documents", "/etc/cron.d", "/tmp"}),
              list({"/etc/cron.d", "/tmp", H + "/Documents"}));
    EXPECT_EQ(folders.detect("O", {H + "/P/sub"}), list({}));
    EXPECT_EQ(folders.allowedFolderOf(H + "/P/sub"), H + "/P");
    EXPECT_EQ(folders.allowedFolderOf(H + "/Documents"), "");

    EXPECT_EQ(folders.addToWhitelist(H), "it is the home folder itself, which holds your settings and programs");
    EXPECT_EQ(folders.addToWhitelist(h.parent_path().string()),
              "it holds the home folder, with your settings and programs");
    EXPECT_EQ(folders.addToWhitelist("/usr/local/bin"), "it is a system folder (/usr)");
    bus->notify(selection(UserCommandType::FOLDER_SELECTION_RESULT, "O", {"/"}));
    EXPECT_EQ(folders.addToWhitelist(H + "/Q"), "");
    ASSERT_TRUE(wait_until([&] { return folders.detect("O", {H + "/Q"}).empty(); }));
    EXPECT_EQ(folders.detect("O", {"/tmp"}), list({"/tmp"})) << "the root was added";
    // Only the folder that may be allowed was added; what was kept stays as it was.
    EXPECT_EQ(PathWhitelistConfig::readPaths(fileops::FilePath(file.string())),
              (std::vector<std::string>{H + "/Q", "/", H, "/etc", H + "/P"}));
  }
  bus->stop();
  ioc::Container::clear();
}

TEST(FolderInjection, AnEmptyWhitelistReportsEveryDestination) {
  TempHome home;
  auto bus = std::make_shared<EventNotifier>();
  ioc::Container::add<IEventNotifier>(bus);
  {
    FolderInjectionDetector folders(
        100, fileops::FilePath((home.path() / "whitelist.json").string()), {});
    folders.subscribe();
    EXPECT_EQ(folders.detect("O", {"/", "/tmp"}), list({"/", "/tmp"}));
  }
  bus->stop();
  ioc::Container::clear();
}
