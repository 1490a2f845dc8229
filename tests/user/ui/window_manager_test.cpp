// The window manager at the end of start-up, and the user's settings in the
// user defaults.

#include <gtest/gtest.h>

#include <memory>

#include "framework/process/event_notifier.h"
#include "tests/support/recording_screen.h"
#include "tests/support/temp_dir.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/brevanto_user_window_manager.h"

using namespace brevanto::test;

namespace {

// Starts a window manager twice on a recorded screen and checks by address that its control, menu
// bar controller and menu stay the same, then swaps its user configuration. The settings tests
// need no screen: they write a defaults file in a temporary folder and read it back through a new
// UserDefaults, so that the values checked come from the disk.
TEST(WindowManager, StartingTwiceConfiguresTheSameControlAndShowsOneItem) {
  RecordingScreen screen;
  NotificationCenter center;
  auto bus = std::make_shared<EventNotifier>();
  ui::BrevantoUserWindowManager::Parts parts;
  parts.screen = &screen;
  parts.center = &center;
  parts.bus = [bus] { return bus; };
  parts.version = "2.4.1";
  ui::BrevantoUserWindowManager manager(parts);
  ASSERT_NE(manager.autoUpdateControl(), nullptr) << "the update dialogs are listened for";
  ui::BrevantoUIControl* control = &manager.uiControl();
  manager.start();
  ui::MenuBarController* bar = control->getMenuBarController();
  manager.start();
  EXPECT_EQ(&manager.uiControl(), control);
  EXPECT_EQ(control->getMenuBarController(), bar) << "configured again, nothing new made";
  std::size_t items = 0;
  // The main loop is first run here, so work that the two starts posted to it can run before the
  // items are counted.
  ASSERT_TRUE(play(screen, [&] { onMain(screen, [&] { items = screen.items().size(); }); }));
  EXPECT_EQ(items, 1u);
  EXPECT_EQ(screen.items()[0]->menu, bar->menu());

  const auto held = manager.userConfig();
  manager.setUserConfig(held);
  EXPECT_EQ(manager.userConfig(), held);
  auto replacement = std::make_shared<UserTransferConfiguration>();
  manager.setUserConfig(replacement);
  EXPECT_EQ(manager.userConfig(), replacement);
}

TEST(UserSettings, TheAddressIsKeptAndNothingElseIsStored) {
  TempDir dir;
  const std::string file = (dir.path() / "UserDefaults.json").string();
  {
    // This scope ends before the file is read again, so nothing held in memory can supply the
    // address below.
    UserDefaults defaults{fileops::FilePath(file)};
    ui::UserSettings settings(defaults);
    settings.load();
    EXPECT_FALSE(settings.userEmail.has_value()) << "nothing stored yet";
    EXPECT_TRUE(settings.firstRun);
    settings.userEmail = "user@example.org";
    settings.password = "secret";
    ASSERT_TRUE(settings.save());
  }
  UserDefaults defaults{fileops::FilePath(file)};
  ui::UserSettings settings(defaults);
  settings.load();
  EXPECT_EQ(settings.userEmail, "user@example.org");
  EXPECT_TRUE(settings.password.empty());
  // Searches the raw text, so the password would be found under whatever key it was written.
  EXPECT_EQ(TempDir::read(file).find("secret"), std::string::npos);
}

// A damaged settings file costs the settings, never the program's start.
TEST(UserSettings, AFileNestedTooDeepIsIgnoredAndReplaced) {
  TempDir dir;
  // The brackets balance, so the file is well-formed JSON and only its depth of 5000 arrays is out
  // of the ordinary.
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  const std::string file =
      dir.write("UserDefaults.json", R"({"UserEmail":"old@example.org","x":)" + nested + "}")
          .string();
  std::unique_ptr<UserDefaults> defaults;
  ASSERT_NO_THROW(defaults = std::make_unique<UserDefaults>(fileops::FilePath(file)));
  // The old address stands before the deep part, yet it is not salvaged: the file is dropped as a
  // whole.
  EXPECT_EQ(defaults->stringForKey(user_defaults_keys::kUserEmail), "");
  ASSERT_TRUE(defaults->setString(user_defaults_keys::kUserEmail, "new@example.org"));
  EXPECT_EQ(UserDefaults(fileops::FilePath(file)).stringForKey(user_defaults_keys::kUserEmail),
            "new@example.org");
}

}  // namespace
