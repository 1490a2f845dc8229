#pragma once
// The MediaInfo library's C entry points, loaded at run time from one
// absolute path (the system's copy; never a name the loader would look up in
// the working folder). A library that cannot be loaded is looked for again
// at the next use, so installing it later helps without a restart.

#include <cstddef>
#include <string>

struct MediaInfoApi {
  void* (*create)();
  const char* (*option)(void* handle, const char* name, const char* value);
  std::size_t (*open)(void* handle, const char* path);
  const char* (*inform)(void* handle, std::size_t reserved);
  void (*close)(void* handle);
  void (*destroy)(void* handle);
};

namespace media_info_library {

// The system's library, as the build found it.
const std::string& systemPath();
// What the options and the report answer while the library is missing.
inline constexpr char kMissingText[] = "Unable to load libmediainfo.so.0";

// The entry points of the library at `path`, loaded on first use and kept
// for the process; null when it cannot be loaded or lacks one of them. Safe
// from any thread.
const MediaInfoApi* load(const std::string& path);

}  // namespace media_info_library
