#pragma once
// Temporary folders and homes for tests: each test gets a fresh folder that is
// removed with everything in it when the fixture goes away.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brevanto::test {

class TempDir {
 public:
  TempDir();
  // In `parent` instead of the temporary folder TMPDIR names.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Path of a name inside the folder (not created).
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the lifetime of the object and restores the
// old values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// SHA-256 (hex) of every file below `root` by relative name, and every folder
// as "<name>/" with an empty value.
std::map<std::string, std::string> tree_digest(const std::filesystem::path& root);
std::string file_sha256(const std::filesystem::path& file);
// The first regular file named `name` below `root`, at any depth; empty when
// there is none (or `root` cannot be read).
std::filesystem::path find_file(const std::filesystem::path& root, const std::string& name);

// `size` bytes that differ from block to block, so a misplaced block shows.
std::string patterned_bytes(std::size_t size);

// A temporary home: HOME and the XDG folders point into a fresh TempDir.
class TempHome {
 public:
  TempHome();
  const TempDir& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace brevanto::test
