#pragma once
// LinuxAppFileEventGenerator: the file event generator with the Linux folder
// monitor's flags and the kernel's answer to "is anyone still writing this
// file" (platform/file_writers.h).

#include <vector>

#include "user/autodelivery/app_file_event_generator.h"

class LinuxAppFileEventGenerator : public AppFileEventGenerator {
 public:
  using AppFileEventGenerator::AppFileEventGenerator;

  // The kinds one event stands for, in order: present when created,
  // modified or changed in its attributes; gone when removed and not there
  // now (a removal of a path that exists again adds nothing); for a rename,
  // present or gone as the path is there now or not. Other flags add
  // nothing.
  static std::vector<unsigned> eventKinds(unsigned flags, bool exists);

  void handlePendingEvents(const FileEventList& events) override;

 protected:
  std::vector<FileState> osFileCompleteCheck(const std::vector<fileops::FilePath>& files) override;
  // The path is there now (a link counts as itself, not as its target).
  virtual bool fileExists(const fileops::FilePath& path);
};
