/*
 * Checks the service that asks for logs to be cleared by leaving one flag file per program and
 * then calling a function that ends the processes. The order matters: the flags must be there when
 * that function runs, and it must not run if a flag could not be written. Files and links already
 * in a flag's place are covered too.
 */
#include "foundation/logfiles/clear_log_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

// The order counts, because the failure test expects the first name to be the one that is
// reported.
const std::vector<std::string> kFlags = {".delete.BrevantoApp.log", ".delete.BrevantoWatchdog.log",
                                         ".delete.BrevantoUser.log", ".delete.BrevantoClient.log"};

TEST(ClearLogServiceTest, EveryProgramGetsAFlagFileBeforeTheProcessesAreEnded) {
  struct Case {
    const char* shows;
    std::function<void(const fs::path& logs, const TempDir& outside)> plant;
    std::function<void(const fs::path& logs, const TempDir& outside)> check;
  };
  const Case cases[] = {
      {"an empty folder: four new flags", [](auto&, auto&) {},
       [](const fs::path& logs, auto&) {
         for (const std::string& flag : kFlags) {
           // The mask leaves the permission bits proper, which must be read and write for the
           // owner alone.
           EXPECT_EQ(fs::status(logs / flag).permissions() & fs::perms::all,
                     fs::perms::owner_read | fs::perms::owner_write)
               << flag;
         }
       }},
      {"a flag left by an earlier request counts as written",
       [](const fs::path& logs, auto&) { std::ofstream(logs / kFlags[2]) << "earlier"; },
       [](const fs::path& logs, auto&) { EXPECT_EQ(TempDir::read(logs / kFlags[2]), "earlier"); }},
      {"a link to a file counts, and nothing is written through it",
       [](const fs::path& logs, const TempDir& outside) {
         fs::create_symlink(outside.write("kept.txt", "keep me"), logs / kFlags[2]);
       },
       [](const fs::path& logs, const TempDir& outside) {
         EXPECT_EQ(TempDir::read(outside / "kept.txt"), "keep me");
       }},
      {"a dangling link is replaced by the flag; nothing appears where it points",
       [](const fs::path& logs, const TempDir& outside) {
         fs::create_symlink(outside / "made.txt", logs / kFlags[3]);
       },
       [](const fs::path& logs, const TempDir& outside) {
         EXPECT_FALSE(fs::is_symlink(logs / kFlags[3]));
         EXPECT_FALSE(fs::exists(outside / "made.txt"));
       }},
  };
  for (const Case& c : cases) {
    TempDir logs;
    TempDir outside;
    c.plant(logs.path(), outside);
    int ended = 0;
    // The function runs inside createFlagFiles, so these checks see the folder at the very moment
    // the processes would end. The test for existence follows links, so a dangling link would fail
    // it.
    ClearLogService service(fileops::FilePath(logs.str()), [&] {
      for (const std::string& flag : kFlags)
        EXPECT_TRUE(fs::exists(logs / flag)) << c.shows << ": " << flag;
      ++ended;
    });
    service.createFlagFiles();
    EXPECT_EQ(ended, 1) << c.shows;
    for (const std::string& flag : kFlags) {
      // A flag written by the service holds a single blank. Links and the earlier flag are left
      // out here because their content must stay as it was.
      if (!fs::is_symlink(logs / flag) && TempDir::read(logs / flag) != "earlier") {
        EXPECT_EQ(TempDir::read(logs / flag), " ") << c.shows << ": " << flag;
      }
    }
    c.check(logs.path(), outside);
  }
}

TEST(ClearLogServiceTest, AFlagThatCannotBeWrittenStopsBeforeAnyProcessIsEnded) {
  TempDir dir;
  // This folder is never made, so writing the first flag fails.
  const fs::path logs = dir / "missing";
  bool ended = false;
  LogCapture log;
  ClearLogService(fileops::FilePath(logs.string()), [&] { ended = true; }).createFlagFiles();
  EXPECT_FALSE(ended);
  EXPECT_EQ(log.count(logger::ERROR, "Unable to create " + (logs / kFlags[0]).string()), 1u);
  // The shorter text would also match the messages for other flags, so a count of 1 shows that the
  // service stopped at the first.
  EXPECT_EQ(log.count(logger::ERROR, "Unable to create "), 1u) << "no further flag is tried";
}

}  // namespace
