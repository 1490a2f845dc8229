#include "server/log_output.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace brevanto::server {

LogOutput::LogOutput(std::FILE* out, logger::level highest)
    : out_(out), highest_(highest), journal_(is_journal_stream(::fileno(out))) {}

bool LogOutput::is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (named == nullptr || fd < 0 || ::fstat(fd, &status) != 0) return false;
  const std::string own =
      std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  return std::string_view(named) == own;
}

const char* LogOutput::priority(logger::level level) {
  switch (level) {
    case logger::ERROR:
      return "<3>";
    case logger::WARN:
      return "<4>";
    case logger::INFO:
      return "<6>";
    default:
      return "<7>";
  }
}

void LogOutput::write(logger::level level, const std::string& line) {
  if (level > highest_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "%s%s\n", journal_ ? priority(level) : "", line.c_str());
  std::fflush(out_);
}

}  // namespace brevanto::server
