/*
 * Logs the application states and, in BrowserInteractive mode only, puts up the menu-bar item with
 * its short menu. The constructor prepares the execution configuration that start later asks for
 * the mode. In other modes start returns early, so menu() and statusItem() stay null and callers
 * must check them.
 */
#include "user/shell/window_manager_stand_in.h"

#include "user/ui/application_manager.h"

class BrevantoUserWindowManager::StateLog : public UserApplicationStateObserver {
 public:
  explicit StateLog(std::shared_ptr<logger::logger> logger) : logger_(std::move(logger)) {}
  void stateMachineDidEnterApplicationState(UserApplicationStateMachine&,
                                            UserApplicationState state) override {
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info("application state: ", UserApplicationStateMachine::nameForState(state));
    }
  }

 private:
  std::shared_ptr<logger::logger> logger_;
};

BrevantoUserWindowManager::BrevantoUserWindowManager(
    ui::Screen& screen, std::shared_ptr<UserApplicationMonitor> monitor)
    : screen_(screen),
      monitor_(std::move(monitor)),
      logger_(logger::getLogger("BrevantoUserWindowManager")) {
  executionConfiguration_.inititalize();
}

void BrevantoUserWindowManager::start() {
  transferConfiguration_ = std::make_shared<UserTransferConfiguration>();
  monitor_->setUserTransferConfiguration(transferConfiguration_);
  stateLog_ = std::make_shared<StateLog>(logger_);
  // Subscribed before the mode is checked, so states are logged in the modes without a menu too.
  monitor_->addUserApplicationStateObserver(stateLog_);
  if (!executionConfiguration_.isInExecutionMode(ExecutionConfiguration::BrowserInteractive))
    return;

  menu_ = std::make_shared<ui::MenuModel>();
  menu_->add(
      ui::menuEntry(menu_tags::kVersion, "Version " + ApplicationManager::applicationVersion()));
  menu_->add(ui::menuSeparator(menu_tags::kTopSeparator));
  // Held weakly, so the menu entry does not keep the control alive: a click after it has gone is
  // logged and asks for nothing.
  std::weak_ptr<UserApplicationControl> control = monitor_->userApplicationControl();
  menu_->add(ui::menuEntry(menu_tags::kQuit, "Quit Brevanto App", [this, control] {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Quit menu clicked. Attempting to quit the Brevanto App");
    if (auto held = control.lock()) held->requestApplicationQuit();
  }));
  statusItem_ = screen_.createStatusItem();
  statusItem_->setImage("active_01", true);
  statusItem_->setToolTip("");
  // Attached last, when the menu already has its entries.
  statusItem_->setMenu(menu_);
}
