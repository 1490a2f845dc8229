#pragma once
// An outside program a fixture runs for its test (a proxy): standard input
// from /dev/null, standard output and error into a log file, ended with
// SIGTERM and, when that is not enough within a bounded wait, SIGKILL.
//
//   LoggedProgram proxy;
//   proxy.start({"/usr/sbin/squid", "-N", "-f", config}, dir / "out.log");
//   wait_until([&] { return proxy.exited() || ready(); });

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brevanto::test {

class LoggedProgram {
 public:
  LoggedProgram() = default;
  ~LoggedProgram() { stop(); }
  LoggedProgram(const LoggedProgram&) = delete;
  LoggedProgram& operator=(const LoggedProgram&) = delete;

  // Starts `arguments` (the program first); throws when it cannot be started.
  void start(const std::vector<std::string>& arguments, const std::filesystem::path& log);
  // Whether it has ended (and is reaped); true when it never ran.
  bool exited();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace brevanto::test
