/*
 * Resolves the MediaInfo functions from a shared library and caches them by path. A load answers
 * from the cache, or opens the library and binds the whole set of functions; a failure is not
 * cached, so the next call tries again.
 */
#include "user/portal/media_info_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace media_info_library {

namespace {

// Held through the whole of load, so two threads asking for one path cannot both open it.
std::mutex mutex;
// Loaded libraries by path; they stay loaded for the process.
std::map<std::string, MediaInfoApi>& loaded() {
  static std::map<std::string, MediaInfoApi> libraries;
  return libraries;
}

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace

const std::string& systemPath() {
  static const std::string path = BREVANTO_MEDIAINFO_LIBRARY;
  return path;
}

const MediaInfoApi* load(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = loaded().find(path);
  if (found != loaded().end()) return &found->second;
  // Only an absolute path: a bare name would be searched for.
  if (path.empty() || path.front() != '/') return nullptr;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from serving other libraries.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  MediaInfoApi api{};
  if (!bind(library, "MediaInfoA_New", api.create) ||
      !bind(library, "MediaInfoA_Option", api.option) ||
      !bind(library, "MediaInfoA_Open", api.open) ||
      !bind(library, "MediaInfoA_Inform", api.inform) ||
      !bind(library, "MediaInfoA_Close", api.close) ||
      !bind(library, "MediaInfoA_Delete", api.destroy)) {
    dlclose(library);
    return nullptr;
  }
  // Map elements stay in place when others are added, so the returned pointer remains valid.
  return &loaded().emplace(path, api).first->second;
}

}  // namespace media_info_library
