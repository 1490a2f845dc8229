#pragma once
// Runs a system tool (systemctl) and waits for it, at most for a bound: a
// tool that is still running then is killed. Success is the tool's own exit
// status, never just its start. No shell: the arguments go to the tool as
// they are; standard input, output and error are /dev/null.

#include <chrono>
#include <string>
#include <vector>

struct ToolOutcome {
  bool started = false;
  bool finished = false;  // false: killed at the bound
  int exitStatus = -1;    // when finished by exit; -1 for a signal
  std::string failure;    // why it did not start or finish

  bool succeeded() const { return started && finished && exitStatus == 0; }
};

ToolOutcome runTool(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds bound);
