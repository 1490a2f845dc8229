/*
 * Tries for the program's instance lock and allows the run when it is held or when locking itself
 * failed; only a lock held by another copy forbids it.
 */
#include "framework/process/only_copy.h"

#include <cstdio>

OnlyCopy::OnlyCopy(const std::string& program, const AppEnvironment& environment,
                   std::chrono::milliseconds bound) {
  fileops::FilePath file = environment.getDataFolder();
  // The lock file lies in this folder, so the folder has to come first.
  file.createPrivateFolder();
  file.append(program + ".lock");
  lock_ = std::make_unique<platform::InstanceLock>(file.toString(), bound);
  if (lock_->held()) return;
  if (!lock_->error().empty()) {
    // A data folder that cannot be used stops the program later, with its cause.
    std::fprintf(stderr, "%s: cannot make sure it runs only once: %s\n", program.c_str(),
                 lock_->error().c_str());
    return;
  }
  mayRun_ = false;
  // Without a positive process number the message leaves it out.
  if (lock_->holder() > 0) {
    std::fprintf(stderr, "%s is already running for this user (process %d); this copy ends\n",
                 program.c_str(), static_cast<int>(lock_->holder()));
  } else {
    std::fprintf(stderr, "%s is already running for this user; this copy ends\n", program.c_str());
  }
}

void OnlyCopy::ending() const {
  // A refused copy must not announce an ending on the lock of the running one.
  if (mayRun_ && lock_) lock_->markEnding();
}
