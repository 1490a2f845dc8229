#pragma once
// Whether a file is still being written: some process holds it open for
// writing. The auto-delivery upload asks before it takes a file from a
// watched folder, so that a copy or a save in progress is not uploaded half
// done.
//
// The kernel answers through a read lease, which it refuses while the file
// is open for writing anywhere. Leases need the file's owner (or CAP_LEASE)
// and a file system that has them; for other files the open files of the
// processes visible in /proc are looked through instead (as a user: the
// user's own processes, which are the ones that write the user's files).

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class WriterState {
  closed,      // no process holds it open for writing
  writing,     // some process does (or another holder's lease is being broken)
  missing,     // the path is gone
  notAFile,    // a link, a folder, a fifo, a device: never taken
  unreadable,  // not ours to read
};

// The state of each path, in the order given. Links are not followed.
std::vector<WriterState> findWriters(const std::vector<std::string>& files);

// A file as the kernel knows it: device and inode.
using FileId = std::pair<dev_t, ino_t>;

// The /proc half on its own: those of `files` that a process visible in
// /proc (this one included) holds open for writing now.
std::set<FileId> filesOpenForWriting(const std::set<FileId>& files);

}  // namespace platform
