#pragma once
// Stand-ins for the modules of the user program whose subsystems are not
// built yet: messaging, the browser transfer API and auto-delivery. Each
// holds its place in the user program's module order and its registry key,
// and does nothing in any step; the real module replaces it here, class for
// class, when its subsystem lands.

#include <memory>
#include <string>

#include "foundation/module/i_process_module.h"

// A module that does nothing but answer its name.
class UserStandInModule : public IProcessModule {
 public:
  explicit UserStandInModule(std::string name) : name_(std::move(name)) {}
  std::string getName() const override { return name_; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  std::string name_;
};

class MsgProvider : public UserStandInModule {
 public:
  MsgProvider() : UserStandInModule("MsgProvider") {}
  // Has every messaging session leave its subscribe channel: none open yet.
  virtual void leaveAllSessions() {}
};

class IApiTransferAdapter {
 public:
  virtual ~IApiTransferAdapter() = default;
};

class ApiTransferAdapter : public IApiTransferAdapter, public UserStandInModule {
 public:
  ApiTransferAdapter() : UserStandInModule("ApiTransferAdapter") {}

 protected:
  explicit ApiTransferAdapter(std::string name) : UserStandInModule(std::move(name)) {}
};

// The adapter that refuses paths the user did not choose.
class ApiTransferAdapterSecure : public ApiTransferAdapter {
 public:
  ApiTransferAdapterSecure() : ApiTransferAdapter("ApiTransferAdapterSecure") {}
};

class AutoDeliveryAdapter : public UserStandInModule {
 public:
  AutoDeliveryAdapter() : UserStandInModule("AutoDeliveryAdapter") {}
};

class WSBrowserListener : public UserStandInModule {
 public:
  WSBrowserListener() : UserStandInModule("WSBrowserListener") {}
};
