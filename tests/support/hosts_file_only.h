#pragma once
// Name lookups of this process and the programs it starts answered from
// /etc/hosts alone, for the life of the object: a name it does not hold is
// "not found" at once, whatever DNS the machine has (or lacks). A bind mount
// over /etc/nsswitch.conf, so only inside a private mount namespace:
//
//   TEST_F(Suite, Name) {
//     if (run_in_private_mounts("a name lookup from /etc/hosts alone")) return;
//     HostsFileOnly lookups(work_);
//     if (!lookups.active()) GTEST_SKIP() << lookups.error();
//     ... "nowhere.invalid" is not found ...

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace brevanto::test {

class HostsFileOnly {
 public:
  // `folder`: where the replacement file is written.
  explicit HostsFileOnly(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "nsswitch.conf";
    std::ofstream(file) << "hosts: files\n";
    if (::mount(file.c_str(), kTarget, nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("cannot bind a file over ") + kTarget + ": " + strerror(errno);
      return;
    }
    active_ = true;
  }
  ~HostsFileOnly() {
    if (active_) ::umount2(kTarget, MNT_DETACH);
  }
  HostsFileOnly(const HostsFileOnly&) = delete;
  HostsFileOnly& operator=(const HostsFileOnly&) = delete;

  bool active() const { return active_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr char kTarget[] = "/etc/nsswitch.conf";
  bool active_ = false;
  std::string error_;
};

}  // namespace brevanto::test
