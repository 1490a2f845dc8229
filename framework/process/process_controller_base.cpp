/*
 * Drives a process's modules through their life: create, initialize, start, stop, clean up and
 * delete. The public methods take the mutex and ask transition for a step; transition checks the
 * current state, runs one pass over the modules and either moves on or falls back. The passes
 * share forEachModule, which visits the modules in the order they were added and turns exceptions
 * into a result code. After a complete finalize the controller is back at its first state and can
 * be initialized again.
 */
#include "framework/process/process_controller_base.h"

#include <array>
#include <exception>

#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "framework/process/zelk_topic.h"

ProcessControllerBase::ProcessControllerBase(const std::string& loggerName)
    : logger_(logger::getLogger(loggerName)) {}

ProcessControllerBase::~ProcessControllerBase() {
  // The container is emptied first, so that a module it also refers to can really be destroyed by
  // the reset below. No stop or cleanup runs here; an orderly end needs finalize before
  // destruction.
  ioc::Container::clear();
  forEachModule("deleting", [](std::shared_ptr<IProcessModule>& module) { module.reset(); }, false);
}

// Turns an exception from create into the result 1, the form in which transition expects a
// failure. Modules added before the exception stay in the list.
int ProcessControllerBase::createGuarded(const std::function<void()>& create) {
  try {
    create();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to create modules: ", e.what());
    return 1;
  } catch (...) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to create modules");
    return 1;
  }
  return 0;
}

fileops::FilePath ProcessControllerBase::getConfigFilePath() const {
  return AppEnvironment::create()->getConfigFilePath();
}

std::string ProcessControllerBase::stateName(ControllerState state) {
  static const std::array<const char*, 13> kNames = {
      "NOT_INITIALIZED", "CREATING", "CREATED", "INITIALIZING", "INITIALIZED", "STARTING", "STARTED",
      "STOPPING",        "STOPPED",  "CLEANING_UP", "CLEANED_UP", "DELETING", "FINAL"};
  const auto index = static_cast<std::int32_t>(state);
  // The names are found by the numeric value of the state, so a state added to the enum needs its
  // name at the same position. A value below 0 or from 13 up gives the placeholder instead of
  // reading outside the array.
  if (index < 0 || index >= static_cast<std::int32_t>(kNames.size())) return "<UNKNOWN>";
  return kNames[static_cast<std::size_t>(index)];
}

void ProcessControllerBase::setState(ControllerState state) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("state = ", stateName(state));
  state_ = state;
}

int ProcessControllerBase::transition(ControllerState target, ControllerState expected, ControllerState transient,
                                      const char* operationWord, ModulePass pass) {
  // A step asked for in another state is skipped and counts as success, so 0 does not prove that
  // the pass ran. Calling stop on a controller that never started returns 0 this way, which
  // finalize relies on.
  if (state_ != expected) return 0;
  setState(transient);
  int result;
  try {
    result = (this->*pass)();
  } catch (const std::exception& e) {
    // A pass reports failures by its result; one that throws still must not
    // leave the controller in a transient state.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to ", operationWord, " modules: ", e.what());
    result = 1;
  }
  if (result == 0) {
    setState(target);
    return 0;
  }
  if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to ", operationWord, " modules");
  // Falling back lets the caller try the step again, but the pass then begins at the first module.
  // If the second of three modules fails to initialize, a retry initializes the first one again,
  // so modules have to bear a repeated call.
  setState(expected);
  return result;
}

// Hands each module over by reference to its slot in the list, so the deleting operation can empty
// the slot itself. The result is 1 as soon as one module failed, and later successes do not clear
// it.
template <typename Operation>
int ProcessControllerBase::forEachModule(const char* operationWord, Operation operation, bool stopAtFirstFailure) {
  int result = 0;
  for (std::shared_ptr<IProcessModule>& module : modules_) {
    // Slots are empty after a deleting pass, for example when the destructor runs one more.
    if (!module) continue;
    // Declared outside the try block so the handlers can print it; it is empty when getName itself
    // throws.
    std::string name;
    try {
      name = module->getName();
      if (logger_->isEnabled(logger::TRACE)) logger_->trace(operationWord, " module: ", name);
      operation(module);
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("operation failed for module ", name, ": ", e.what());
      result = 1;
    } catch (...) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("operation failed for module ", name, ": unknown exception");
      result = 1;
    }
    // Initializing and starting end here, since later modules may depend on the failed one.
    // Stopping, cleaning up and deleting go on, so one failure does not keep the others from
    // releasing what they hold.
    if (result != 0 && stopAtFirstFailure) return result;
  }
  return result;
}

