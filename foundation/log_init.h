#pragma once
// Log set-up of one process: works out and creates the log folder, removes old
// log files on request, sets the default level and the process tag of the log
// lines, and connects the named loggers to one rotating log file,
// <log folder>/<name>.log, created private to the user (mode 0600).
//
// Runs once, early in start-up, before the process starts other threads; from
// then on every logged line goes to the file, one line per call.

#include <cstdint>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class LogInit {
 public:
  // The base folder defaults to <XDG state home>/Brevanto and the subfolder to
  // "logs", so an unconfigured process still logs into the user's own folder.
  explicit LogInit(std::string name);
  virtual ~LogInit() = default;

  void setLogFolder(const fileops::FilePath& folder) { logFolder_ = folder; }
  void setLogSubfolder(const fileops::FilePath& subfolder) { logSubfolder_ = subfolder; }

  logger::level getLogLevel() const { return level_; }

  // Base folder joined with the subfolder, or the subfolder alone when it is
  // absolute. Throws std::runtime_error when no base folder was set and the
  // user's home folder cannot be found.
  fileops::FilePath getLogFolderPath() const;

  // Decimal text of getpid().
  virtual std::string getProcessIdString() const;

  // Makes sure the log folder (and its parent) exist as folders; throws
  // std::runtime_error naming the path otherwise.
  virtual void createLogFolder();

  // Sets up logging for the process; throws what createLogFolder throws. A log
  // file that cannot be opened is not an error: the process then runs without
  // log output.
  void start();

  // Removes the entries of the log folder named exactly <name>.log (the log
  // file), <name>.log.<n> (its archives) or .delete.<name>.log (the clear
  // flag), and the entry whose path is `pattern`, folders with their contents.
  // A link is removed itself, never what it points to. Throws
  // std::runtime_error when an entry could not be removed (the others still
  // are), or std::filesystem::filesystem_error when the folder cannot be listed.
  void clearLogFiles(std::string pattern);

  // The log file path configureSinks last received; empty before.
  static std::string logFilePath();

  // Opens the log file at `logFilePath` (rotated daily for rotationSizeMb 0,
  // else at that many megabytes) and installs the log delegate writing to it.
  // Never throws; on failure no delegate is installed.
  static void configureSinks(logger::level level, const std::string& logFilePath,
                             std::int32_t rotationSizeMb);

  // Builds the file channel and makes it the output of the root logger of the
  // Poco logging framework at the priority of `levelIndex`; throws the Poco
  // exception when the file cannot be opened.
  static void createPocoChannels(int levelIndex, const std::string& logFilePath,
                                 std::int32_t rotationSizeMb);

  // The log delegate: writes one line to the log file.
  static void pocoLogDelegate(logger::level level, const std::string& line);

 private:
  std::string name_;
  fileops::FilePath logFolder_;  // empty: the user's state folder
  fileops::FilePath logSubfolder_;
  logger::level level_ = logger::INFO;
  std::int32_t rotationSizeMb_ = 0;
};
