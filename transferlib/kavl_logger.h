#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Brevanto::Dvt {

// Receives a transfer's log lines; the transfer's log callbacks implement it.
class ITransferLogListener {
 public:
  virtual ~ITransferLogListener() = default;
  virtual void onLog(const std::string& transferId, std::string line) = 0;
};

// One transfer's logger: the library's own lines and, when no log folder is
// set, the engine's trace lines reach the caller's handlers and listeners with
// the transfer id. Level 0 keeps the library's optional lines out; trace lines
// are written whatever the level.
class KavlLogger {
 public:
  using Handler = std::function<void(const std::string& transferId, const std::string& line)>;

  explicit KavlLogger(std::string transferId);

  int getLevel() const;
  void setLevel(int level);
  const std::string& transferId() const { return transferId_; }

  // Each replaces the previous one; sinks may change while engine threads log.
  void setLogHandler(Handler handler);
  void setChannelLogHandler(Handler handler);
  void setLogListener(std::shared_ptr<ITransferLogListener> listener);
  void setChannelLogListener(std::shared_ptr<ITransferLogListener> listener);

  // Written only when the level is not 0.
  void log(const std::string& line);
  // The general listener first, then the general handler.
  void writeLog(const std::string& line);
  // The channel handler first, then the channel listener.
  void writeChannelLog(const std::string& line);

 private:
  struct Sinks {
    Handler handler;
    std::shared_ptr<ITransferLogListener> listener;
  };
  Sinks sinks(const Sinks& which) const;

  const std::string transferId_;
  mutable std::mutex mutex_;
  int level_ = 0;
  Sinks general_;
  Sinks channel_;
};

}  // namespace Brevanto::Dvt
