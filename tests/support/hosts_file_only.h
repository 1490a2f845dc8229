#pragma once
// Name lookups of this process and the programs it starts answered as a test
// needs them, for the life of the object, whatever DNS the machine has (or
// lacks). Bind mounts over files under /etc, so only inside a private mount
// namespace:
//
//   TEST_F(Suite, Name) {
//     if (run_in_private_mounts("a name lookup from /etc/hosts alone")) return;
//     HostsFileOnly lookups(work_);
//     if (!lookups.active()) GTEST_SKIP() << lookups.error();
//     ... "nowhere.invalid" is not found ...
//
// HostsFileOnly: from /etc/hosts alone, so a name it does not hold is "not
// found" at once. ResolverUnreachable: from DNS alone, through a name server
// that nothing answers for, so every lookup fails for now ("try again").

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brevanto::test {

class BoundFiles {
 public:
  // Writes each text into `folder` and binds it over its target.
  BoundFiles(const std::filesystem::path& folder,
             const std::vector<std::pair<const char*, std::string>>& files) {
    for (const auto& [target, text] : files) {
      const std::filesystem::path file = folder / std::filesystem::path(target).filename();
      std::ofstream(file) << text;
      if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        error_ = std::string("cannot bind a file over ") + target + ": " + strerror(errno);
        return;
      }
      bound_.push_back(target);
    }
  }
  ~BoundFiles() {
    for (const char* target : bound_) ::umount2(target, MNT_DETACH);
  }
  BoundFiles(const BoundFiles&) = delete;
  BoundFiles& operator=(const BoundFiles&) = delete;

  bool active() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::vector<const char*> bound_;
  std::string error_;
};

class HostsFileOnly : public BoundFiles {
 public:
  // `folder`: where the replacement file is written.
  explicit HostsFileOnly(const std::filesystem::path& folder)
      : BoundFiles(folder, {{"/etc/nsswitch.conf", "hosts: files\n"}}) {}
};

class ResolverUnreachable : public BoundFiles {
 public:
  // A loopback address where no name server listens: each query is refused
  // at once, which the resolver reports as a temporary failure.
  explicit ResolverUnreachable(const std::filesystem::path& folder)
      : BoundFiles(folder, {{"/etc/nsswitch.conf", "hosts: dns\n"},
                            {"/etc/resolv.conf",
                             "nameserver 127.255.255.254\noptions timeout:1 attempts:1\n"}}) {}
};

}  // namespace brevanto::test
