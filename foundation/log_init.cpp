/*
 * Works out or creates a process's log folder, clears its old logs on request, and connects the
 * named loggers to a Poco file channel. start() works in a fixed order: folder, process tag,
 * channel, and the delegate last. After that a finished line goes from a named logger through
 * pocoLogDelegate to Poco's root logger, the splitter and the file. clearLogFiles uses the same
 * folder but does not create it, so it throws when the folder is missing.
 */
#include "foundation/logfiles/log_init.h"


#include <sys/stat.h>
#include <unistd.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/SplitterChannel.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/fileops/file_stat_unix.h"
#include "foundation/logfiles/log_file_channel.h"
#include "platform/xdg_folders.h"

namespace {

// Matches no file name: an empty clearing pattern must select nothing extra.
constexpr const char* kNoPattern = ".Pattern.Not.Provided.No.Log.Names.Should.Match";

// Levels outside the enum go to the nearer end, as in logger::begin: -1 becomes PRIO_ERROR and 7
// becomes PRIO_TRACE.
int pocoPriority(int level) {
  switch (level) {
    case logger::ERROR: return Poco::Message::PRIO_ERROR;
    case logger::WARN: return Poco::Message::PRIO_WARNING;
    case logger::INFO: return Poco::Message::PRIO_INFORMATION;
    case logger::DEBUG: return Poco::Message::PRIO_DEBUG;
    default: return level < 0 ? Poco::Message::PRIO_ERROR : Poco::Message::PRIO_TRACE;
  }
}

// Names are matched whole: another program's log that merely contains the
// name ("OldProc.log", "Proc.log.bak") is not this process's.
bool isLogOf(const std::string& name, const std::string& entry) {
  const std::string logName = name + ".log";
  if (entry == logName || entry == ".delete." + logName) return true;
  // all_of is true for an empty range, so the size test is what rejects "Proc.log."; "Proc.log.12"
  // leaves "12" and passes.
  if (!entry.starts_with(logName + ".") || entry.size() == logName.size() + 1) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(logName.size() + 1), entry.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

// Works on the text of the path alone, so links are not resolved. A trailing separator is dropped
// so that the result can equal a directory entry's path: "/a/b/../logs/" becomes "/a/logs/" and
// then "/a/logs".
std::filesystem::path comparable(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
}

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
  // A folder that was there already keeps its mode.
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
  const std::filesystem::path patternPath = comparable(pattern);
  const fileops::FilePath folder = getLogFolderPath();

  // Paths are gathered first, so nothing is removed while the iterator is still walking the
  // folder.
  std::vector<std::string> selected;
  for (const auto& entry : std::filesystem::directory_iterator(folder.getStdPath())) {
    if (isLogOf(name_, entry.path().filename().string()) ||
        comparable(entry.path()) == patternPath) {
      selected.push_back(entry.path().string());
    }
  }

  bool allRemoved = true;
  for (const std::string& path : selected) {
    if (!fileops::FilePath(path).remove()) allRemoved = false;
  }
  if (!allRemoved) throw std::runtime_error("Failed to clear all the log files");
}

namespace {
std::mutex logFilePathMutex;
std::string configuredLogFilePath;
}  // namespace

std::string LogInit::logFilePath() {
  std::lock_guard<std::mutex> lock(logFilePathMutex);
  return configuredLogFilePath;
}

void LogInit::configureSinks(logger::level level, const std::string& logFilePath,
                             std::int32_t rotationSizeMb) {
  {
    // The path is recorded before the file is opened, so logFilePath() returns it even when
    // opening then fails.
    std::lock_guard<std::mutex> lock(logFilePathMutex);
    configuredLogFilePath = logFilePath;
  }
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
  // Poco channels are reference-counted. The AutoPtrs drop their references on return, but the
  // splitter then holds the file channel and the root logger holds the splitter, so both live on.
  Poco::AutoPtr<LogFileChannel> file(new LogFileChannel(logFilePath, rotationSizeMb));
  Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
  splitter->addChannel(file);

  Poco::Logger& root = Poco::Logger::root();
  root.setLevel(pocoPriority(levelIndex));
  root.setChannel(splitter);
  // Opening now makes a bad path fail here, where configureSinks can catch it; otherwise the
  // channel would first open the file, and throw, on a logged line.
  file->open();
}

void LogInit::pocoLogDelegate(logger::level level, const std::string& line) {
  Poco::Logger& root = Poco::Logger::root();
  const int priority = pocoPriority(level);
  if (!root.is(priority) || !root.getChannel()) return;
  // The line already carries its time, level and logger name, and LogFileChannel writes only the
  // text, so the source and priority given here do not appear in the file.
  root.log(Poco::Message(root.name(), line, static_cast<Poco::Message::Priority>(priority)));
}
