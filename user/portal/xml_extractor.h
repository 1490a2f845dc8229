#pragma once
// The media report of a file the user chose, made by the MediaInfo library in
// its XML form, as one line of base64 text for the portal page. The report's
// "ref" attributes, which hold the file's own path, are taken out: the path
// never leaves the machine. Only regular files are handed to the library (it
// would also read devices, fifos and URLs). Every call makes and deletes a
// handle of its own.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"

class XMLExtractor {
 public:
  // The system's MediaInfo library.
  XMLExtractor();
  // The library at `libraryPath` (tests name one that is missing).
  explicit XMLExtractor(std::string libraryPath);
  virtual ~XMLExtractor() = default;

  // The base64 text of the report with every CR and LF a blank; the empty
  // text for an empty report. While the library is missing the report is
  // "Unable to load libmediainfo.so.0".
  virtual std::string extract(const std::string& path);

  // The report without its ref="..." attributes.
  static std::string withoutRefs(const std::string& report);

 private:
  std::string report(const std::string& path);

  std::string libraryPath_;
  std::shared_ptr<logger::logger> logger_;
};
