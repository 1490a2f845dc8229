// The launch agent on a machine whose systemctl is a recording stub: which
// unit files and entries are written, which systemctl calls are made, and
// that a failing or hanging tool is a failure.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/process_control/auto_launch_registration.h"
#include "tests/support/temp_dir.h"

#ifndef BREVANTO_AUTOLAUNCH_TEMPLATES
#error "needs BREVANTO_AUTOLAUNCH_TEMPLATES, the folder of the launch agent's templates"
#endif

using brevanto::test::TempDir;

namespace {

// Fixture that points a registration at temporary folders. stub_ holds the systemctl script, its
// flag files and its log of calls; home_ receives the units or the autostart entry. Tests that
// change places_ make a new registration afterwards.
class LaunchAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every call; "show-environment" fails while "no-manager" exists,
    // any other sub-command fails while "fail-<sub-command>" exists and
    // hangs while "hang" exists.
    const std::string dir = stub_.str();
    // The call is logged before any flag is looked at, so failed and hanging calls appear in the
    // log too. "$2" is the sub-command, because "$1" is "--user". show-environment is answered
    // ahead of the hang check: with "hang" set a user manager is still found and a later call is
    // the one that hangs. exec puts sleep in the shell's place, so ending the tool's process
    // leaves no sleep behind.
    stub_.write("systemctl",
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >> '" +
                    dir +
                    "/calls'\n"
                    "case \"$2\" in show-environment) [ -e '" +
                    dir +
                    "/no-manager' ] && exit 1; exit 0;; esac\n"
                    "[ -e '" +
                    dir +
                    "/hang' ] && exec sleep 60\n"
                    "[ -e '" +
                    dir +
                    "/fail-'\"$2\" ] && exit 3\n"
                    "exit 0\n");
    // The stub is run by its path, which needs the execute bit.
    chmod((stub_ / "systemctl").c_str(), 0755);
    places_.templateFolder = BREVANTO_AUTOLAUNCH_TEMPLATES;
    places_.unitFolder = home_ / "config/systemd/user";
    places_.autostartFolder = home_ / "config/autostart";
    // The space needs quoting and the "%" needs doubling, so each test that looks for the
    // launcher's line covers both.
    places_.launcher = "/opt/Brevanto 100%/bin/brevanto-app";
    places_.systemctl = (stub_ / "systemctl").string();
    // Ample for a stub that answers at once; the test of a hanging tool sets a short bound
    // instead.
    places_.toolBound = std::chrono::seconds(20);
  }

  // Returns one string per systemctl call, in order, with its arguments joined by spaces; empty
  // when nothing was called.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text =
        std::filesystem::exists(stub_ / "calls") ? TempDir::read(stub_ / "calls") : "";
    // For "a\nb\n" the ends are 1 and 3, and at moves from 0 to 2 to 4, the size. Each record must
    // end in a newline, as the stub's printf writes it: without one, end would be npos, end + 1
    // would wrap to 0 and the loop would start over.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // Removing a log that does not exist is no error, so this may come before the first call.
  void clearCalls() const { std::filesystem::remove(stub_ / "calls"); }
  // The stub tests only that the file exists, so empty content will do. A flag holds for later
  // calls until the test removes it.
  void flag(const std::string& name) const { stub_.write(name, ""); }
  std::string unit(const std::string& name) const {
    return TempDir::read(places_.unitFolder / name);
  }
  std::string entry() const {
    return TempDir::read(places_.autostartFolder / UserAgentRegistration::kAutostartName);
  }

  TempDir stub_;
  TempDir home_;
  UserAgentRegistration::Places places_;
};

}  // namespace

TEST_F(LaunchAgent, WithAUserManagerTheTimerIsWrittenAndEnabled) {
  UserAgentRegistration agent(places_);
  EXPECT_FALSE(agent.plistExists());
  ASSERT_TRUE(agent.enableAutoLaunch(900));
  EXPECT_EQ(agent.mechanism(), UserAgentRegistration::Mechanism::systemd);
  EXPECT_TRUE(agent.plistExists());
  // The reload has to come between writing the units and enabling the timer, since systemd reads
  // changed unit files only then. "--now" also starts the timer instead of leaving it for the next
  // login.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                               "--user enable --now brevanto-app-check.timer"}));
  EXPECT_NE(unit("brevanto-app-check.service")
                .find("ExecStart=\"/opt/Brevanto 100%%/bin/brevanto-app\" --checkRunning\n"),
            std::string::npos)
      << unit("brevanto-app-check.service");
  // The line break in the searched text keeps a longer number, such as 9000, from matching.
  EXPECT_NE(unit("brevanto-app-check.timer").find("OnUnitActiveSec=900\n"), std::string::npos);
  EXPECT_EQ(unit("brevanto-app-check.timer").find('@'), std::string::npos)
      << "every placeholder is filled";
  EXPECT_FALSE(std::filesystem::exists(places_.autostartFolder));

  // Again with another interval: the running timer is disabled first.
  clearCalls();
  ASSERT_TRUE(agent.enableAutoLaunch(60));
  // With the files already there, enabling first goes through the same two calls as an unload,
  // then through the usual three. That is why show-environment appears twice.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment",
                                               "--user disable --now brevanto-app-check.timer",
                                               "--user show-environment", "--user daemon-reload",
                                               "--user enable --now brevanto-app-check.timer"}));
  EXPECT_NE(unit("brevanto-app-check.timer").find("OnUnitActiveSec=60\n"), std::string::npos);

  clearCalls();
  EXPECT_TRUE(agent.unloadPlist());
  // The unload looks for the manager again before it disables the timer.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment",
                                               "--user disable --now brevanto-app-check.timer"}));
  EXPECT_TRUE(agent.plistExists()) << "unloading keeps the files";
}

