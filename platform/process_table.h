#pragma once
// The running processes as /proc shows them: who owns each, which program it
// runs and which process group it leads. Everything is read afresh at each
// call; a process that ends while it is read is simply absent.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessRecord {
  pid_t pid = 0;
  pid_t processGroup = 0;
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  // The program file (/proc/<pid>/exe); for a program file replaced since it
  // was started, the path it had. Empty when it cannot be read, as for a
  // process of another user or one that has ended.
  std::filesystem::path executable;
  // argv[0] as the process set it; empty when there is none.
  std::string firstArgument;
};

// Ids of every process, ascending.
std::vector<pid_t> listProcessIds();

// Nothing when the process is gone or has ended (a zombie).
std::optional<ProcessRecord> readProcess(pid_t pid);

// True when no live process has this id: it never existed, was collected, or
// has ended and waits for its parent.
bool hasEnded(pid_t pid);

}  // namespace platform
