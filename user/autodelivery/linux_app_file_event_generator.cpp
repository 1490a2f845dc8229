/*
 * Translates the monitor's flag words into present and gone for the base class's filter, and the
 * kernel's view of writers into file states. The path is looked up when the batch is handled, not
 * when the event happened, so removals and renames are judged by what is there now.
 */
#include "user/autodelivery/linux_app_file_event_generator.h"

#include <sys/stat.h>

#include <string>

#include "platform/file_writers.h"

using namespace file_event_flag;

// With created and removed both set (0x300), a missing path gives present, then gone; an existing
// one gives present only.
std::vector<unsigned> LinuxAppFileEventGenerator::eventKinds(unsigned flags, bool exists) {
  std::vector<unsigned> kinds;
  if (flags & (kItemCreated | kItemInodeMetaMod | kItemModified)) kinds.push_back(kPresent);
  if ((flags & kItemRemoved) && !exists) kinds.push_back(kGone);
  if (flags & kItemRenamed) kinds.push_back(exists ? kPresent : kGone);
  return kinds;
}

void LinuxAppFileEventGenerator::handlePendingEvents(const FileEventList& events) {
  if (log_->isEnabled(logger::TRACE)) log_->trace("handling pending events");
  FileEventList kinds;
  kinds.reserve(events.size());
  for (const auto& [path, flags] : events) {
    // Only a removal or a rename needs to know whether the path is there.
    const bool exists = (flags & (kItemRemoved | kItemRenamed)) != 0 && fileExists(path);
    for (unsigned kind : eventKinds(flags, exists)) kinds.emplace_back(path, kind);
  }
  filterEvents(kinds);
}

std::vector<AppFileEventGenerator::FileState> LinuxAppFileEventGenerator::osFileCompleteCheck(
    const std::vector<fileops::FilePath>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(file.toString());
  std::vector<FileState> states;
  states.reserve(files.size());
  // States carry no path, so they match the files by position alone.
  for (platform::WriterState writer : platform::findWriters(paths)) {
    switch (writer) {
      case platform::WriterState::closed: states.push_back(FileState::complete); break;
      case platform::WriterState::writing: states.push_back(FileState::beingWritten); break;
      // Any other answer is unusable, so an unexpected state never passes as complete.
      default: states.push_back(FileState::unusable); break;
    }
  }
  return states;
}

bool LinuxAppFileEventGenerator::fileExists(const fileops::FilePath& path) {
  struct stat status {};
  // Any lstat failure counts as absent, not only a missing path.
  return ::lstat(path.toString().c_str(), &status) == 0;
}
