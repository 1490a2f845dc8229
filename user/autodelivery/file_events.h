#pragma once
// What the hot-folder objects of one watched folder pass each other: lists of
// folder events, each a path with a word of flags, on the signals of a pool
// the folder's objects share.
//
//   folder monitor --FILE_EVENTS--> file event scheduler --PENDING_EVENTS-->
//   file event generator --READY_FILES--> hot folder generator
//
// The flag bits are those the monitor reports for a change; the file event
// generator turns them into "present" and "gone". Any event source that
// reports the same bits can feed the chain.

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/fileops/file_path.h"

using FileEventList = std::vector<std::pair<fileops::FilePath, unsigned int>>;

// Signal ids in the hot-folder signal pool.
enum HotFolderSignal : std::uint32_t {
  FILE_EVENTS = 1,           // FileEventList, as the monitor saw it
  PENDING_EVENTS = 2,        // FileEventList, one batch of the scheduler
  READY_FILES = 3,           // std::vector<fileops::FilePath>, complete files
  NETWORK_CONNECTED = 4,     // no payload
  NETWORK_DISCONNECTED = 5,  // no payload
};

namespace file_event_flag {
// Events were lost: the folder must be looked at again (both bits together).
inline constexpr unsigned kMustScanSubDirs = 0x00000001;
inline constexpr unsigned kUserDropped = 0x00000002;
inline constexpr unsigned kItemCreated = 0x00000100;
inline constexpr unsigned kItemRemoved = 0x00000200;
inline constexpr unsigned kItemInodeMetaMod = 0x00000400;
inline constexpr unsigned kItemRenamed = 0x00000800;  // moved in or out
inline constexpr unsigned kItemModified = 0x00001000;
inline constexpr unsigned kItemIsDir = 0x00020000;
}  // namespace file_event_flag
