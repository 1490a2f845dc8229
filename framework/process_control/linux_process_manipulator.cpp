/*
 * Ends the product's processes by name and starts its programs detached. terminateProcesses takes
 * the ids from a finder, asks with SIGTERM, waits, and sends SIGKILL to those that remain;
 * failures are gathered and thrown only after every process had its turn. The launches share
 * launchApplication, except the watchdog's, which first checks for a running one. The environment
 * supplies the install folder and the program paths.
 */
#include "framework/process_control/linux_process_manipulator.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/module/process_names.h"
#include "framework/process_control/linux_process_finder.h"
#include "platform/process_spawn.h"
#include "platform/process_table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollEvery{10};
// After SIGKILL only a process held up in the kernel is still there.
constexpr std::chrono::milliseconds kKillBound{5000};

std::string terminateFailure(const std::string& name, pid_t pid, const std::string& error) {
  return "Failed to terminate process \"" + name + "\" with process ID \"" + std::to_string(pid) +
         "\". Error: " + error;
}

// 0, or the error of kill. The group goes only when the process leads it and
// it is not the caller's group led by another process.
int signalProgram(pid_t pid, int signal) {
  // The record is read right before the signal, and a process that is gone by now counts as ended,
  // not as a failure.
  auto process = platform::readProcess(pid);
  if (!process) return 0;
  const bool leadsGroup = process->processGroup == pid;
  // If the caller, process 200, is in group 100 and process 100 is to end, signalling the group
  // would hit the caller too, so only process 100 gets the signal. When the caller itself leads
  // the group and is the target, the whole group goes.
  const bool holdsCaller = process->processGroup == ::getpgrp() && pid != ::getpid();
  const int rc = leadsGroup && !holdsCaller ? ::killpg(pid, signal) : ::kill(pid, signal);
  // ESRCH means the target ended between the read and the signal, which is the wanted result.
  return rc == 0 || errno == ESRCH ? 0 : errno;
}

