/*
 * Starts with an unread status; a derived class's constructor does the reading.
 */
#include "foundation/fileops/file_stat.h"

namespace fileops {

FileStat::FileStat(const FilePath& path)
    : path_(path),
      status_(std::filesystem::file_type::none, std::filesystem::perms::unknown),
      logger_(logger::getLogger("FileStat")) {}

}  // namespace fileops
