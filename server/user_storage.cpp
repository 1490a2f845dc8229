/*
 * Turns names into path components and works on folders and side files through descriptors.
 * split_name decides which components are acceptable; open_folder then walks them from an open
 * base, such as the one open_user_folder gives. The walk does not check the components itself, so
 * ".." must have been refused before it.
 */
#include "server/user_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace brevanto::server {

namespace {

constexpr size_t kMaxName = 1023;

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> split_name(const std::string& name, std::string* fault) {
  auto refuse = [&](const std::string& why) -> std::optional<std::vector<std::string>> {
    if (fault) *fault = why;
    return std::nullopt;
  };
  if (name.size() > kMaxName)
    return refuse("name longer than " + std::to_string(kMaxName) + " bytes");
  size_t start = name.find_first_not_of('/');
  std::vector<std::string> components;
  if (start == std::string::npos) return components;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return refuse("'" + part + "' in a name");
    // Read as unsigned, since bytes of 0x80 and above (UTF-8) would be negative in a signed char
    // and be refused as below 0x20.
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f) return refuse("a control character in a name");
    if (starts_with(part, kWorkMarker) || starts_with(part, kCheckpointMarker))
      return refuse("a reserved name");
    components.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
    // Without this the next round would find an empty part and refuse the name: "/a/b/" gives a
    // and b, while "a//b" and "a//" are refused.
    if (start == name.size()) break;  // one trailing slash names the folder
  }
  return components;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd open_folder(int base, const std::vector<std::string>& components, bool create) {
  // A duplicate, so that the walk can close every folder it leaves while `base` stays the
  // caller's. With no components the duplicate itself is returned, and it shares its reading
  // position with `base`.
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : components) {
    if (!current) return current;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means somebody else made it just now. The second open uses the same flags, so a
      // link put there is still refused.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
      next = ::openat(current.get(), part.c_str(), kFlags);
    }
    if (next < 0) return UniqueFd();
    current = UniqueFd(next);
  }
  return current;
}

UniqueFd open_user_folder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

SideFileRemoval remove_own_side_file(int folder, const std::string& name, int own,
                                     const std::function<void()>& moved) {
  struct stat mine {};
  if (::fstat(own, &mine) != 0) return SideFileRemoval::failed;
  // A work marker before the side file's own name: the name of a peer's file
  // that starts with a marker, which split_name refuses.
  static std::atomic<unsigned long> count{0};
  // For "#chkpt_file#a.txt" in process 4711 the first call gives
  // "#work_file##chkpt_file#a.txt#4711.0"; process id and counter keep concurrent calls apart.
  const std::string aside = std::string(kWorkMarker) + name + "#" + std::to_string(::getpid()) +
                            "." + std::to_string(count++);
  if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0)
    return errno == ENOENT ? SideFileRemoval::absent : SideFileRemoval::failed;
  if (moved) moved();
  struct stat taken {};
  // Device and inode identify the file; `own` is still open, so its inode number cannot have
  // passed to a new file.
  if (::fstatat(folder, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      taken.st_dev == mine.st_dev && taken.st_ino == mine.st_ino)
    return ::unlinkat(folder, aside.c_str(), 0) == 0 ? SideFileRemoval::removed
                                                     : SideFileRemoval::failed;
  // Never replaces a file that took the name meanwhile: the moved one then stays under the aside
  // name and the result is `failed`.
  return ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0
             ? SideFileRemoval::not_own
             : SideFileRemoval::failed;
}

std::string join_name(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& part : components) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace brevanto::server
