#pragma once
// A process manipulator that ends nothing: it records the names it is asked
// to end (optionally failing as a kill that is refused) and starts nothing.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/process_control/i_process_manipulator.h"

namespace brevanto::test {

class RecordingManipulator : public IProcessManipulator {
 public:
  explicit RecordingManipulator(std::shared_ptr<std::vector<std::string>> ended, bool fail = false)
      : ended_(std::move(ended)), fail_(fail) {}
  void terminateProcesses(const fileops::FilePath& name) override {
    if (fail_) throw std::runtime_error("Failed to terminate process \"" + name.toString() + "\"");
    ended_->push_back(name.toString());
  }
  void launchLauncher(const std::string&) override {}
  void launchIfNotRunning() override {}
  void launchUser() override {}
  void launchClient() override {}

 private:
  std::shared_ptr<std::vector<std::string>> ended_;
  bool fail_;
};

}  // namespace brevanto::test
