#pragma once
// A module of the user program that holds a place in its module list under
// "19UserAppStateMachine" and does nothing: the application state lives in
// UserApplicationStateMachine, which this module is not connected to.

#include <memory>
#include <string>

#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"

class UserAppStateMachine : public IProcessModule {
 public:
  UserAppStateMachine() : logger_(logger::getLogger("UserAppStateMachine")) {}

  std::string getName() const override { return "UserAppStateMachine"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  std::shared_ptr<logger::logger> logger_;
};
