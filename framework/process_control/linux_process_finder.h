#pragma once
// Finds the product's processes in /proc. A process matches a name only when
// - its program file has exactly that name, or its argv[0] does (for a
//   program file that goes by another name);
// - it runs as the calling user;
// - its program file lies in the product's install folder.
// So a same-named program elsewhere, another user's copy of the product, and
// a program whose name merely contains the name are never found. The command
// name of /proc, cut to 15 characters, plays no part: "BrevantoWatchdog"
// matches whole.

#include <filesystem>

#include "framework/process_control/i_process_finder.h"

class LinuxProcessFinder : public IProcessFinder {
 public:
  explicit LinuxProcessFinder(const fileops::FilePath& installFolder);

  bool isRunning(const fileops::FilePath& name) const override;
  // Ascending ids.
  std::vector<pid_t> getPids(const fileops::FilePath& name) const override;

 private:
  std::filesystem::path installFolder_;
};
