// The grouped flush of received files, on real files: a user's folder that
// spans two file systems (a tmpfs mounted inside the storage root) gets a
// flush of each file system the group touches, and every file is renamed
// into place only after its bytes were flushed.

#include "server/store_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

namespace brevanto::server {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string flushed_by_syncfs_of(dev_t device) {
  return "syncfs of " + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

struct Case {
  const char* name;
  int files;    // alternating between the two folders, the storage root's first
  bool syncfs;  // a group this size is flushed by file system, else file by file
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StoreGroupAcrossFileSystems : public ::testing::TestWithParam<Case> {};

TEST_P(StoreGroupAcrossFileSystems, EveryFileSystemTheGroupTouchesIsFlushed) {
  if (test::run_in_private_mounts("a tmpfs inside the storage root")) return;
  TempDir root;
  const fs::path outer = root / "alice" / "up";
  const fs::path inner = root / "alice" / "up" / "mnt";
  fs::create_directories(outer);
  test::TmpfsMount mount(inner, "size=16m");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  struct stat st;
  ASSERT_EQ(::stat(outer.c_str(), &st), 0);
  ASSERT_NE(st.st_dev, mount.device()) << "two file systems";
  const fs::path folders[] = {outer, inner};
  const dev_t devices[] = {st.st_dev, mount.device()};
  std::shared_ptr<UniqueFd> fds[] = {
      std::make_shared<UniqueFd>(::open(outer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      std::make_shared<UniqueFd>(::open(inner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  ASSERT_TRUE(*fds[0] && *fds[1]);

  std::vector<StoreGroup::Job> jobs;
  for (int i = 0; i < GetParam().files; ++i) {
    StoreGroup::Job job;
    job.sequence = static_cast<uint32_t>(i);
    job.bytes = 100 + i;
    job.folder = fds[i % 2];
    job.leaf = "f" + std::to_string(i);
    job.work_name = kWorkMarker + job.leaf;
    job.shown = "up/" + job.leaf;
    std::ofstream(folders[i % 2] / job.work_name, std::ios::binary) << std::string(job.bytes, 'x');
    jobs.push_back(std::move(job));
  }
  std::vector<StoreGroup::Done> done = StoreGroup::store(jobs);

  ASSERT_EQ(done.size(), jobs.size());
  for (int i = 0; i < GetParam().files; ++i) {
    EXPECT_EQ(done[i].error, "") << done[i].shown;
    EXPECT_EQ(done[i].flushed,
              GetParam().syncfs ? flushed_by_syncfs_of(devices[i % 2]) : "fdatasync")
        << done[i].shown << " lies on the " << (i % 2 ? "mounted" : "storage root's")
        << " file system";
    EXPECT_EQ(fs::file_size(folders[i % 2] / ("f" + std::to_string(i))), 100u + i);
    EXPECT_FALSE(fs::exists(folders[i % 2] / jobs[i].work_name));
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, StoreGroupAcrossFileSystems,
                         ::testing::Values(Case{"Many", 12, true}, Case{"AFew", 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevanto::server
