#pragma once
// Looks the product's running processes up by program name. A name is the
// bare program name held in a fileops::FilePath ("BrevantoClient"), not a path.

#include <sys/types.h>

#include <memory>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class IProcessFinder {
 public:
  virtual ~IProcessFinder() = default;

  // True when getPids finds at least one process.
  virtual bool isRunning(const fileops::FilePath& name) const = 0;
  // Every matching process; empty when none runs. Never throws for a process
  // that cannot be read: it simply does not match.
  virtual std::vector<pid_t> getPids(const fileops::FilePath& name) const = 0;

 protected:
  IProcessFinder() : logger_(logger::getLogger("IProcessFinder")) {}

  std::shared_ptr<logger::logger> logger_;
};
