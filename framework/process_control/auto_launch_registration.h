#pragma once
// Keeps the product alive through the user's service manager: a systemd user
// service and timer that start the launcher with "--checkRunning" every
// interval (OnUnitActiveSec), so it restarts the product's processes when
// any is missing. Where no user manager runs, an XDG autostart entry starts
// the launcher at login and the watchdog keeps the processes running; the
// mechanism() says which one is in place. Unloading marks that entry hidden
// (skipped at login), loading shows it again.
//
// The unit files and the entry are written atomically from templates in the
// install's share folder (share/brevanto/autolaunch), with "@LAUNCHER@" and
// "@INTERVAL@" filled in. systemctl runs are waited for (bounded) and their
// exit status decides: success is the tool's success.
//
// The operation names are those of the other platforms' agent file: the
// "plist" is the timer unit, or the autostart entry. Nothing deletes it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "framework/process/linux_app_environment.h"

class AutoLaunchRegistration {
 public:
  virtual ~AutoLaunchRegistration() = default;

  // True when the timer unit or the autostart entry exists.
  virtual bool plistExists() = 0;
  // Writes the files for `interval` seconds; true when all were written.
  virtual bool writePlist(unsigned int interval) = 0;
  // Takes the written files into use; true when the manager did so.
  virtual bool loadPlist() = 0;
  // Stops and disables them; the files stay.
  virtual bool unloadPlist() = 0;
  // Replaces whatever is in place by the files for `interval`, in use.
  virtual bool enableAutoLaunch(unsigned int interval) = 0;

 protected:
  AutoLaunchRegistration() : logger_(logger::getLogger("AutoLaunchRegistration")) {}

  std::shared_ptr<logger::logger> logger_;
};

class UserAgentRegistration : public AutoLaunchRegistration {
 public:
  static constexpr char kServiceName[] = "brevanto-app-check.service";
  static constexpr char kTimerName[] = "brevanto-app-check.timer";
  static constexpr char kAutostartName[] = "brevanto-app.desktop";

  enum class Mechanism { none, systemd, autostart };

  struct Places {
    std::filesystem::path templateFolder;   // holds the three templates, ".in" added
    std::filesystem::path unitFolder;       // $XDG_CONFIG_HOME/systemd/user
    std::filesystem::path autostartFolder;  // $XDG_CONFIG_HOME/autostart
    std::filesystem::path launcher;         // the launcher program
    std::string systemctl = "/usr/bin/systemctl";
    std::chrono::milliseconds toolBound{30000};
  };

  // The running installation's templates and launcher, the user's folders.
  UserAgentRegistration();
  // Those of the installation `environment` describes.
  static Places placesOf(const LinuxAppEnvironment& environment);
  explicit UserAgentRegistration(Places places);

  bool plistExists() override;
  bool writePlist(unsigned int interval) override;
  bool loadPlist() override;
  bool unloadPlist() override;
  bool enableAutoLaunch(unsigned int interval) override;

  // The mechanism the last write or load chose.
  Mechanism mechanism() const { return mechanism_; }
  // True when `systemctl --user` reaches a user manager.
  bool userManagerRuns();

 private:
  bool systemctl(const std::vector<std::string>& arguments, const char* what);
  bool writeFromTemplate(const std::string& name, const std::filesystem::path& folder,
                         unsigned int interval);
  Mechanism chooseMechanism();
  // Marks the autostart entry hidden (skipped at login) or not; false when
  // there is no entry or it cannot be rewritten.
  bool setAutostartEntryHidden(bool hidden);

  Places places_;
  Mechanism mechanism_ = Mechanism::none;
};
