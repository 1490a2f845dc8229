#pragma once
// Drives all modules of a process through their life cycle together, one step
// at a time and in creation order: a derived controller creates the modules
// (createModules) and registers the shared ones in the module registry; the
// program then calls initialize and start, and later stop and cleanup, or
// finalize, which also destroys the modules. Initialize and start stop at the
// first module that throws; stop, cleanup and delete go on past failures.
// A step called in a state where it does not apply does nothing and reports
// success. Results are 0 for success and 1 for failure.
//
// Every step runs on the calling thread under the controller's lock. When
// every module has been initialised the controller announces system ready;
// a failed module is reported instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/module/i_process_module.h"
#include "foundation/module/ioc_container.h"
#include "foundation/logging/logger.h"

enum class ControllerState : std::int32_t {
  NOT_INITIALIZED = 0,
  CREATING = 1,
  CREATED = 2,
  INITIALIZING = 3,
  INITIALIZED = 4,
  STARTING = 5,
  STARTED = 6,
  STOPPING = 7,
  STOPPED = 8,
  CLEANING_UP = 9,
  CLEANED_UP = 10,
  DELETING = 11,
  FINAL = 12,
};

class ProcessControllerBase {
 public:
  explicit ProcessControllerBase(const std::string& loggerName);
  // Empties the module registry, then destroys the modules still held, in
  // creation order, without stopping them first.
  virtual ~ProcessControllerBase();
  ProcessControllerBase(const ProcessControllerBase&) = delete;
  ProcessControllerBase& operator=(const ProcessControllerBase&) = delete;

  // Creates the modules and initialises them; announces system ready when
  // every module initialised.
  virtual int initialize();
  virtual int start();
  virtual int stop();
  // From STOPPED, or from INITIALIZED when the process never started.
  virtual int cleanup();
  // stop, cleanup, then destroys the modules; the controller can then be
  // initialised again.
  virtual int finalize();

  // The configuration file, as the application environment gives it; the
  // derived controller hands it to the configuration module.
  fileops::FilePath getConfigFilePath() const;

  // "NOT_INITIALIZED" ... "FINAL"; "<UNKNOWN>" for any other value.
  static std::string stateName(ControllerState state);

 protected:
  // Creates the modules with addModule and registers them; returns 1 (never
  // throws) when that failed.
  virtual int createModules() = 0;
  virtual int initializeModules();
  virtual int startModules();
  virtual int stopModules();
  virtual int cleanupModules();
  // Empties the registry first, so a module's destructor finds no other.
  virtual int deleteModules();
  virtual void addModule(std::shared_ptr<IProcessModule> module);
  // Lists the module, then registers it under the key of `Key`.
  template <typename Key, typename Module>
  void addAs(std::shared_ptr<Module> module) {
    addModule(module);
    ioc::Container::add<Key>(std::shared_ptr<Key>(module));
  }
  // Runs a createModules body: 0, or 1 with "failed to create modules" and
  // what it threw logged.
  int createGuarded(const std::function<void()>& create);

  // Publishes SystemReadyEvent; needs a bus module to run the event pool.
  virtual void announceSystemReady();

  // Never given a value; kept for derived controllers that hand a base path
  // to their modules.
  fileops::FilePath basePath;

 private:
  using ModulePass = int (ProcessControllerBase::*)();
  int transition(ControllerState target, ControllerState expected, ControllerState transient,
                 const char* operationWord, ModulePass pass);
  template <typename Operation>
  int forEachModule(const char* operationWord, Operation operation, bool stopAtFirstFailure);
  void setState(ControllerState state);

  std::shared_ptr<logger::logger> logger_;
  std::vector<std::shared_ptr<IProcessModule>> modules_;
  ControllerState state_ = ControllerState::NOT_INITIALIZED;
  std::recursive_mutex mutex_;
};
