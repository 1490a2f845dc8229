#pragma once
// The process controller of the user program: decides its twenty modules,
// the order they are created in (and so initialised, started, stopped and
// cleaned up) and the registry key each is published under. The life cycle
// itself is ProcessControllerBase's.

#include <memory>
#include <string>

#include "framework/process/process_controller_base.h"

class ApiTransferAdapter;

class ProcessControllerClient : public ProcessControllerBase {
 public:
  explicit ProcessControllerClient(const std::string& loggerName);

  // Set before initialize when the program was started with "-test": the
  // browser transfer API then skips its path checks.
  bool testMode = false;

 protected:
  int createModules() override;
  virtual std::shared_ptr<ApiTransferAdapter> createApiTransferAdapter();

 private:
  std::shared_ptr<logger::logger> logger_;
};
