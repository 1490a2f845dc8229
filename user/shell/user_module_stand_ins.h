#pragma once
// Stand-ins for the modules of the user program whose subsystems are not
// built yet: auto-delivery. Each holds its place in the user program's module
// order and its registry key, and does nothing in any step but what it says;
// the real module replaces it here, class for class, when its subsystem lands.

#include <memory>
#include <string>

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/i_process_module.h"
#include "foundation/module/ioc_container.h"
#include "user/ui/auto_delivery_gui_adapter.h"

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

// Already keeps the menu's auto-delivery lines (the adapter it will own),
// subscribed while it runs.
class AutoDeliveryAdapter : public UserStandInModule {
 public:
  AutoDeliveryAdapter()
      : UserStandInModule("AutoDeliveryAdapter"),
        guiAdapter_(std::make_shared<ui::AutoDeliveryGuiAdapter>(
            [] { return ioc::Container::get<IEventNotifier>(); })) {}
  void start() override { guiAdapter_->subscribe(); }
  void stop() override { guiAdapter_->unsubscribe(); }

 private:
  std::shared_ptr<ui::AutoDeliveryGuiAdapter> guiAdapter_;
};
