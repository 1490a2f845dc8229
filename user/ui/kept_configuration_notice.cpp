/*
 * Finds the kept copy whose name sorts last beside the configuration file and turns it into an
 * alert unless its name is the one already stored in the user defaults. The stored name is the
 * only memory between runs.
 */
#include "user/ui/kept_configuration_notice.h"

#include <filesystem>
#include <system_error>

namespace ui {
namespace {

namespace fs = std::filesystem;

constexpr char kKeptInfix[] = ".broken-";

}  // namespace

KeptConfigurationNotice::KeptConfigurationNotice(std::string configFile, UserDefaults& defaults)
    : configFile_(std::move(configFile)), defaults_(defaults) {}

std::optional<AlertSpec> KeptConfigurationNotice::take() {
  const fs::path config(configFile_);
  // For a file "app.conf" this gives "app.conf.broken-", so copies of other files in the folder do
  // not match.
  const std::string prefix = config.filename().string() + kKeptInfix;
  // The newest by its time of keeping: the names carry it, and a rename keeps
  // the file's own times.
  fs::path newest;
  std::error_code error;
  // A folder that cannot be read ends the loop at once and yields no alert; an error midway keeps
  // the newest found so far.
  for (fs::directory_iterator entry(config.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || !entry->is_regular_file(error)) continue;
    // Compared as text, which follows time only while the time parts have equal width: "-10" sorts
    // before "-9".
    if (newest.empty() || name > newest.filename().string()) newest = entry->path();
  }
  if (newest.empty() || defaults_.stringForKey(kToldKey) == newest.filename().string()) {
    return std::nullopt;
  }
  // Stored before the alert is shown, so a second call returns nothing even if the caller drops
  // the first alert.
  defaults_.setString(kToldKey, newest.filename().string());
  AlertSpec alert;
  alert.message = "Brevanto could not use its configuration file";
  alert.informativeText = configFile_ +
                          " could not be read and was replaced by the settings in use. "
                          "Your file is kept as " +
                          newest.string() +
                          ": mend it and put it back in place to use its settings again.";
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

}  // namespace ui
