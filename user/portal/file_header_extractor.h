#pragma once
// A byte range of a file the user chose, as base64 text for the portal page:
// the bytes from `offset` on, at most `length` of them. Only regular files
// are read, given by an absolute path; the range is checked against the
// file's size. Keeps no state: every call opens and closes the file.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"

class FileHeaderExtractor {
 public:
  FileHeaderExtractor();
  virtual ~FileHeaderExtractor() = default;

  // The standard base64 text of the bytes read; the empty text when nothing
  // was read (a file that cannot be opened or is no regular file, an offset
  // at or past its end, a length of 0).
  virtual std::string extract(const std::string& path, std::uint64_t length, std::uint64_t offset);

 private:
  std::shared_ptr<logger::logger> logger_;
};
