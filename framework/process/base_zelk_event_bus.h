#pragma once
// The module that runs the shared ZELK task pool on which every event topic
// of the process delivers. Each bus holds the pool from its initialize to its
// stop; the pool runs while any bus holds it, so stopping one bus never ends
// the deliveries of another. The last bus to stop drains the queue first.

#include <atomic>
#include <memory>
#include <string>

#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"

class BaseZELKEventBus : public IProcessModule {
 public:
  BaseZELKEventBus();
  ~BaseZELKEventBus() override;

  std::string getName() const override { return "ZELKEventBusBase"; }
  void initialize() override;
  void start() override {}
  void stop() override;
  void cleanup() override {}

 protected:
  bool isStopped() const { return stopped_.load(); }

 private:
  void release();

  std::atomic<bool> stopped_{false};
  bool holdsPool_ = false;  // only the controller's thread changes it
  std::shared_ptr<logger::logger> logger_;
};
