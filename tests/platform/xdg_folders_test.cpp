/*
 * Checks where configuration, data, state and log folders are placed, depending on the XDG
 * variables, HOME and the password database. Each test sets or unsets the variables through a
 * ScopedEnv and then asks for the folders. An absolute XDG path is used as given; otherwise the
 * usual folder under the home folder takes its place.
 */
#include "platform/xdg_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::ScopedEnv;

// nullopt leaves a variable unset, while an empty string sets it to nothing; both must lead to the
// same folder.
struct Case {
  const char* shows;
  std::optional<std::string> home;
  std::optional<std::string> stateHome;
  std::string logFolder;
};

TEST(XdgFolders, TheLogFolderFollowsTheStateHomeAndFallsBackToHome) {
  const Case cases[] = {
      {"state home set", "/h/user", "/s/state", "/s/state/Brevanto/logs"},
      {"state home unset", "/h/user", std::nullopt, "/h/user/.local/state/Brevanto/logs"},
      {"state home empty", "/h/user", "", "/h/user/.local/state/Brevanto/logs"},
      {"a relative state home is invalid", "/h/user", "rel/state",
       "/h/user/.local/state/Brevanto/logs"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.home) env.set("HOME", *c.home); else env.unset("HOME");
    if (c.stateHome) env.set("XDG_STATE_HOME", *c.stateHome); else env.unset("XDG_STATE_HOME");
    EXPECT_EQ(platform::productLogFolder().string(), c.logFolder) << c.shows;
  }
}

TEST(XdgFolders, ConfigurationAndDataFoldersFollowTheirVariables) {
  ScopedEnv env;
  env.set("HOME", "/h/user");
  env.set("XDG_CONFIG_HOME", "/c/config");
  // A relative path is not accepted, so the data folder falls back to the one under HOME.
  env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(platform::configHome().string(), "/c/config");
  EXPECT_EQ(platform::dataHome().string(), "/h/user/.local/share");
  env.unset("XDG_CONFIG_HOME");
  env.set("XDG_DATA_HOME", "/d/data");
  // The variables changed since the first calls, so the folders must be worked out anew on each
  // call.
  EXPECT_EQ(platform::configHome().string(), "/h/user/.config");
  EXPECT_EQ(platform::dataHome().string(), "/d/data");
}

TEST(XdgFolders, WithoutHomeTheAccountsHomeFolderIsUsed) {
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
    GTEST_SKIP() << "this user has no home folder in the password database";
  }
  // Copied now, because getpwuid may reuse its storage when the code under test looks up the
  // account itself.
  const std::string expected = entry->pw_dir;
  ScopedEnv env;
  env.unset("HOME");
  // Otherwise a state home set by the caller would hide the fallback checked last.
  env.unset("XDG_STATE_HOME");
  EXPECT_EQ(platform::homeFolder().string(), expected);
  EXPECT_EQ(platform::stateHome().string(), expected + "/.local/state");
}

}  // namespace
