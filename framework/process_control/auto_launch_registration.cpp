/*
 * Sets up the recurring start of the launcher for the current user. enableAutoLaunch drives the
 * whole path: it takes out of use what is in place, writes the files from their templates and then
 * loads them. writePlist chooses between the systemd units and the autostart entry and keeps the
 * choice in mechanism_, which loadPlist follows, so a write and the load after it act on the same
 * files. unloadPlist ignores that choice and goes by the files it finds. Each failing step logs
 * its own reason and returns false, which stops the steps behind it.
 */
#include "framework/process_control/auto_launch_registration.h"

#include <system_error>
#include <vector>

#include "foundation/fileops/file_reader.h"
#include "foundation/fileops/file_writer.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process_control/run_tool.h"
#include "platform/xdg_folders.h"

namespace {

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: one backslash becomes two, and the loop still ends. `from` must not be empty,
// since an empty text is found at every position and the loop would never finish.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The launcher's path as one word of a unit's ExecStart and of an entry's
// Exec: double-quoted, with the characters both formats treat specially
// escaped. Empty for a path no quoting makes safe (control characters).
std::string quotedProgram(const std::string& path, bool desktopEntry) {
  // For the path /opt/a$b a unit gets "/opt/a$$b". An entry first gets "/opt/a\$b", and the
  // doubling at the end makes that "/opt/a\\$b".
  std::string word = "\"";
  for (char c : path) {
    // Plain char may be signed. Without the cast, the bytes of non-ASCII characters would compare
    // as negative and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    if (c == '"' || c == '\\' || (desktopEntry && (c == '`' || c == '$'))) word += '\\';
    if (c == '%') word += '%';  // "%%" in both formats
    // systemd expands "$NAME" in ExecStart even inside quotes; "$$" is a "$".
    if (c == '$' && !desktopEntry) word += '$';
    word += c;
  }
  word += '"';
  // An entry's value is read as a string before it is split into words:
  // every backslash is written twice.
  return desktopEntry ? replaceAll(word, "\\", "\\\\") : word;
}

}  // namespace

// The templates and the launcher come from the installation, the written files go below the user's
// configuration folder. The systemctl path and the time bound keep the defaults of Places.
UserAgentRegistration::Places UserAgentRegistration::placesOf(
    const LinuxAppEnvironment& environment) {
  Places places;
  places.templateFolder =
      std::filesystem::path(environment.getLauncherBundlePath().toString()) /
      "share/brevanto/autolaunch";
  const std::filesystem::path config = platform::configHome();
  places.unitFolder = config / "systemd/user";
  places.autostartFolder = config / "autostart";
  places.launcher = environment.getLauncherExecutablePath().toString();
  return places;
}

UserAgentRegistration::UserAgentRegistration()
    : UserAgentRegistration(placesOf(LinuxAppEnvironment())) {}

UserAgentRegistration::UserAgentRegistration(Places places) : places_(std::move(places)) {}

bool UserAgentRegistration::plistExists() {
  // With an error code exists() does not throw: a folder that cannot be searched counts as holding
  // no file.
  std::error_code error;
  return std::filesystem::exists(places_.unitFolder / kTimerName, error) ||
         std::filesystem::exists(places_.autostartFolder / kAutostartName, error);
}

bool UserAgentRegistration::userManagerRuns() {
  // The command changes nothing and serves as a probe: it has to reach the user manager to get an
  // answer. Each call runs the tool anew, for up to toolBound.
  return runTool(places_.systemctl, {"--user", "show-environment"}, places_.toolBound).succeeded();
}

UserAgentRegistration::Mechanism UserAgentRegistration::chooseMechanism() {
  // Never yields none, so that value lasts only until the first write or load of this object.
  mechanism_ = userManagerRuns() ? Mechanism::systemd : Mechanism::autostart;
  return mechanism_;
}

bool UserAgentRegistration::writeFromTemplate(const std::string& name,
                                              const std::filesystem::path& folder,
                                              unsigned int interval) {
  const std::filesystem::path templatePath = places_.templateFolder / (name + ".in");
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("Using user agent template from \"", templatePath.string(), "\"");
  std::string text;
  // An empty template is refused like an unreadable one; otherwise an empty unit or entry would be
  // written and reported as success.
  if (!FileReader(templatePath.string()).readAll(text, false) || text.empty()) {
    logger_->error("Failed to read template file \"", templatePath.string(),
                   "\". Cannot enable user's launch agent");
    return false;
  }
  // The file name selects the quoting rules: the autostart entry is a desktop file, the service
  // and the timer are units.
  const bool desktopEntry = name == kAutostartName;
  const std::string program = quotedProgram(places_.launcher.string(), desktopEntry);
  // A quoted word holds at least its two quotes, so an empty one can only mean a path that was
  // refused.
  if (program.empty()) {
    logger_->error("The launcher's path cannot be written into \"", name,
                   "\": ", places_.launcher.string());
    return false;
  }
  // A marker that a template does not contain is not found and changes nothing, so the same two
  // steps serve all three templates.
  text = replaceAll(text, "@LAUNCHER@", program);
  text = replaceAll(text, "@INTERVAL@", std::to_string(interval));
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Setting properties for user agent. Program \"", places_.launcher.string(),
                   "\", StartInterval ", interval);
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder exists already.
  if (error) {
    logger_->error("Failed to create directories for user agent \"", folder.string(),
                   "\", error: ", error.message());
    return false;
  }
  const std::filesystem::path target = folder / name;
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("Attempting to write user agent to: ", target.string());
  FileWriter writer(text, fileops::FilePath(target.string()));
  if (!writer.write(false)) {
    logger_->error("Failed to write user agent file: ", target.string(), ": ", writer.error());
    return false;
  }
  return true;
}

