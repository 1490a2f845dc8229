#pragma once
// An emulated link for one test (scripts/link-emulator): two network
// namespaces joined by brevanto-link-emulator with the given delay, rate and
// loss, brought up in the constructor and down in the destructor. Needs root
// and /dev/net/tun (skip_reason() says when they are missing). The kernel's
// own TCP sees the link as a real one: its round trips, its losses.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_test.h"

namespace brevanto::test {

class EmulatedLink {
 public:
  // Empty when a link can be brought up here; else why not.
  static std::string skip_reason() {
    if (geteuid() != 0) return "the link emulator needs root (network namespaces and TUN devices)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun here";
    return {};
  }

  // `script` and `emulator`: scripts/link-emulator and the program.
  EmulatedLink(const std::string& script, const std::string& emulator,
               const std::vector<std::string>& settings)
      : script_(script) {
    int id = static_cast<int>(getpid() % 90);
    name_ = "bt" + std::to_string(getpid() % 100000);
    net_ = std::to_string(150 + id);
    std::vector<std::string> command = {script_, "up", "--name", name_,
                                        "--net", net_, "--bin",  emulator};
    command.insert(command.end(), settings.begin(), settings.end());
    up_ = run_program(command);
  }
  ~EmulatedLink() { run_program({script_, "down", "--name", name_}); }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  bool up() const { return up_; }
  std::string address_b() const { return "10." + net_ + ".0.2"; }
  std::string address_a() const { return "10." + net_ + ".0.1"; }
  // The namespace of side "a" or "b", for setns.
  std::string namespace_path(const std::string& side) const {
    return "/run/netns/" + name_ + "-" + side;
  }

  // A socket made inside namespace side ("a" or "b"); -1 on failure.
  int socket_in(const std::string& side, int type) const {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(namespace_path(side).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (setns(own, CLONE_NEWNET) != 0) abort();  // the test thread must not stay there
    }
    if (own >= 0) close(own);
    if (target >= 0) close(target);
    return fd;
  }

 private:
  std::string script_, name_, net_;
  bool up_ = false;
};

// The calling thread in another network namespace until this goes; threads
// and programs it starts meanwhile are there too.
class InNamespace {
 public:
  explicit InNamespace(const std::string& path) {
    own_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNamespace() {
    if (entered_ && setns(own_, CLONE_NEWNET) != 0) abort();
    if (own_ >= 0) close(own_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int own_ = -1;
  bool entered_ = false;
};

}  // namespace brevanto::test
