/*
 * Sends SIGTERM to the other client processes, then ends this program through a callback, and
 * reads the version from VersionCheckerLinux.
 */
#include "user/ui/application_manager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/module/process_names.h"
#include "platform/version_checker_linux.h"

ApplicationManager::ApplicationManager(std::shared_ptr<IProcessFinder> finder,
                                       std::function<void()> terminateSelf)
    : finder_(std::move(finder)),
      terminateSelf_(std::move(terminateSelf)),
      logger_(logger::getLogger("ApplicationManager")) {}

std::string ApplicationManager::applicationVersion() {
  return VersionCheckerLinux().getCurrentVersion();
}

void ApplicationManager::terminateApplication() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("-[ApplicationManager terminateApplication]", " CALLED.");
  if (finder_) {
    for (pid_t pid : finder_->getPids(fileops::FilePath(process_names::kClient))) {
      // If the finder lists this very process, it gets no signal: it ends through terminateSelf_
      // below, once the loop has reached the others.
      if (pid == ::getpid()) continue;
      // ESRCH means the process ended between the lookup and the signal, which is the wanted
      // result. Other failures are logged at most, and the loop goes on.
      if (::kill(pid, SIGTERM) != 0 && errno != ESRCH && logger_->isEnabled(logger::WARN)) {
        logger_->warn("cannot ask ", process_names::kClient, " (", pid,
                      ") to end: ", std::strerror(errno));
      }
    }
  }
  if (terminateSelf_) terminateSelf_();
}
