#include "server/user_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f) return refuse("a control character in a name");
    if (starts_with(part, kWorkMarker) || starts_with(part, kCheckpointMarker))
      return refuse("a reserved name");
    components.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
    if (start == name.size()) break;  // one trailing slash names the folder
  }
  return components;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd open_folder(int base, const std::vector<std::string>& components, bool create) {
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : components) {
    if (!current) return current;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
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

std::string join_name(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& part : components) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace brevanto::server
