#pragma once
// Captures the lines of the named loggers for a test: installs a log delegate
// that records every line, and restores an empty delegate afterwards. Header
// only, so only tests that link `foundation` pay for it.
//
//   LogCapture capture;
//   ScopedLoggerLevel level("JsonValueHelper", logger::TRACE);
//   ... code under test ...
//   EXPECT_EQ(capture.count(logger::WARN, "is not a string"), 1u);

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/logging/logger.h"

namespace brevanto::test {

class LogCapture {
 public:
  struct Entry {
    logger::level level;
    std::string line;
  };

  LogCapture() {
    logger::setLogDelegate([this](logger::level level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({level, line});
    });
  }
  ~LogCapture() { logger::setLogDelegate({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  // Lines of any level containing `text` (all lines for an empty text).
  std::vector<std::string> lines(std::string_view text = {}) const {
    std::vector<std::string> found;
    for (const Entry& entry : entries()) {
      if (entry.line.find(text) != std::string::npos) found.push_back(entry.line);
    }
    return found;
  }

  // Lines of `level` containing `text`.
  std::size_t count(logger::level level, std::string_view text = {}) const {
    auto all = entries();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) {
      return e.level == level && e.line.find(text) != std::string::npos;
    }));
  }

  bool contains(std::string_view text) const { return !lines(text).empty(); }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Sets one named logger's level for the lifetime of the object, then puts back
// the level it had.
class ScopedLoggerLevel {
 public:
  ScopedLoggerLevel(const std::string& name, logger::level level)
      : logger_(logger::getLogger(name)), previous_(currentLevel(*logger_)) {
    logger_->setLevel(level);
  }
  ~ScopedLoggerLevel() { logger_->setLevel(previous_); }
  ScopedLoggerLevel(const ScopedLoggerLevel&) = delete;
  ScopedLoggerLevel& operator=(const ScopedLoggerLevel&) = delete;

 private:
  static logger::level currentLevel(const logger::logger& target) {
    for (int l = logger::TRACE; l > logger::ERROR; --l) {
      if (target.isEnabled(static_cast<logger::level>(l))) return static_cast<logger::level>(l);
    }
    return logger::ERROR;
  }

  std::shared_ptr<logger::logger> logger_;
  logger::level previous_;
};

}  // namespace brevanto::test
