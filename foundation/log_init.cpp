#include "foundation/log_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/SplitterChannel.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/file_stat_unix.h"
#include "platform/xdg_folders.h"

namespace {

// Matches no file name: an empty clearing pattern must select nothing extra.
constexpr const char* kNoPattern = ".Pattern.Not.Provided.No.Log.Names.Should.Match";

int pocoPriority(int level) {
  switch (level) {
    case logger::ERROR: return Poco::Message::PRIO_ERROR;
    case logger::WARN: return Poco::Message::PRIO_WARNING;
    case logger::INFO: return Poco::Message::PRIO_INFORMATION;
    case logger::DEBUG: return Poco::Message::PRIO_DEBUG;
    default: return level < 0 ? Poco::Message::PRIO_ERROR : Poco::Message::PRIO_TRACE;
  }
}

bool isPrivateMode(mode_t mode) {
  mode &= 07777;
  return mode == 0600 || mode == 0640;
}

// The file channel creates its files with the process umask (usually 0644).
// This channel in front of it creates the log file itself, private to the user
// and refusing a symbolic link in its place, and makes each file that rotation
// starts private as soon as it appears.
class PrivateFileChannel : public Poco::Channel {
 public:
  PrivateFileChannel(Poco::AutoPtr<Poco::FileChannel> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  void open() override {
    secureExisting();
    file_->open();
  }

  void close() override { file_->close(); }

  void log(const Poco::Message& message) override {
    file_->log(message);
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat current{};
    if (::lstat(path_.c_str(), &current) == 0 &&
        (current.st_ino != inode_ || current.st_dev != device_)) {
      secureRotated();
    }
  }

  void setProperty(const std::string& name, const std::string& value) override {
    file_->setProperty(name, value);
  }
  std::string getProperty(const std::string& name) const override {
    return file_->getProperty(name);
  }

 private:
  void secureExisting() {
    int fd = ::open(path_.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw Poco::FileException("cannot open log file", path_ + ": " + std::strerror(errno));
    }
    struct stat status{};
    bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular && !isPrivateMode(status.st_mode)) ::fchmod(fd, 0600);
    ::close(fd);
    if (!regular) throw Poco::FileException("log file is not a regular file", path_);
    std::lock_guard<std::mutex> lock(mutex_);
    inode_ = status.st_ino;
    device_ = status.st_dev;
  }

  // Called under mutex_ after rotation replaced the file.
  void secureRotated() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status{};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      if (!isPrivateMode(status.st_mode)) ::fchmod(fd, 0600);
      inode_ = status.st_ino;
      device_ = status.st_dev;
    }
    ::close(fd);
  }

  Poco::AutoPtr<Poco::FileChannel> file_;
  const std::string path_;
  std::mutex mutex_;
  ino_t inode_ = 0;
  dev_t device_ = 0;
};

}  // namespace

LogInit::LogInit(std::string name) : name_(std::move(name)), logSubfolder_("logs") {}

fileops::FilePath LogInit::getLogFolderPath() const {
  if (logSubfolder_.getStdPath().has_root_directory()) return logSubfolder_;
  fileops::FilePath folder = logFolder_;
  if (folder.toString().empty()) {
    folder = fileops::FilePath((platform::stateHome() / "Brevanto").string());
  }
  folder.append(logSubfolder_);
  return folder;
}

std::string LogInit::getProcessIdString() const { return std::to_string(::getpid()); }

void LogInit::createLogFolder() {
  const fileops::FilePath folder = getLogFolderPath();
  const fileops::FilePath parent(folder.getParentPath());

  // Both statuses are taken before anything is created.
  const fileops::FileStatUnix folderStat(folder);
  const fileops::FileStatUnix parentStat(parent);
  const bool folderExists = folder.exists();
  const bool parentExists = parent.exists();
  const bool folderIsDirectory = folderStat.isDirectory();
  const bool parentIsDirectory = parentStat.isDirectory();

  if (parentExists && !parentIsDirectory) {
    throw std::runtime_error("invalid log path \"" + parent.toString() +
                             "\" is a file, not a folder");
  }
  if (!parentExists && !parent.createFolder()) {
    throw std::runtime_error("failed to create folder \"" + parent.toString() + "\"");
  }
  if (folderExists && !folderIsDirectory) {
    throw std::runtime_error("invalid log path: " + folder.toString() +
                             " is a file, not a folder");
  }
  if (!folderExists) {
    if (!folder.createFolder()) {
      throw std::runtime_error("failed to create folder \"" + folder.toString() + "\"");
    }
    // A folder of our own making holds the user's logs only.
    ::chmod(folder.toString().c_str(), 0700);
  }
}

void LogInit::start() {
  createLogFolder();
  fileops::FilePath logFile = getLogFolderPath();
  logFile.append(fileops::FilePath(name_ + ".log"));
  logger::initialize(level_, name_, getProcessIdString());
  configureSinks(level_, logFile.toString(), rotationSizeMb_);
}

void LogInit::clearLogFiles(std::string pattern) {
  if (pattern.empty()) pattern = kNoPattern;
  const std::string logName = name_ + ".log";
  const fileops::FilePath folder = getLogFolderPath();

  std::vector<std::string> selected;
  for (const auto& entry : std::filesystem::directory_iterator(folder.getStdPath())) {
    const std::string path = entry.path().string();
    if (path.find(logName) != std::string::npos || path.find(pattern) != std::string::npos) {
      selected.push_back(path);
    }
  }

  bool allRemoved = true;
  for (const std::string& path : selected) {
    if (!fileops::FilePath(path).remove()) allRemoved = false;
  }
  if (!allRemoved) throw std::runtime_error("Failed to clear all the log files");
}

void LogInit::configureSinks(logger::level level, const std::string& logFilePath,
                             std::int32_t rotationSizeMb) {
  // The root logger passes everything; the named loggers' own levels decide.
  try {
    createPocoChannels(logger::TRACE, logFilePath, rotationSizeMb);
  } catch (...) {
    // Running without a log file is preferred over not running; lines are dropped.
    logger::setLogDelegate({});
    return;
  }
  try {
    logger::setLogDelegate(&LogInit::pocoLogDelegate);
  } catch (...) {
  }
}

void LogInit::createPocoChannels(int levelIndex, const std::string& logFilePath,
                                 std::int32_t rotationSizeMb) {
  Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
  file->setProperty(Poco::FileChannel::PROP_PATH, logFilePath);
  file->setProperty(Poco::FileChannel::PROP_ROTATION,
                    rotationSizeMb != 0 ? std::to_string(rotationSizeMb) + " M" : "daily");

  Poco::AutoPtr<PrivateFileChannel> privateFile(new PrivateFileChannel(file, logFilePath));
  Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
  splitter->addChannel(privateFile);

  Poco::Logger& root = Poco::Logger::root();
  root.setLevel(pocoPriority(levelIndex));
  root.setChannel(splitter);
  privateFile->open();
}

void LogInit::pocoLogDelegate(logger::level level, const std::string& line) {
  Poco::Logger& root = Poco::Logger::root();
  const int priority = pocoPriority(level);
  if (!root.is(priority) || !root.getChannel()) return;
  root.log(Poco::Message(root.name(), line, static_cast<Poco::Message::Priority>(priority)));
}
