// A test rerun as the unprivileged user gets a temporary folder it can use,
// whatever TMPDIR the caller has: CI may run with one in root's own home.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

TEST(UnprivilegedChild, GetsATemporaryFolderItCanWrite) {
  // As root: TMPDIR inside a folder only root may enter.
  std::optional<TempDir> closed;
  ScopedEnv env;
  if (geteuid() == 0) {
    closed.emplace();
    fs::permissions(closed->path(), fs::perms::owner_all);
    fs::create_directory(*closed / "tmp");
    env.set("TMPDIR", (*closed / "tmp").string());
  }
  RUN_AS_UNPRIVILEGED_USER();

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  ASSERT_FALSE(ec) << "temp_directory_path: " << ec.message();
  TempDir dir;
  EXPECT_EQ(dir.path().parent_path(), temp);
  EXPECT_EQ(TempDir::read(dir.write("file", "written")), "written");
}

}  // namespace
}  // namespace brevanto::test
