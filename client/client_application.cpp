/*
 * Takes the process controller through start, restart, shutdown and termination, with two log
 * pruners beside it. didFinishLaunching() has to come first, since it sets the logger that the
 * restart and shutdown handlers use. A start that fails sets failed_ and asks the main loop to
 * end, after which terminate() still runs over whatever was set up. Exceptions thrown by a
 * stopping step are logged and not passed on, so the steps after it still run.
 */
#include "client/client_application.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/config/i_json_config.h"
#include "foundation/logfiles/log_delegate.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/process/app_environment.h"
#include "platform/version_checker_linux.h"

namespace {

// Ends the process when the ordered stop has not finished within the bound:
// a module that hangs must not keep a terminated program alive.
class StopDeadline {
 public:
  // The thread sleeps until the destructor reports the stop as done or the bound runs out. The
  // condition is checked before the first wait, so a stop that finishes at once is not missed.
  explicit StopDeadline(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (wake_.wait_for(lock, bound, [this] { return done_; })) return;
          std::fputs("BrevantoClient did not stop in time\n", stderr);
          // Leaves without destructors or exit handlers, which could wait for the same module that
          // hangs.
          _exit(1);
        }) {}
  // The flag is set under the lock before the wakeup, so the thread sees it and returns, and the
  // join ends promptly.
  ~StopDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last because the thread starts during construction and uses the mutex, the condition
  // and the flag, which must exist by then.
  std::thread thread_;
};

}  // namespace

// The controller only gets a function that posts to the loop, so a restart it asks for is carried
// out in onNotification(). The loop is held by reference and must outlive this object.
ClientApplication::ClientApplication(MainLoop& loop)
    : loop_(loop),
      controller_(std::make_unique<ProcessControllerServerLinux>(
          [&loop](MainLoop::Notification notification) { loop.post(notification); })) {}

// Resetting the controller here destroys it while logger_ still exists; by member order the logger
// would go first. After terminate() the controller is already gone and its reset does nothing.
ClientApplication::~ClientApplication() {
  transferLogPruner_.reset();
  mainLogPruner_.reset();
  controller_.reset();
}

bool ClientApplication::startLog() {
  try {
    auto environment = AppEnvironment::create();
    LogDelegate(process_names::kClient)
        .startLogging(environment->getLogFolder(), environment->getAppFolderName(),
                      environment->getTransferLogFolder().toString());
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logging initialization failed: %s\n", e.what());
    return false;
  }
}

// Standard error gets the reason in any case, the log only when there is one, since logging itself
// may be what failed. It only asks the loop to end, so callers must return after it.
void ClientApplication::failToStart(const char* why) {
  failed_ = true;
  std::fprintf(stderr, "BrevantoClient cannot start: %s\n", why);
  if (logger_ && logger_->isEnabled(logger::ERROR)) logger_->error("Cannot start: ", why);
  loop_.terminate();
}

void ClientApplication::didFinishLaunching() {
  if (!startLog()) {
    failToStart("its log cannot be written");
    return;
  }
  logger_ = logger::getLogger("BVAppDelegate");
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("BrevantoClient started, version: ", VersionCheckerLinux().getCurrentVersion());
  }
  // Evaluated from left to right: start() is called only after initialize() returned 0.
  if (!controller_ || controller_->initialize() != 0 || controller_->start() != 0) {
    failToStart("its modules did not start (its log tells why)");
    return;
  }
  // Comes last and cannot fail the start: without pruning the client still works.
  startLogPruner();
}

void ClientApplication::startLogPruner() {
  auto environment = AppEnvironment::create();
  // The entries refer to the member pointers, so the loop below fills the members themselves
  // although the array is const. Main logs are given 7 days, transfer logs 3.
  const struct {
    std::unique_ptr<LogPruneService>& pruner;
    std::string folder;
    std::uint16_t retentionDays;
    const char* what;
  } pruners[] = {
      {mainLogPruner_,
       environment->getLogFolder().toString() + "/" + environment->getAppFolderName().toString(), 7,
       "main"},
      {transferLogPruner_, environment->getTransferLogFolder().toString(), 3, "transfer"},
  };
  for (const auto& p : pruners) {
    // The try block lies inside the loop, so a failure with one folder does not keep the other
    // from being pruned.
    try {
      const std::uint32_t period = ioc::Container::get<IJsonConfig>()->getLogPruneCheckSecs();
      p.pruner = std::make_unique<LogPruneService>(p.folder, period, p.retentionDays);
      p.pruner->start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to start the %s log files pruning service: %s\n", p.what,
                   e.what());
    }
  }
}

void ClientApplication::stopLogPruner(std::unique_ptr<LogPruneService>& pruner, const char* what) {
  // Empty when the start ended before the pruners or when creating this one failed.
  if (!pruner) return;
  try {
    pruner->stop();
  } catch (const std::exception& e) {
    if (logger_ && logger_->isEnabled(logger::ERROR)) {
      logger_->error("Controller exception caught while stopping ", what,
                     " log pruning services: ", e.what());
    }
  }
}

void ClientApplication::onNotification(MainLoop::Notification notification) {
  if (notification == MainLoop::Notification::restart) restartProcessController();
  if (notification == MainLoop::Notification::shutdown) shutdownProcessController();
}

void ClientApplication::restartProcessController() {
  try {
    // The same controller object is used again: its modules are taken down completely before they
    // are set up anew.
    controller_->finalize();
    if (controller_->initialize() != 0 || controller_->start() != 0) {
      failToStart("its modules did not start again (its log tells why)");
      return;
    }
    if (logger_->isEnabled(logger::INFO)) logger_->info("Process Controller reinitialized.");
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Controller exception caught while restarting process controller: ", e.what());
    }
  }
}

void ClientApplication::shutdownProcessController() {
  if (logger_->isEnabled(logger::INFO)) logger_->info("Shutting down Process Controller");
  try {
    // The process stays, without modules, until it is terminated.
    controller_->finalize();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Controller exception caught while shutting down: ", e.what());
  }
}

void ClientApplication::terminate() {
  // Lives until the function returns, so the bound covers the stop, the cleanup and the deletion
  // of the controller together.
  const StopDeadline deadline(kStopBound);
  shouldTerminate();
  willTerminate();
  controller_.reset();
}

void ClientApplication::shouldTerminate() {
  if (logger_ && logger_->isEnabled(logger::DEBUG))
    logger_->debug("Transfer engine is about to shutdown");
  // Caught here so that the pruners are stopped even when the controller's stop throws.
  try {
    controller_->stop();
  } catch (const std::exception& e) {
    if (logger_ && logger_->isEnabled(logger::ERROR)) {
      logger_->error("Controller exception caught while stopping agent: ", e.what());
    }
  }
  stopLogPruner(transferLogPruner_, "transfer");
  stopLogPruner(mainLogPruner_, "main");
}

void ClientApplication::willTerminate() {
  if (logger_ && logger_->isEnabled(logger::DEBUG))
    logger_->debug("Transfer engine user client is shutting down");
  // Runs after the stop; an exception is caught so that terminate() still goes on to delete the
  // controller.
  try {
    controller_->cleanup();
  } catch (const std::exception& e) {
    if (logger_ && logger_->isEnabled(logger::ERROR)) {
      logger_->error("Controller exception caught while cleaning up the agent: ", e.what());
    }
  }
  if (logger_ && logger_->isEnabled(logger::INFO))
    logger_->info("Application terminated =====================");
}
