#pragma once
// Named loggers. Every class logs through a logger of its own, fetched by name
// (by convention its class name) from a process-wide registry. A log call
// builds one line (time, thread, "<tag> [<name>-<LEVEL>] ", the arguments) and
// hands it to the process's log delegate; until log set-up installs one, lines
// are built and dropped.
//
// Usage:
//   auto log = logger::getLogger("JsonConfig");
//   if (log->isEnabled(logger::INFO)) log->info("Set log level: ", name);
//
// The level calls do not test the level themselves: test isEnabled first, so a
// disabled level costs one atomic load and no formatting.

#include <sys/time.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace logger {

// Lower is more severe; a logger at level L emits levels 0..L.
enum level : std::int32_t { ERROR = 0, WARN = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

inline constexpr int kLevelCount = 5;

// Receives every finished line (without a trailing newline).
using LogDelegate = std::function<void(level, const std::string&)>;

// Wall-clock source of the line time stamps; replaceable so tests can pin the time.
using TimeSource = std::function<timeval()>;

class logger {
 public:
  // Prefixes are built once here from `processTag` (see initialize()); all
  // levels start enabled. Normally created through getLogger().
  logger(std::string name, const std::string& processTag);
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  const std::string& name() const { return name_; }

  // Lock-free read of the level's enable flag.
  bool isEnabled(level l) const;

  // Enables levels 0..l and disables the levels above.
  void setLevel(level l);

  // Replaces the time source of this logger's lines; an empty function restores
  // the system clock.
  void setTimeSource(TimeSource source);

  // One line per call; arguments are texts (const char*, std::string,
  // std::string_view, char) or numbers (written in decimal as by std::to_string).
  template <typename... Args> void error(const Args&... args) { log(ERROR, args...); }
  template <typename... Args> void warn(const Args&... args) { log(WARN, args...); }
  template <typename... Args> void info(const Args&... args) { log(INFO, args...); }
  template <typename... Args> void debug(const Args&... args) { log(DEBUG, args...); }
  template <typename... Args> void trace(const Args&... args) { log(TRACE, args...); }

 private:
  template <typename... Args>
  void log(level l, const Args&... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    begin(l);
    (appendArg(args), ...);
    commit();
  }

  void begin(level l);
  void commit();
  void formatHeader(const timeval& time);

  void appendArg(const std::string& text) { message_ += text; }
  void appendArg(std::string_view text) { message_ += text; }
  void appendArg(const char* text);
  void appendArg(char c) { message_ += c; }
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
  void appendArg(T number) {
    message_ += std::to_string(number);
  }

  std::string message_;
  std::string line_;
  const std::string name_;
  std::array<std::atomic<bool>, kLevelCount> enabled_;
  std::mutex mutex_;
  std::array<std::string, kLevelCount> prefixes_;
  std::string currentPrefix_;
  level currentLevel_ = ERROR;
  TimeSource timeSource_;
};

// The registered logger of that name, created on first request at the current
// default level. Loggers live until the process ends.
std::shared_ptr<logger> getLogger(const std::string& name);

// New default level, applied at once to every registered logger.
void setLogLevel(level l);

// Called once by log set-up: sets the default level and the process tag
// " <processName>[<processId>]" used by loggers created from now on.
void initialize(level defaultLevel, const std::string& processName, const std::string& processId);

// Replaces the process-wide log delegate; an empty function drops every line.
void setLogDelegate(LogDelegate delegate);

// "error" 0, "warning" 1, "info" 2, "debug" 3, "trace" 4.
std::map<std::string, level> getLevelNames();

// Level of a configuration name (exact, case-sensitive); throws
// std::out_of_range for any other text.
level getLevelFromName(const std::string& name);

}  // namespace logger
