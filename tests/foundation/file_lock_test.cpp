/*
 * Checks that a file lock admits one holder, waits no longer than its limit and is released by its
 * destructor. Failure is read from locked().
 */
#include "foundation/fileops/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATimeAndTheWaitIsBounded) {
  TempDir dir;
  const fileops::FilePath lockFile((dir / ".shared.lock").string());
  {
    FileLock first(lockFile, 1s);
    ASSERT_TRUE(first.locked());
    // Group and others get no access, whatever else the mask holds.
    EXPECT_EQ(fs::status(dir / ".shared.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ScopedLoggerLevel level("FileLock", logger::ERROR);
    LogCapture capture;
    // `first` is still in scope, so this can only run into its 50 ms limit.
    FileLock second(lockFile, 50ms);  // another open file, as another process has
    EXPECT_FALSE(second.locked());
    EXPECT_EQ(capture.count(logger::ERROR, "held by another process"), 1u);
  }
  // The block above has ended, so the lock is free although the file may remain.
  FileLock afterRelease(lockFile, 50ms);
  EXPECT_TRUE(afterRelease.locked());
}

TEST(FileLock, ALinkAtTheLockFileNameIsRefused) {
  TempDir dir;
  dir.write("target", "keep");
  fs::create_symlink(dir / "target", dir / ".shared.lock");
  FileLock lock(fileops::FilePath((dir / ".shared.lock").string()), 50ms);
  EXPECT_FALSE(lock.locked());
  // The link's target must keep its content.
  EXPECT_EQ(TempDir::read(dir / "target"), "keep");
}

}  // namespace
