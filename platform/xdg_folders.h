#pragma once
// The user's folders on Linux, following the XDG base-directory rules. Every
// path honours HOME and the XDG variables, so tests can run in a temporary home.

#include <filesystem>

namespace platform {

// $HOME, else the home folder of the password database entry of the user.
// Throws std::runtime_error when neither gives an absolute path.
std::filesystem::path homeFolder();

// $XDG_STATE_HOME when set to an absolute path, else ~/.local/state.
std::filesystem::path stateHome();

// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path configHome();

// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path dataHome();

// The folder holding the log files of every product process:
// <state home>/Brevanto/logs.
std::filesystem::path productLogFolder();

}  // namespace platform
