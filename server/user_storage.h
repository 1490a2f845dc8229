#pragma once
// Names from a peer inside the user's folder. A name is a relative path of
// components separated by "/" (leading slashes are dropped, as the engine
// does with absolute names); a component that is empty, ".", "..", holds a
// NUL or a control character, or starts with a work or checkpoint marker is
// refused, so no name can lead out of the folder or onto the agent's own side
// files. Folders are opened one component at a time without following links,
// so a link placed inside the folder cannot lead out of it either.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::server {

// Side files beside a file being received: its content until it is complete,
// and what the source said about the file, for a resume.
inline constexpr char kWorkMarker[] = "#work_file#";
inline constexpr char kCheckpointMarker[] = "#chkpt_file#";

// The components of a name, or nothing when it is refused (why in `fault`).
// An empty name (or "/") gives no components: the folder itself.
std::optional<std::vector<std::string>> split_name(const std::string& name, std::string* fault);

// A descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The folder `components` below the folder open as `base`, each step opened
// without following a link; missing folders are made with the usual mode (the
// umask applies) when `create` is set. Invalid with errno when a step fails.
UniqueFd open_folder(int base, const std::vector<std::string>& components, bool create);
// The user's own folder, which must not be a link.
UniqueFd open_user_folder(const std::string& path);

// Components joined with "/".
std::string join_name(const std::vector<std::string>& components);

// Removes the side file `name` in the folder open as `folder` only when it is
// the file open as `own`. What the name holds is first moved to a name no
// peer can give, so that the file checked is the file removed; another's file
// made under the name meanwhile goes back to it. `moved` runs once the name
// is moved (tests put another file under the name there).
enum class SideFileRemoval { removed, not_own, absent, failed };
SideFileRemoval remove_own_side_file(int folder, const std::string& name, int own,
                                     const std::function<void()>& moved = {});

}  // namespace brevanto::server
