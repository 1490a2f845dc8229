#pragma once
// The log file of a process as a Poco channel: one line per message, written
// straight to the file, rotated daily or at a size in megabytes. Rotated files
// are kept as <path>.0 (the newest), <path>.1 and so on; nothing is purged.
// With daily rotation each new file starts with "# Log file created/rotated "
// and the time (RFC 1036, UTC), which tells a later process the file's age.
//
// Every file this channel writes is private to the user from its creation,
// before its first byte (mode 0600; an existing file of 0640 is left so), and
// a link in place of the log file is never followed: opening fails instead.
// The channel serialises writes and rotation itself, so any thread may log.

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <mutex>
#include <string>

class LogFileChannel : public Poco::Channel {
 public:
  // rotationSizeMb 0 (or less) rotates daily.
  LogFileChannel(std::string path, std::int32_t rotationSizeMb);

  // Opens (or creates) the log file for appending; throws Poco::FileException
  // when it cannot be opened, is no regular file, or cannot be made private.
  void open() override;
  void close() override;

  // Rotates first when the file is due, then writes the message's text and a
  // newline. Opens the file when it is not open. Throws Poco::FileException
  // (or Poco::WriteFileException) when the line cannot be written.
  void log(const Poco::Message& message) override;

 protected:
  ~LogFileChannel() override;

 private:
  void openFile();
  void closeFile();
  bool mustRotate() const;
  void rotate();
  void write(const std::string& text);

  const std::string path_;
  const std::uint64_t rotationBytes_;  // 0: daily
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Poco::Timestamp createdAt_;  // daily rotation: when the open file was started
};