bool UserAgentRegistration::writePlist(unsigned int interval) {
  if (chooseMechanism() == Mechanism::systemd) {
    // The service goes first and a failure stops the chain, so no timer is written without the
    // service it belongs to. plistExists looks for the timer, the last of the two.
    return writeFromTemplate(kServiceName, places_.unitFolder, interval) &&
           writeFromTemplate(kTimerName, places_.unitFolder, interval);
  }
  logger_->warn(
      "No systemd user manager runs: an autostart entry starts Brevanto App at login and the watchdog "
      "keeps its processes running");
  return writeFromTemplate(kAutostartName, places_.autostartFolder, interval);
}

// `what` is only the verb for the log. The message names the timer for every command,
// daemon-reload included.
bool UserAgentRegistration::systemctl(const std::vector<std::string>& arguments, const char* what) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const ToolOutcome outcome = runTool(places_.systemctl, all, places_.toolBound);
  if (!outcome.succeeded()) {
    logger_->error("Failed to ", what, " user agent \"", kTimerName, "\", error:", outcome.failure);
    return false;
  }
  return true;
}

bool UserAgentRegistration::setAutostartEntryHidden(bool hidden) {
  // An entry marked hidden is skipped at login; the rest of it stays.
  const std::filesystem::path path = places_.autostartFolder / kAutostartName;
  const char* what = hidden ? "disable" : "enable";
  std::string text;
  if (!FileReader(path.string()).readAll(text, true)) {
    logger_->error("Failed to ", what, " user agent \"", path.string(),
                   "\", error: it cannot be read");
    return false;
  }
  const std::string mark = hidden ? "Hidden=true" : "Hidden=false";
  std::string out;
  bool marked = false;
  // Copies the entry line by line and gives each line a newline, also a last one that had none.
  // With hidden false, "A=1\nHidden=true" becomes "A=1\nHidden=false\n". A text that ends in a
  // newline gains no blank line, because `at` then equals its size.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // rfind with position 0 tests only the start of the line, so a key that merely ends in
    // "Hidden=" is left alone.
    if (line.rfind("Hidden=", 0) == 0) {
      line = mark;
      marked = true;
    }
    out += line + "\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // An appended key belongs to the last group of the file, so this relies on the entry having no
  // other group after its main one.
  if (!marked) out += mark + "\n";
  FileWriter writer(out, fileops::FilePath(path.string()));
  if (!writer.write(false)) {
    logger_->error("Failed to ", what, " user agent \"", path.string(),
                   "\", error: ", writer.error());
    return false;
  }
  return true;
}

bool UserAgentRegistration::loadPlist() {
  // Still none when this object has written nothing; the choice made here then lets files from an
  // earlier run be loaded.
  if (mechanism_ == Mechanism::none) chooseMechanism();
  // Read at the next login: in use once it is no longer hidden.
  if (mechanism_ == Mechanism::autostart) return setAutostartEntryHidden(false);
  // The manager works from the units it has in memory, so it must reload before it enables the
  // timer or it would use the old content. "--now" also starts the timer, but leaves one that is
  // already active as it is; enableAutoLaunch unloads beforehand for that case.
  return systemctl({"daemon-reload"}, "enable") &&
         systemctl({"enable", "--now", kTimerName}, "enable");
}

// Handles both mechanisms whatever mechanism_ says, because files of either may remain from an
// earlier run.
bool UserAgentRegistration::unloadPlist() {
  std::error_code error;
  bool done = true;
  if (std::filesystem::exists(places_.autostartFolder / kAutostartName, error))
    done = setAutostartEntryHidden(true);
  // Without a user manager systemctl has nothing to talk to, so the timer is passed over and the
  // result is that of the entry alone.
  if (std::filesystem::exists(places_.unitFolder / kTimerName, error) && userManagerRuns()) {
    // The call stands left of "&& done" so that the timer is disabled even when hiding the entry
    // failed; the other way round it would be skipped.
    done = systemctl({"disable", "--now", kTimerName}, "disable") && done;
  }
  return done;
}

bool UserAgentRegistration::enableAutoLaunch(unsigned int interval) {
  // A failed unload does not stop the call; the new files are still written and loaded. When
  // systemd takes over from an autostart entry, the entry stays hidden, since only the unit folder
  // is written after this.
  if (plistExists() && unloadPlist()) logger_->debug("disabled auto launch");
  if (writePlist(interval) && loadPlist()) {
    // writePlist has set the mechanism by now, so it is one of the two and never none.
    const std::string path = mechanism_ == Mechanism::systemd
                                 ? (places_.unitFolder / kTimerName).string()
                                 : (places_.autostartFolder / kAutostartName).string();
    logger_->info("Successfully enabled current user's launch agent called \"", path,
                  "\" to check on Brevanto App every ", interval, " seconds",
                  mechanism_ == Mechanism::autostart
                      ? " (autostart entry; the watchdog keeps the processes running)"
                      : "");
    return true;
  }
  logger_->error(
      "Failed to enable launch agent for the current user. App may not recover from issues");
  return false;
}
