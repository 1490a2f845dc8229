#pragma once
// Unpacks an update archive (a tar archive, gzip-compressed or not) read by
// libarchive from an open file into a folder the caller holds open. Every
// entry is checked (archive_entry_check.h) before anything of it is written;
// folders on the way are opened without following links and made when
// missing, files are created new (never over an existing name) and private
// until their content is written; entries, the bytes of one file and the
// bytes of all files are bounded, so a small archive cannot fill the disk.
// The first refusal or failure ends the unpacking; what was written stays
// for the caller to remove with the folder.

#include <cstdint>
#include <string>

namespace update_archive {

struct Limits {
  std::uint64_t maxEntries = 100000;
  std::uint64_t maxFileBytes = std::uint64_t{2} << 30;
  std::uint64_t maxTotalBytes = std::uint64_t{4} << 30;
};

// Reads the archive from `archiveFd`'s current offset. Empty on success;
// else what failed, naming the entry.
std::string unpack(int archiveFd, int rootFd, const Limits& limits);

}  // namespace update_archive