TEST_F(LaunchAgent, WithoutAUserManagerAnAutostartEntryTakesItsPlace) {
  // show-environment now exits with 1, which is how a session without a user manager looks to the
  // registration.
  flag("no-manager");
  UserAgentRegistration agent(places_);
  ASSERT_TRUE(agent.enableAutoLaunch(900));
  EXPECT_EQ(agent.mechanism(), UserAgentRegistration::Mechanism::autostart);
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment"})) << "nothing to enable";
  EXPECT_NE(entry().find("Exec=\"/opt/Brevanto 100%%/bin/brevanto-app\" --checkRunning\n"),
            std::string::npos)
      << entry();
  EXPECT_NE(entry().find("Hidden=false\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(places_.unitFolder));

  // Without a manager, unloading changes the entry itself: Hidden goes from false to true and the
  // file stays.
  EXPECT_TRUE(agent.unloadPlist());
  EXPECT_NE(entry().find("Hidden=true\n"), std::string::npos)
      << "a hidden entry is skipped at login";
  EXPECT_TRUE(agent.plistExists());
  // Enabling over a hidden entry must make it visible again, not take the existing file as enough.
  ASSERT_TRUE(agent.enableAutoLaunch(900));
  EXPECT_NE(entry().find("Hidden=false\n"), std::string::npos);
}

TEST_F(LaunchAgent, TheToolsFailureIsAFailure) {
  for (const char* failing : {"fail-daemon-reload", "fail-enable"}) {
    SCOPED_TRACE(failing);
    flag(failing);
    UserAgentRegistration agent(places_);
    EXPECT_FALSE(agent.enableAutoLaunch(900));
    // Removed so that the second pass fails through "enable" alone, with the reload working again.
    std::filesystem::remove(stub_ / failing);
  }
  // Set only after the loop, so that no failure seen there can come from a disable.
  flag("fail-disable");
  UserAgentRegistration agent(places_);
  EXPECT_FALSE(agent.unloadPlist());
}

TEST_F(LaunchAgent, AHangingToolIsEndedAtTheBound) {
  UserAgentRegistration ready(places_);
  // The files are written before the stub hangs, so the load below has something to load and fails
  // because of the tool alone.
  ASSERT_TRUE(ready.writePlist(900));
  flag("hang");
  places_.toolBound = std::chrono::milliseconds(300);
  UserAgentRegistration agent(places_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(agent.loadPlist());
  // Ten seconds lies well between the 300 ms bound and the stub's 60 s sleep: a load that waited
  // for the tool would miss it, a slow machine should not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(LaunchAgent, NothingIsWrittenWithoutATemplateOrForAnUnwritablePath) {
  {
    // Each block changes a copy, so the second one has the real template folder again and fails
    // for its path only.
    auto places = places_;
    places.templateFolder = home_ / "no-templates";
    UserAgentRegistration agent(places);
    EXPECT_FALSE(agent.enableAutoLaunch(900));
    EXPECT_FALSE(agent.plistExists());
  }
  {
    auto places = places_;
    // Written as it stands, the first line break would end ExecStart and the rest would be read as
    // a section and a command of its own.
    places.launcher = "/opt/brevanto\n[Service]\nExecStartPre=/bin/evil";
    UserAgentRegistration agent(places);
    EXPECT_FALSE(agent.enableAutoLaunch(900)) << "a line break would add lines to the unit";
    EXPECT_FALSE(agent.plistExists());
  }
}

// What either format would expand or end inside the quoted launcher path
// is escaped, so the program started is the one at that path: systemd
// expands "$NAME" and "%x" even inside quotes, a desktop entry's Exec takes
// "$" and "`" from a shell's rules and doubles every backslash once more.
TEST_F(LaunchAgent, TheLauncherPathIsStartedAsItStandsByEitherManager) {
  // One path with the line expected in each format, without the argument. A "$" becomes "$$" in
  // the unit and two backslashes and "$" in the entry. One backslash becomes two in the unit and
  // four in the entry. A backtick stays as it is in the unit but gets two backslashes in the
  // entry.
  struct Case {
    const char* path;
    const char* execStart;  // the unit's line
    const char* exec;       // the autostart entry's line
  };
  // clang-format off
  const Case cases[] = {
      {"/home/a$HOME/bin/brevanto-app",
       "ExecStart=\"/home/a$$HOME/bin/brevanto-app\"",
       "Exec=\"/home/a\\\\$HOME/bin/brevanto-app\""},
      {"/opt/${X}$/brevanto-app",
       "ExecStart=\"/opt/$${X}$$/brevanto-app\"",
       "Exec=\"/opt/\\\\${X}\\\\$/brevanto-app\""},
      {"/opt/100%h/brevanto-app",
       "ExecStart=\"/opt/100%%h/brevanto-app\"",
       "Exec=\"/opt/100%%h/brevanto-app\""},
      {"/opt/say \"hi\"/back\\slash/`tick`/brevanto-app",
       "ExecStart=\"/opt/say \\\"hi\\\"/back\\\\slash/`tick`/brevanto-app\"",
       "Exec=\"/opt/say \\\\\"hi\\\\\"/back\\\\\\\\slash/\\\\`tick\\\\`/brevanto-app\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    places_.launcher = c.path;
    // The case before left this flag set; with it the unit would not be written for this path.
    std::filesystem::remove(stub_ / "no-manager");
    ASSERT_TRUE(UserAgentRegistration(places_).enableAutoLaunch(900));
    // The argument follows the closing quote, so it reaches the program as a separate word and not
    // as part of the path.
    EXPECT_NE(unit(UserAgentRegistration::kServiceName)
                  .find(std::string(c.execStart) + " --checkRunning\n"),
              std::string::npos)
        << unit(UserAgentRegistration::kServiceName);
    flag("no-manager");
    ASSERT_TRUE(UserAgentRegistration(places_).enableAutoLaunch(900));
    EXPECT_NE(entry().find(std::string(c.exec) + " --checkRunning\n"), std::string::npos)
        << entry();
  }
}

TEST_F(LaunchAgent, AUnitFileThatIsALinkIsReplacedNotWrittenThrough) {
  const auto outside = home_.write("outside", "keep me");
  std::filesystem::create_directories(places_.unitFolder);
  // The timer's name leads to a file outside the unit folder. Opening that name for writing would
  // overwrite the target, so the content of "outside" and the kind of the new file are both
  // checked.
  std::filesystem::create_symlink(outside, places_.unitFolder / UserAgentRegistration::kTimerName);
  UserAgentRegistration agent(places_);
  ASSERT_TRUE(agent.writePlist(900));
  EXPECT_EQ(TempDir::read(outside), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(places_.unitFolder / UserAgentRegistration::kTimerName));
}

// An update unloads the agent before it starts the launcher and loads it
// again when that start fails: with either manager the product must come
// back at the next login or interval, and a load that cannot take effect
// says so.
TEST_F(LaunchAgent, LoadingAfterAnUnloadPutsTheAgentBackInUse) {
  struct Case {
    const char* manager;
    bool userManager;
    // The calls expected after the show-environment that every load begins with; none where the
    // entry file does the work.
    std::vector<std::string> loadCalls;
  };
  const std::vector<Case> cases = {
      {"systemd user manager",
       true,
       {"--user daemon-reload", "--user enable --now brevanto-app-check.timer"}},
      {"no user manager: autostart entry", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    // The home starts empty for each case, so units from the first cannot pass for the work of the
    // second. The folder itself goes too and is made again.
    std::filesystem::remove_all(home_.path());
    std::filesystem::create_directories(home_.path());
    std::filesystem::remove(stub_ / "no-manager");
    if (!c.userManager) flag("no-manager");
    ASSERT_TRUE(UserAgentRegistration(places_).enableAutoLaunch(900));
    // Each caller makes its own: the update service's registration is not
    // the one that wrote the files.
    ASSERT_TRUE(UserAgentRegistration(places_).unloadPlist());
    if (!c.userManager) EXPECT_NE(entry().find("Hidden=true\n"), std::string::npos) << entry();
    // Drops the calls of the enable and the unload, leaving only those of the load to compare.
    clearCalls();
    UserAgentRegistration agent(places_);
    EXPECT_TRUE(agent.loadPlist());
    std::vector<std::string> expected{"--user show-environment"};
    expected.insert(expected.end(), c.loadCalls.begin(), c.loadCalls.end());
    EXPECT_EQ(calls(), expected);
    // The load must turn Hidden back to false in place: no "Hidden=true" may remain beside it, and
    // the Exec line must come through unchanged.
    if (!c.userManager) {
      EXPECT_NE(entry().find("Hidden=false\n"), std::string::npos) << entry();
      EXPECT_EQ(entry().find("Hidden=true"), std::string::npos) << entry();
      EXPECT_NE(entry().find("Exec=\"/opt/Brevanto 100%%/bin/brevanto-app\" --checkRunning\n"),
                std::string::npos)
          << "the rest of the entry stays: " << entry();
    }
  }
}

// Without a user manager a load only makes an existing entry visible. With none there it has
// nothing to act on and must report that, not create one.
TEST_F(LaunchAgent, LoadingAnAutostartEntryThatIsNotThereIsAFailure) {
  flag("no-manager");
  UserAgentRegistration agent(places_);
  EXPECT_FALSE(agent.loadPlist());
  EXPECT_FALSE(agent.plistExists()) << "a load writes nothing";
}
