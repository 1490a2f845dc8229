#pragma once
// The user's Quit, kept on disk: quitting from the menu is final for every
// program of the product, the watchdog included, until the user starts the
// product again. BrevantoClient records it when it accepts the quit, before
// it answers, and BrevantoUser again when BrevantoClient did not answer; so
// a check that falls while the programs are still ending finds it. The
// watchdog and the launcher's check ("--checkRunning", also the launch
// agent's) start nothing while it is there. Only a start the user makes
// clears it: the launcher's plain start (the menu entry), a brvclient: link,
// or a restart asked for by hand. A crash records nothing, so a program that
// was killed is still restarted.

#include <filesystem>
#include <string>

#include "framework/process/app_environment.h"

class QuitMarker {
 public:
  static constexpr char kFileName[] = "quit-by-user";

  // The marker in `environment`'s data folder.
  explicit QuitMarker(const AppEnvironment& environment);

  // Whether the user's quit stands.
  bool present() const;
  // Records the quit; an empty text, or why it could not be written.
  std::string record() const;
  // Clears it for a start of the user; an empty text, or why it stays.
  std::string clear() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