int ProcessControllerBase::initializeModules() {
  return forEachModule("initializing", [](std::shared_ptr<IProcessModule>& m) { m->initialize(); }, true);
}

int ProcessControllerBase::startModules() {
  return forEachModule("starting", [](std::shared_ptr<IProcessModule>& m) { m->start(); }, true);
}

// Modules stop in the order they were added, not in reverse, so a module may still be running
// after one added before it has stopped.
int ProcessControllerBase::stopModules() {
  return forEachModule("stopping", [](std::shared_ptr<IProcessModule>& m) { m->stop(); }, false);
}

int ProcessControllerBase::cleanupModules() {
  return forEachModule("cleaning up", [](std::shared_ptr<IProcessModule>& m) { m->cleanup(); }, false);
}

int ProcessControllerBase::deleteModules() {
  ioc::Container::clear();
  int result = forEachModule("deleting", [](std::shared_ptr<IProcessModule>& m) { m.reset(); }, false);
  // Drops the emptied slots, so that the next createModules fills a fresh list.
  modules_.clear();
  return result;
}

void ProcessControllerBase::announceSystemReady() {
  // A failed announcement is only logged; the modules are initialized by then and initialize still
  // reports success.
  try {
    Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().publish(SystemReadyEvent{});
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("cannot announce system ready: ", e.what());
  }
}

// The place in this list decides the module's turn in every pass, so a module has to be added
// after those it needs at initialization.
void ProcessControllerBase::addModule(std::shared_ptr<IProcessModule> module) { modules_.push_back(std::move(module)); }

int ProcessControllerBase::initialize() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("initializing...");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Does nothing when the modules exist already, so a call after a failed initialization goes
  // straight on to the next step without creating them twice.
  int created = transition(ControllerState::CREATED, ControllerState::NOT_INITIALIZED, ControllerState::CREATING,
                           "create", &ProcessControllerBase::createModules);
  if (created != 0) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Initialization failed");
    return created;
  }
  int result = transition(ControllerState::INITIALIZED, ControllerState::CREATED, ControllerState::INITIALIZING,
                          "initialize", &ProcessControllerBase::initializeModules);
  if (result != 0) {
    // Listeners must not serve over a module that is not there.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("system not ready: a module failed to initialize");
    return result;
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Brevanto App Initialized");
  announceSystemReady();
  return result;
}

int ProcessControllerBase::start() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("starting...");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int result = transition(ControllerState::STARTED, ControllerState::INITIALIZED, ControllerState::STARTING, "start",
                          &ProcessControllerBase::startModules);
  if (result == 0 && logger_->isEnabled(logger::INFO)) logger_->info("Brevanto App Started");
  return result;
}

int ProcessControllerBase::stop() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("stopping...");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int result = transition(ControllerState::STOPPED, ControllerState::STARTED, ControllerState::STOPPING, "stop",
                          &ProcessControllerBase::stopModules);
  if (logger_->isEnabled(logger::INFO)) logger_->info("Brevanto App Stopped");
  return result;
}

int ProcessControllerBase::cleanup() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("cleaning up...");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int result = 0;
  // INITIALIZED is accepted too, for modules that were initialized but never started. The current
  // state is passed on as the expected one, so a failed cleanup returns to where it came from.
  if (state_ == ControllerState::STOPPED || state_ == ControllerState::INITIALIZED) {
    result = transition(ControllerState::CLEANED_UP, state_, ControllerState::CLEANING_UP, "cleanup",
                        &ProcessControllerBase::cleanupModules);
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("ProcessControllerBase cleaned up");
  return result;
}

int ProcessControllerBase::finalize() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("finalizing...");
  // The mutex must be recursive, because stop and cleanup lock it again on this thread.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int result = stop();
  // From STARTED the path is STOPPED, CLEANED_UP, FINAL. From CREATED, after a failed
  // initialization, stop and cleanup change nothing and the modules are deleted directly. A
  // failure in either step skips the deletion and keeps the modules, so finalize can be called
  // again.
  if (result == 0) result = cleanup();
  if (result == 0 && (state_ == ControllerState::CLEANED_UP || state_ == ControllerState::CREATED)) {
    result = transition(ControllerState::FINAL, state_, ControllerState::DELETING, "delete",
                        &ProcessControllerBase::deleteModules);
  }
  // FINAL is only passed through; initialize requires NOT_INITIALIZED to create modules anew.
  if (state_ == ControllerState::FINAL) setState(ControllerState::NOT_INITIALIZED);
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Brevanto App Finalized");
  return result;
}