// The processes still running when all have ended or `bound` has passed.
std::vector<pid_t> waitEnded(std::vector<pid_t> pids, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // The list is cleaned before the deadline is tested, so a process that ended during the last
    // sleep is not reported, and a bound of zero still checks once. An empty list returns without
    // sleeping.
    std::erase_if(pids, platform::hasEnded);
    if (pids.empty() || Clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace

LinuxProcessManipulator::LinuxProcessManipulator()
    : LinuxProcessManipulator(std::make_shared<LinuxAppEnvironment>()) {}

LinuxProcessManipulator::LinuxProcessManipulator(
    std::shared_ptr<const LinuxAppEnvironment> environment,
    std::chrono::milliseconds terminateGrace)
    : environment_(std::move(environment)), terminateGrace_(terminateGrace) {}

void LinuxProcessManipulator::terminateProcesses(const fileops::FilePath& name) {
  const std::string text = name.toString();
  const LinuxProcessFinder finder(environment_->getLauncherBundlePath());
  // The ids are taken once. A process of that name started after this point is not touched.
  std::vector<pid_t> pids = finder.getPids(name);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug(pids.size(), " process(es) called ", text, " are running");
  }
  // Ending itself ends the call, so the caller comes last.
  std::vector<pid_t> self;
  if (std::erase(pids, ::getpid()) > 0) self.push_back(::getpid());

  std::vector<std::string> failures;
  // Treats one batch, and takes at most about terminateGrace_ plus kKillBound: with a grace of
  // 2000 ms, some 7000 ms. Failures are collected so that one process that cannot be signalled
  // does not spare the others.
  auto end = [&](const std::vector<pid_t>& batch) {
    std::vector<pid_t> signalled;
    for (pid_t pid : batch) {
      if (logger_->isEnabled(logger::INFO)) {
        logger_->info(text, " is running. Trying to terminate process with ID: ", pid);
      }
      if (int error = signalProgram(pid, SIGTERM)) {
        failures.push_back(terminateFailure(text, pid, std::strerror(error)));
      } else {
        signalled.push_back(pid);
      }
    }
    std::vector<pid_t> killed;
    // Only processes that accepted SIGTERM and outlived the grace get here; one whose SIGTERM
    // failed is already recorded and is not tried again.
    for (pid_t pid : waitEnded(signalled, terminateGrace_)) {
      if (int error = signalProgram(pid, SIGKILL)) {
        failures.push_back(terminateFailure(text, pid, std::strerror(error)));
      } else {
        killed.push_back(pid);
      }
    }
    // A SIGKILL that was sent without error is not yet an end, so the processes are watched once
    // more.
    for (pid_t pid : waitEnded(killed, kKillBound)) {
      failures.push_back(terminateFailure(text, pid, "still running after SIGKILL"));
    }
  };
  // The others are dealt with completely, waits and SIGKILL included, before the caller signals
  // itself. The lines after the second call run only if the caller is not a target or outlives its
  // own signal.
  end(pids);
  end(self);
  // Ended children stay in the process table until their parent waits for them. This stands before
  // the throw so that it also happens after a failure.
  platform::reapEndedPrograms();
  // The exception carries the first failure only, in the order in which they occurred.
  if (!failures.empty()) throw std::runtime_error(failures.front());
}

void LinuxProcessManipulator::launchLauncher(const std::string& argument) {
  launchApplication(process_names::kLauncher, environment_->getLauncherExecutablePath(), argument);
}

void LinuxProcessManipulator::launchUser() {
  launchApplication(process_names::kUser, environment_->getUserExecutablePath(), "");
}

void LinuxProcessManipulator::launchClient() {
  launchApplication(process_names::kClient, environment_->getClientExecutablePath(), "");
}

void LinuxProcessManipulator::launchApplication(const std::string& name,
                                                const fileops::FilePath& path,
                                                const std::string& argument) {
  const std::string where = path.toString();
  if (logger_->isEnabled(logger::INFO)) logger_->info("Launching process: ", where);
  // Caught before the spawn, so the error names the program instead of an empty path.
  if (where.empty()) {
    const std::string message = "Could not locate the App. Failed to launch \"" + name + "\".";
    if (logger_->isEnabled(logger::ERROR)) logger_->error(message);
    throw std::runtime_error(message);
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Launching app from '", where, "'.");
  try {
    // The braces make a list of one element, so an empty `argument` is still passed as one empty
    // argument. The watchdog's launch passes an empty list instead.
    platform::spawnDetached(where, {argument});
  } catch (const std::system_error& e) {
    const std::string message = "Failed to launch \"" + name + "\" from path \"" + where +
                                "\" error: " + e.code().message();
    if (logger_->isEnabled(logger::ERROR)) logger_->error(message);
    throw std::runtime_error(message);
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Successfully launched '", name, "'.");
}

void LinuxProcessManipulator::launchIfNotRunning() {
  const std::string path = environment_->getWatchdogExecutablePath().toString();
  // Looks only in this installation, so a watchdog of another copy does not prevent the start. The
  // check and the start are two separate steps; BrvAppLauncher holds its lock across both.
  const LinuxProcessFinder finder(environment_->getLauncherBundlePath());
  if (finder.isRunning(fileops::FilePath(process_names::kWatchdog))) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug(process_names::kWatchdog, " is already running. No need to launch");
    }
    return;
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(process_names::kWatchdog, " is not running. Trying to launch from path: ", path);
  }
  try {
    platform::spawnDetached(path, {});
  } catch (const std::system_error& e) {
    const std::string message = std::string("Failed to launch \"") + process_names::kWatchdog +
                                "\" from path \"" + path + "\" error: " + e.code().message();
    if (logger_->isEnabled(logger::ERROR)) logger_->error(message);
    throw std::runtime_error(message);
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Successfully launched \"", process_names::kWatchdog, "\"");
  }
}
