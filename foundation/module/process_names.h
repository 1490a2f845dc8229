#pragma once
// The names of the product's programs as processes and log files: processes
// are found and ended by these names, and each program's log file and
// clear-log flag file are named after them.

namespace process_names {

inline constexpr char kClient[] = "BrevantoClient";
inline constexpr char kUser[] = "BrevantoUser";
inline constexpr char kWatchdog[] = "BrevantoWatchdog";
// The launcher: its name in messages, its program file, and the name of its
// log file.
inline constexpr char kLauncher[] = "Brevanto App";
inline constexpr char kLauncherProgram[] = "brevanto-app";
inline constexpr char kLauncherLog[] = "BrevantoApp";

}  // namespace process_names
