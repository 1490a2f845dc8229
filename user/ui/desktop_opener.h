#pragma once
// Hands a folder or a web address to the desktop's default application. Only
// what the interface itself checked gets here: an existing folder (its real
// path) or an https address (http when a setting allows it). The opener runs
// "xdg-open" with the location as its one argument: no shell ever sees it.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"

namespace ui {

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  // False when it could not be handed on.
  virtual bool open(const std::string& location) = 0;
};

class XdgDesktopOpener : public DesktopOpener {
 public:
  bool open(const std::string& location) override;
};

// The real path of an existing folder; empty for anything else (a file, a
// missing path, an empty text).
std::string existingFolder(const std::string& path);

// Whether a link from a dialog or a page may be opened: https (http too when
// `allowHttp`), a host, and no blanks or control characters.
bool isOpenableWebAddress(const std::string& address, bool allowHttp);

}  // namespace ui
