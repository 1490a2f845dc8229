/*
 * Keeps the process-wide registry of named loggers and turns each log call into one finished line
 * for the delegate. A call locks its logger, then runs begin, appendArg for its arguments, and
 * commit, which share the logger's text buffers under that lock. Threads using one logger
 * therefore take turns, while different loggers can be inside the delegate at the same time. The
 * registry has a mutex of its own that log calls do not take. Prefixes are fixed when a logger is
 * created, so initialize must run before getLogger for the process tag to appear.
 */
#include "foundation/logging/logger.h"

#include <pthread.h>
#include <sys/time.h>

#include <charconv>
#include <ctime>
#include <stdexcept>

namespace logger {
namespace {

// Indexed by level, so the order must follow the enum. Configuration names are kept apart from
// these: level 1 prints as WARN but is configured as "warning".
constexpr std::array<const char*, kLevelCount> kLevelWords = {"ERROR", "WARN", "INFO", "DEBUG",
                                                              "TRACE"};

// Process-wide state. The delegate is swapped atomically so a line being
// written on one thread never sees a half-replaced function.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<logger>> loggers;
  level defaultLevel = ERROR;
  std::string processTag;
  std::map<std::string, level> levelNames;
  bool levelNamesBuilt = false;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: loggers outlive static teardown
  return *instance;
}

std::shared_ptr<const LogDelegate>& delegateSlot() {
  static auto* slot = new std::shared_ptr<const LogDelegate>;
  return *slot;
}

void buildLevelNamesLocked(Registry& r) {
  if (r.levelNamesBuilt) return;
  r.levelNames = {{"error", ERROR}, {"warning", WARN}, {"info", INFO}, {"debug", DEBUG},
                  {"trace", TRACE}};
  r.levelNamesBuilt = true;
}

// Zero-fills on the left: 45 at width 3 gives "045". A value wider than the width is written
// whole.
void appendPadded(std::string& out, long value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  for (int n = static_cast<int>(end - digits); n < width; ++n) out += '0';
  out.append(digits, end);
}

timeval systemTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now;
}

}  // namespace

logger::logger(std::string name, const std::string& processTag) : name_(std::move(name)) {
  for (int i = 0; i < kLevelCount; ++i) {
    enabled_[i].store(true);
    // With tag " Proc[42]" and name "Net", level 1 gives " Proc[42] [Net-WARN] ".
    prefixes_[i] = processTag + " [" + name_ + "-" + kLevelWords[i] + "] ";
  }
}

bool logger::isEnabled(level l) const {
  if (l < 0 || l >= kLevelCount) return false;
  return enabled_[l].load();
}

void logger::setLevel(level l) {
  // INFO (2) turns flags 0 to 2 on and 3 and 4 off; a negative level turns all of them off.
  for (int i = 0; i < kLevelCount; ++i) enabled_[i].store(i <= l);
}

void logger::setTimeSource(TimeSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeSource_ = std::move(source);
}

void logger::begin(level l) {
  // The level indexes prefixes_, so it is clamped before use; isEnabled instead answers false for
  // such a level.
  if (l < 0) l = ERROR;
  if (l >= kLevelCount) l = TRACE;
  currentLevel_ = l;
  currentPrefix_ = prefixes_[l];
  // A line whose delegate threw earlier must not leak into this one.
  message_.clear();
}

void logger::appendArg(const char* text) { message_ += text ? text : "(null)"; }

void logger::formatHeader(const timeval& time) {
  std::tm local{};
  time_t seconds = time.tv_sec;
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 99 and 2 give "1999-03".
  appendPadded(line_, local.tm_year + 1900L, 4);
  line_ += '-';
  appendPadded(line_, local.tm_mon + 1, 2);
  line_ += '-';
  appendPadded(line_, local.tm_mday, 2);
  line_ += ' ';
  appendPadded(line_, local.tm_hour, 2);
  line_ += ':';
  appendPadded(line_, local.tm_min, 2);
  line_ += ':';
  appendPadded(line_, local.tm_sec, 2);
  line_ += '.';
  appendPadded(line_, static_cast<long>(time.tv_usec / 1000), 3);
  line_ += " 0x";
  char hex[2 * sizeof(unsigned long long) + 1];
  auto handle = reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(pthread_self()));
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, handle, 16);
  line_.append(hex, end);
  line_ += ' ';
  line_ += currentPrefix_;
}

void logger::commit() {
  line_.clear();
  formatHeader(timeSource_ ? timeSource_() : systemTime());
  line_ += message_;
  message_.clear();
  // The local shared_ptr keeps the delegate alive until the call returns, even if setLogDelegate
  // replaces it meanwhile. The call runs with this logger's mutex held, and that mutex is not
  // recursive, so a delegate must not log through the same logger.
  auto delegate = std::atomic_load(&delegateSlot());
  if (delegate && *delegate) (*delegate)(currentLevel_, line_);
}

std::shared_ptr<logger> getLogger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.loggers.find(name);
  if (found != r.loggers.end()) return found->second;
  auto created = std::make_shared<logger>(name, r.processTag);
  created->setLevel(r.defaultLevel);
  r.loggers.emplace(name, created);
  return created;
}

void setLogLevel(level l) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.defaultLevel = l;
  // Overrides levels set on single loggers through setLevel.
  for (auto& [name, registered] : r.loggers) registered->setLevel(l);
}

void initialize(level defaultLevel, const std::string& processName,
                const std::string& processId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.defaultLevel = defaultLevel;
  r.processTag = " " + processName + "[" + processId + "]";
}

void setLogDelegate(LogDelegate delegate) {
  std::shared_ptr<const LogDelegate> replacement;
  // An empty function is stored as a null pointer, which commit takes as "drop the line". A thread
  // that loaded the old delegate may still be running it after this returns.
  if (delegate) replacement = std::make_shared<const LogDelegate>(std::move(delegate));
  std::atomic_store(&delegateSlot(), std::move(replacement));
}

std::map<std::string, level> getLevelNames() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  buildLevelNamesLocked(r);
  return r.levelNames;
}

level getLevelFromName(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  buildLevelNamesLocked(r);
  return r.levelNames.at(name);
}

}  // namespace logger
