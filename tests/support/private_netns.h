#pragma once
// Runs a test in a network namespace of its own, so that broadcasts and name
// look-ups it causes never reach a real network.
//
// The test's first statement is RUN_IN_PRIVATE_NETNS(options). In the test
// program that ctest started, it runs the same test again in a child process
// (this program, filtered to the one test), reports the child's outcome and
// returns. In the child it enters a fresh network namespace with the loopback
// interface up (optionally a veth pair that can broadcast, and an /etc/hosts or
// /etc/nsswitch.conf of the test's own through a private mount namespace) and
// the test goes on.
// When namespaces are not permitted the test is skipped with the reason.

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_test.h"
#include "tests/support/temp_dir.h"


namespace brevanto::test {

struct PrivateNetns {
  // A veth pair: "brv0" with 10.137.0.1/24 (broadcast 10.137.0.255) and its peer "brv1".
  bool broadcast_interface = false;
  // When not empty: the contents of /etc/hosts inside the namespace.
  std::string hosts;
  // When not empty: the contents of /etc/nsswitch.conf inside the namespace
  // ("hosts: files" keeps the system resolver away from any name server).
  std::string nsswitch;
  // A mount namespace of its own even without the two files above, so that
  // the test can cover system files later (replace_file_in_namespace).
  bool private_mounts = false;
};

// A namespace whose system files the test may cover.
inline PrivateNetns with_private_mounts() {
  PrivateNetns options;
  options.private_mounts = true;
  return options;
}

inline constexpr char kNetnsChildEnv[] = "BREVANTO_NETNS_CHILD";
inline constexpr char kNetnsSkipEnv[] = "BREVANTO_NETNS_SKIP_FILE";
inline constexpr char kNetnsAddress[] = "10.137.0.1";
inline constexpr char kNetnsBroadcast[] = "10.137.0.255";

inline std::string find_ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

inline bool enter_user_namespace(int flags) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | flags) != 0) return false;
  ::brevanto::test::write_file("/proc/self/setgroups", "deny");
  return ::brevanto::test::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         ::brevanto::test::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

inline bool set_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strcpy(request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// Where the files that cover system files in the namespace are kept; lives
// until the child ends.
inline const TempDir& namespace_files() {
  static TempDir dir;
  return dir;
}

// In the child of a test with a private mount namespace: `path` reads as
// `contents` from now on, for the test and every program it starts. Empty
// when done, else what failed.
inline std::string replace_file_in_namespace(const std::string& path, const std::string& contents) {
  static int replaced = 0;
  const std::string file =
      namespace_files()
          .write(std::to_string(++replaced) + "-" + std::filesystem::path(path).filename().string(),
                 contents)
          .string();
  if (mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return path + " cannot be replaced in the private namespace: " + strerror(errno);
  return {};
}

// In the child: builds the namespace. Empty result when ready, else the reason to skip.
inline std::string enter_private_netns(const PrivateNetns& options) {
  struct Replaced {
    const char* path;
    const std::string& contents;
  } replaced[] = {{"/etc/hosts", options.hosts}, {"/etc/nsswitch.conf", options.nsswitch}};
  bool replaces = !options.hosts.empty() || !options.nsswitch.empty() || options.private_mounts;
  int flags = CLONE_NEWNET | (replaces ? CLONE_NEWNS : 0);
  if (unshare(flags) != 0 && !enter_user_namespace(flags))
    return std::string("no private network namespace can be made here (unshare: ") +
           strerror(errno) + "); run as root or allow unprivileged user namespaces";
  if (!set_loopback_up()) return "the loopback interface of the private namespace cannot be set up";
  if (options.broadcast_interface) {
    std::string ip = find_ip_program();
    if (ip.empty()) return "the 'ip' program is needed to make a veth pair";
    std::string address = std::string(kNetnsAddress) + "/24";
    if (!run_program({ip, "link", "add", "brv0", "type", "veth", "peer", "name", "brv1"}) ||
        !run_program({ip, "addr", "add", address, "broadcast", kNetnsBroadcast, "dev", "brv0"}) ||
        !run_program({ip, "link", "set", "brv0", "up"}) ||
        !run_program({ip, "link", "set", "brv1", "up"}))
      return "no veth pair can be made in the private network namespace";
  }
  if (replaces && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no private mount namespace can be made here: ") + strerror(errno);
  for (const Replaced& r : replaced) {
    if (r.contents.empty()) continue;
    std::string failed = replace_file_in_namespace(r.path, r.contents);
    if (!failed.empty()) return failed;
  }
  return {};
}

// In the parent: runs this test in a child and reports its outcome; the
// result is the reason to skip, or empty.
inline std::string run_test_in_child(const std::string& name) {
  TempDir dir;
  std::string skip_file = (dir / "skip.txt").string();
  ChildTestRun run;
  run.environment = {std::string(kNetnsChildEnv) + "=" + name,
                     std::string(kNetnsSkipEnv) + "=" + skip_file};
  ChildTestResult result = run_current_test_in_child(run);
  std::string skip = std::filesystem::exists(skip_file) ? TempDir::read(skip_file) : "";
  if (!skip.empty()) return skip;
  EXPECT_TRUE(result.started) << result.output;
  EXPECT_TRUE(result.ended) << "the child test did not end in time\n" << result.output;
  EXPECT_TRUE(result.passed) << result.output;
  return {};
}

}  // namespace brevanto::test

// First statement of a test that must run in a private network namespace.
#define RUN_IN_PRIVATE_NETNS(options)                                                        \
  do {                                                                                       \
    const std::string netns_test_ = ::brevanto::test::current_test_name();                  \
    const char* netns_child_ = getenv(::brevanto::test::kNetnsChildEnv);                     \
    if (!netns_child_ || netns_test_ != netns_child_) {                                      \
      std::string netns_skip_ = ::brevanto::test::run_test_in_child(netns_test_);            \
      if (!netns_skip_.empty()) {                                                            \
        GTEST_SKIP() << netns_skip_;                                                         \
      }                                                                                      \
      return;                                                                                \
    }                                                                                        \
    std::string netns_reason_ = ::brevanto::test::enter_private_netns(options);              \
    if (!netns_reason_.empty()) {                                                            \
      ::brevanto::test::write_file(getenv(::brevanto::test::kNetnsSkipEnv), netns_reason_); \
      GTEST_SKIP() << netns_reason_;                                                         \
    }                                                                                        \
  } while (0)
