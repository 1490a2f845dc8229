#pragma once
// Copies the transfer library's log lines of every transfer into the process
// log, under the "Transfer" logger: general lines at DEBUG, channel lines at
// TRACE. The engine's own per-transfer log files are written by the library;
// this only mirrors its lines. Called on the library's threads of any
// transfer; the logger serialises the lines.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"

class TransferLogDelegate {
 public:
  TransferLogDelegate();

  void onGeneralLog(const std::string& transferId, const std::string& line);
  void onChannelLog(const std::string& transferId, const std::string& line);

 private:
  std::shared_ptr<logger::logger> logger_;
};
