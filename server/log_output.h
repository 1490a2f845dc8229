#pragma once
// The server's log on standard error: one line per event, at or before the
// chosen level. Under systemd, whose journal reads standard error as a stream
// (JOURNAL_STREAM names it as "<device>:<inode>"), every line starts with
// the journal's priority ("<3>" error, "<4>" warning, "<6>" info, "<7>"
// debug and trace), so that `journalctl -p warning` finds the refusals.
// Safe to use from every thread.

#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"

namespace brevanto::server {

class LogOutput {
 public:
  // Writes to `out`; lines after `highest` are left out.
  LogOutput(std::FILE* out, logger::level highest);

  void write(logger::level level, const std::string& line);
  bool to_journal() const { return journal_; }

  // Whether JOURNAL_STREAM names the file open on `fd`.
  static bool is_journal_stream(int fd);
  // "<3>" .. "<7>".
  static const char* priority(logger::level level);

 private:
  std::FILE* out_;
  const logger::level highest_;
  const bool journal_;
  std::mutex mutex_;
};

}  // namespace brevanto::server
