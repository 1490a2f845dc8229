#pragma once
// Stand-ins for the modules of the user program whose subsystems are not
// built yet: messaging, auto-delivery, and
// application lifecycle and updates. Each holds its place in the user program's module order
// and its registry key, and does nothing in any step; the real module
// replaces it here, class for class, when its subsystem lands.

#include <memory>
#include <string>

#include "foundation/module/i_process_module.h"
#include "user/ui/app_gui_adapter.h"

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

// Already relays the update dialogs between the command bus and the user
// interface (the adapter it will own), subscribed while it runs.
class AutoUpdateService : public UserStandInModule {
 public:
  // The update service of this platform; the caller owns it.
  static AutoUpdateService* create() { return new AutoUpdateService(); }
  void start() override { guiAdapter_->subscribe(); }
  void stop() override { guiAdapter_->unsubscribe(); }

 protected:
  AutoUpdateService() : UserStandInModule("AutoUpdateService"), guiAdapter_(std::make_shared<AppGuiAdapter>()) {}

 private:
  std::shared_ptr<AppGuiAdapter> guiAdapter_;
};

class SystemCommandUserController : public UserStandInModule {
 public:
  SystemCommandUserController() : UserStandInModule("SystemCommandUserController") {}
};

class AutoDeliveryAdapter : public UserStandInModule {
 public:
  AutoDeliveryAdapter() : UserStandInModule("AutoDeliveryAdapter") {}
};
