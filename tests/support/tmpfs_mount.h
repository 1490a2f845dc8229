#pragma once
// A file system of the test's own: a tmpfs mounted on a folder for the life
// of the object, in a mount namespace private to the test, so that neither a
// failed test nor a killed one leaves a mount behind on the machine.
//
//   TEST_F(Suite, Name) {
//     if (run_in_private_mounts("a tmpfs inside the storage root")) return;
//     TmpfsMount mount(folder, "size=64m");
//     if (!mount.mounted()) GTEST_SKIP() << mount.error();
//     ... mount.device() ...

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/child_test.h"

namespace brevanto::test {

inline constexpr char kPrivateMountsChild[] = "BREVANTO_PRIVATE_MOUNTS_CHILD";

// Runs the current test again in a private mount namespace: true in the
// program ctest started (the child's outcome is reported, or the test is
// skipped where no such namespace can be made), false in the child, where
// the test goes on.
inline bool run_in_private_mounts(const std::string& purpose) {
  return rerun_under_unshare({"--mount", "--propagation", "private"}, kPrivateMountsChild,
                             "the test mounts " + purpose);
}

class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& where, const std::string& options) : where_(where) {
    std::filesystem::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = "a tmpfs cannot be mounted on " + where.string() + ": " + strerror(errno);
      return;
    }
    struct stat st;
    mounted_ = ::stat(where.c_str(), &st) == 0;
    device_ = mounted_ ? st.st_dev : 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  dev_t device() const { return device_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  dev_t device_ = 0;
  std::string error_;
};

}  // namespace brevanto::test
