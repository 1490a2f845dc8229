/*
 * Writes owner-private files, throwing on failure, and tests permission bits.
 */
#include "server/private_file.h"

#include <sys/stat.h>

#include <string>

#include "foundation/fileops/file_writer.h"
#include "server/config_error.h"

namespace brevanto::server {

void write_private_file(const std::filesystem::path& target, std::string_view content) {
  FileWriter writer{std::string(content), fileops::FilePath(target.string())};
  writer.setPrivate();
  if (!writer.write(false))
    throw ConfigError("cannot write " + target.string() + ": " + writer.error());
}

bool is_shared_with_others(const std::filesystem::path& file) {
  struct stat info {};
  // False also when stat fails, as for a missing file.
  if (::stat(file.c_str(), &info) != 0) return false;
  // Any group or other bit counts, even execute: 0640 leaves 040, 0600 leaves 0.
  return (info.st_mode & 077) != 0;
}

}  // namespace brevanto::server
