#pragma once
// The product's login item: an XDG autostart entry that runs the launcher
// with "--checkRunning" when the user logs in. The launcher writes it again
// on every plain or browser start, so a moved install is followed.

#include <filesystem>
#include <string>

namespace login_item {

inline constexpr char kEntryName[] = "brevanto-app.desktop";

// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
std::filesystem::path autostartFolder();
// The entry's text for the launcher at `launcher`.
std::string entryText(const std::filesystem::path& launcher);
// Quotes `argument` for an Exec line of a desktop entry.
std::string quoteExecArgument(const std::string& argument);
// Writes (enable) or removes the entry; the reason in `error` when not done.
bool setEnabled(const std::filesystem::path& launcher, bool enable, std::string& error);

}  // namespace login_item
