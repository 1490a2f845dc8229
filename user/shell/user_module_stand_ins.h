#pragma once
// Stand-ins for the modules of the user program whose subsystems are not
// built yet: portal REST and transfer orchestration, messaging, the browser
// transfer API, auto-delivery, application lifecycle and updates, and the
// user interface. Each holds its place in the user program's module order
// and its registry key, and does nothing in any step; the real module
// replaces it here, class for class, when its subsystem lands.

#include <memory>
#include <string>

#include "foundation/module/i_process_module.h"
#include "user/shell/i_transfer_event_delegator.h"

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

class AutoUpdateService : public UserStandInModule {
 public:
  // The update service of this platform; the caller owns it.
  static AutoUpdateService* create() { return new AutoUpdateService(); }

 protected:
  AutoUpdateService() : UserStandInModule("AutoUpdateService") {}
};

class IDVRestClient {
 public:
  virtual ~IDVRestClient() = default;
};

class DVRestClient : public IDVRestClient, public UserStandInModule {
 public:
  DVRestClient() : UserStandInModule("DVRestClient") {}
};

class SystemCommandUserController : public UserStandInModule {
 public:
  SystemCommandUserController() : UserStandInModule("SystemCommandUserController") {}
};

class MsgProvider : public UserStandInModule {
 public:
  MsgProvider() : UserStandInModule("MsgProvider") {}
};

class UserAppStateMachine : public UserStandInModule {
 public:
  UserAppStateMachine() : UserStandInModule("UserAppStateMachine") {}
};

// Drops every event: no transfer registers a handler yet.
class TransferEventDelegator : public ITransferEventDelegator, public UserStandInModule {
 public:
  TransferEventDelegator() : UserStandInModule("TransferEventDelegator") {}
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier>) override {}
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

class ManifestQueue : public UserStandInModule {
 public:
  ManifestQueue() : UserStandInModule("ManifestQueue") {}
};

class WSBrowserListener : public UserStandInModule {
 public:
  WSBrowserListener() : UserStandInModule("WSBrowserListener") {}
};
