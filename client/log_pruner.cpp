#include "client/log_pruner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

constexpr char kLogExtension[] = ".log";
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

// "x.log" or a rotated "x.log.12"; never a name that only contains ".log"
// ("x.logs", "x.log.bak") and never by the folder's own name.
bool isLogFileName(const std::string& name) {
  const std::size_t extension = sizeof(kLogExtension) - 1;
  if (name.size() > extension && name.ends_with(kLogExtension)) return true;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  const std::string base = name.substr(0, dot);
  return base.size() > extension && base.ends_with(kLogExtension);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// strerror is not safe on two pruner threads.
std::string reason(int error) { return std::generic_category().message(error); }

}  // namespace

LogFilePruner::LogFilePruner(std::string folder, std::uint16_t retentionDays, std::uint32_t periodSeconds,
                             Clock now)
    : folder_(std::move(folder)),
      retentionDays_(retentionDays),
      periodSeconds_(periodSeconds),
      logger_(logger::getLogger("LogFilePruner")),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void LogFilePruner::run() {
  try {
    while (running_) {
      pruneOnce();
      // A stop during the scan has cancelled the timer already; the timer
      // keeps that cancel for this pause.
      if (!running_) break;
      if (timer_.run(std::chrono::seconds(periodSeconds_)) == AsyncTimer::error) {
        throw std::runtime_error("the pause between two scans failed");
      }
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Prune log file got an error, exit pruner thread: ", e.what());
    }
  }
}

void LogFilePruner::stop() {
  running_ = false;
  timer_.cancel();
}

std::string LogFilePruner::pathOf(const std::string& name) const {
  if (!folder_.empty() && folder_.back() == '/') return folder_ + name;
  return folder_ + "/" + name;
}

void LogFilePruner::pruneOnce() {
  // The folder itself is opened without following a link, and every entry is
  // examined and deleted relative to it, so nothing outside it is reached.
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("No log files to prune in folder: ", folder_);
      return;
    }
    throw std::system_error(errno, std::generic_category(), folder_);
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), folder_);
  }
  while (running_) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw std::system_error(errno, std::generic_category(), folder_);
      break;
    }
    const std::string name = entry->d_name;
    if (!isLogFileName(name)) continue;
    try {
      checkFile(::dirfd(dir.get()), name);
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to prune log file: ", e.what());
    }
  }
}

void LogFilePruner::checkFile(int folderFd, const std::string& name) {
  struct stat status {};
  if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;  // gone since the listing
    throw std::runtime_error(pathOf(name) + ": " + reason(errno));
  }
  if (!S_ISREG(status.st_mode)) return;  // links, folders, pipes
  const std::string path = pathOf(name);
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Checking expiry on log file:", path);

  // Microseconds in 128 bits: a time stamp far in the past or the future
  // must not overflow the difference.
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(now_().time_since_epoch()).count();
  const __int128 written = static_cast<__int128>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
  const __int128 age = static_cast<__int128>(now) - written;
  if (age <= static_cast<__int128>(retentionDays_) * kMicrosPerDay) return;

  if (logger_->isEnabled(logger::INFO)) logger_->info("Expiring log file:", path);
  if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw std::runtime_error(path + ": " + reason(errno));
  }
}

LogPruneService::LogPruneService(std::string folder, std::uint32_t periodSeconds, std::uint16_t retentionDays,
                                 LogFilePruner::Clock now)
    : pruner_(std::move(folder), retentionDays, periodSeconds, std::move(now)) {}

LogPruneService::~LogPruneService() { stop(); }

void LogPruneService::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { pruner_.run(); });
}

void LogPruneService::stop() {
  pruner_.stop();
  if (thread_.joinable()) thread_.join();
}
