#pragma once
// A command to the whole transfer client process, published on the process's
// SystemCommand topic. Only Shutdown is published in this system; the
// process controller also acts on Restart.

#include <cstdint>
#include <string>

struct SystemCommand {
  enum Command : std::int32_t { Restart = 0, Pause = 1, Resume = 2, Shutdown = 3 };

  explicit SystemCommand(std::int32_t command) : command(command) {}

  // "Restart", "Pause", "Resume", "Shutdown"; empty for any other value.
  std::string name() const {
    static const char* const kNames[] = {"Restart", "Pause", "Resume", "Shutdown"};
    return command >= Restart && command <= Shutdown ? kNames[command] : "";
  }

  std::int32_t command;
};
