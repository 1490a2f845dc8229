/*
 * Sends a quit request over the command bus and turns the reply into an alert, a move to
 * SHUTTING_DOWN, or a forced end. The control owns an ApplicationStateObserver, which does the bus
 * work and hands each answer back through activeTransferExist or errorQuitting. The observer
 * refers to the control only weakly, so the two do not keep each other alive. The state itself
 * lives in the state machine, which is shared with whoever created the control.
 */
#include "user/ui/user_application_control.h"

#include <exception>
#include <utility>

#include "foundation/module/process_names.h"
#include "framework/link/command_status.h"
#include "user/ui/gui_texts.h"

UserApplicationControl::UserApplicationControl(std::shared_ptr<UserApplicationStateMachine> machine,
                                               Parts parts)
    : machine_(std::move(machine)),
      parts_(std::move(parts)),
      logger_(logger::getLogger("UserApplicationControl")) {}

// Defined here because the unique_ptr member needs ApplicationStateObserver to be complete when it
// is destroyed, and it is only forward declared where the class body stands.
UserApplicationControl::~UserApplicationControl() = default;

std::shared_ptr<UserApplicationControl> UserApplicationControl::create(
    std::shared_ptr<UserApplicationStateMachine> machine, Parts parts) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr has to exist before
  // the observer is made, since the observer takes a weak pointer to it.
  std::shared_ptr<UserApplicationControl> control(
      new UserApplicationControl(std::move(machine), std::move(parts)));
  if (control->parts_.bus)
    control->observer_ = std::make_unique<ApplicationStateObserver>(control, control->parts_.bus);
  return control;
}

void UserApplicationControl::requestApplicationQuit() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("-[UserApplicationControl requestApplicationQuit]", " CALLED.");
  // Without a bus, create made no observer, and the request ends here with the state unchanged.
  if (observer_) observer_->requestQuit();
}

void UserApplicationControl::activeTransferExist(bool exist) {
  if (!exist) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("-[UserApplicationControl activeTransferExist:]",
                     " No active Transfers exist.");
    }
    executeQuitApplication();
    return;
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("-[UserApplicationControl activeTransferExist:]", " Active Transfers exist");
  }
  showTransfersInProgressAlert();
}

void UserApplicationControl::showTransfersInProgressAlert() {
  // The task captures the screen pointer and not this, so it may run after the control is gone;
  // only the screen has to live until then.
  ui::Screen* screen = parts_.screen;
  if (screen == nullptr) return;
  screen->mainLoop().postDefaultMode([screen] {
    ui::AlertSpec alert;
    alert.message = quit_texts::kTransfersInProgress;
    alert.buttons = {quit_texts::kOk};
    alert.accessoryWidth = quit_texts::kAccessoryWidth;
    screen->runAlert(alert);
  });
}

// Only enters the state: the machine tells its observers on the calling thread before this
// returns, and no process is ended here.
void UserApplicationControl::executeQuitApplication() {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("-[UserApplicationControl _executeQuitApplication]", " Request STOP Published.");
  }
  machine_->executeState(UserApplicationState::SHUTTING_DOWN);
}

void UserApplicationControl::errorQuitting(const std::string& text) {
  if (logger_->isEnabled(logger::ERROR)) logger_->error(text);
  // Comes before the kills, so observers hear of the shutdown while both processes have yet to be
  // ended.
  executeQuitApplication();
  try {
    // An empty factory is turned into an exception so that it takes the same logged path as a
    // failed kill.
    if (!parts_.makeManipulator) throw std::runtime_error("no process manipulator");
    std::unique_ptr<IProcessManipulator> manipulator = parts_.makeManipulator();
    // If this call throws, the one for the client is skipped and control goes straight to the
    // catch.
    manipulator->terminateProcesses(fileops::FilePath(process_names::kWatchdog));
    manipulator->terminateProcesses(fileops::FilePath(process_names::kClient));
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "Cannot shutdown BrevantoClient or BrevantoWatchdog processes but will exit anyways because there is "
          "nothing left to do. ",
          e.what());
    }
  }
  // Stands outside the try so that a missing manipulator or a failed kill still leads here.
  if (parts_.terminateApplication) parts_.terminateApplication();
}

void UserApplicationControl::addUserApplicationStateObserver(
    const std::shared_ptr<UserApplicationStateObserver>& observer) {
  machine_->addUserApplicationStateObserver(observer);
}

void UserApplicationControl::removeUserApplicationStateObserver(
    const std::shared_ptr<UserApplicationStateObserver>& observer) {
  machine_->removeUserApplicationStateObserver(observer);
}

UserApplicationState UserApplicationControl::applicationState() const {
  return machine_->userApplicationState();
}

void UserApplicationControl::setUserTransferConfiguration(
    std::shared_ptr<UserTransferConfiguration> configuration) {
  // The lock covers the pointer only, not the contents of the configuration. Readers get their own
  // shared_ptr, so a configuration replaced meanwhile stays alive for as long as they hold it.
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_ = std::move(configuration);
}

std::shared_ptr<UserTransferConfiguration> UserApplicationControl::userTransferConfiguration()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

ApplicationStateObserver::ApplicationStateObserver(std::weak_ptr<UserApplicationControl> control,
                                                   std::shared_ptr<IEventNotifier> bus)
    : control_(std::move(control)), bus_(std::move(bus)) {
  // The bus must not be null here; create checks it first. The handler captures a copy of the weak
  // pointer and not this, so it needs nothing from the observer, and a successful lock keeps the
  // control alive until the reply is handled.
  subscription_ = bus_->subscribe(UserCommandType::MAINTENANCE_SHUTDOWN,
                                  [weak = control_](const UserCommandMessage& m) {
                                    if (auto control = weak.lock()) onQuitReply(*control, m);
                                  });
}

ApplicationStateObserver::~ApplicationStateObserver() { bus_->unsubscribe(subscription_); }

void ApplicationStateObserver::requestQuit() {
  bus_->request(UserCommandMessage(UserCommandType::QUIT),
                [weak = control_](const UserCommandMessage& reply) {
                  if (auto control = weak.lock()) onQuitReply(*control, reply);
                });
}

void ApplicationStateObserver::onQuitReply(UserApplicationControl& control,
                                           const UserCommandMessage& reply) {
  // A maintenance shutdown is judged by its own status just like a quit reply. For example,
  // "error" gives activeTransferExist(true) and the program stays, while "timeout" matches neither
  // branch and goes to errorQuitting.
  const CommandStatus status = command_status::of(reply.getStatus());
  if (status == CommandStatus::ok) {
    control.activeTransferExist(false);
  } else if (status == CommandStatus::error) {
    control.activeTransferExist(true);
  } else {
    control.errorQuitting(reply.getParam(gui_texts::kQuitError));
  }
}
