#pragma once
// A configuration file that a program of the product could not use is kept
// beside it ("<file>.broken-<time>") and replaced by the settings in use;
// the user's own settings (an edited "rest-server", "trusted-certificates")
// are in the kept file. The user program tells the newest such file on the
// screen once, whichever program kept it, and remembers it in its own
// settings so that the next start does not tell it again.

#include <optional>
#include <string>

#include "user/ui/screen.h"
#include "user/ui/user_defaults.h"

namespace ui {

class KeptConfigurationNotice {
 public:
  static constexpr char kToldKey[] = "keptConfigurationTold";

  KeptConfigurationNotice(std::string configFile, UserDefaults& defaults);

  // The alert for the newest kept file not told yet, recorded as told now;
  // nothing when there is none.
  std::optional<AlertSpec> take();

 private:
  const std::string configFile_;
  UserDefaults& defaults_;
};

}  // namespace ui
