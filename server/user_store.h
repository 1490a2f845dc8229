#pragma once
// The users of a transfer server and their passwords. The users file holds one
// user a line, "name:pbkdf2-sha256:iterations:salt:hash" (salt and hash in
// base64), blank lines and "#" comments; a password is checked by deriving
// PBKDF2-HMAC-SHA-256 with the user's own salt and iteration count. The file
// is read again for every check, so a user added while the server runs can log
// on at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::server {

class UserStore {
 public:
  static constexpr int kDefaultIterations = 600000;
  static constexpr int kMinIterations = 1000;
  static constexpr int kMaxIterations = 10000000;
  static constexpr size_t kMaxPasswordLength = 1024;

  // `unknown_user_iterations`: what checking a name that is not in the file
  // costs, the iteration count new passwords get, so that the time of an
  // answer does not tell which names exist.
  explicit UserStore(std::filesystem::path file, int unknown_user_iterations = kDefaultIterations);

  // Reads the whole file; throws ConfigError naming the file (and the line)
  // when it cannot be read, is open to other users, is malformed or holds no
  // user.
  void check() const;

  enum class Verdict { accepted, wrong_password, unknown_user, unavailable };
  // `unavailable`: the file cannot be read or is malformed; `problem` then
  // says what is wrong with it. A password accepted within the last
  // kRemembered for the same line of the file is accepted again without a
  // derivation: an engine's data channel logs on right after its control
  // channel, with the same password. Anything else costs one derivation.
  Verdict verify(std::string_view name, std::string_view password,
                 std::string* problem = nullptr) const;
  static constexpr std::chrono::seconds kRemembered{60};
  // Whether a password of `name` was accepted within the last kRemembered:
  // only then can verify() answer without a derivation.
  bool remembers(std::string_view name) const;
  // The verdict verify() gives when it needs no derivation (a password
  // remembered for the same line of the file); nothing otherwise, and
  // nothing is derived.
  std::optional<Verdict> verify_remembered(std::string_view name, std::string_view password,
                                           std::string* problem = nullptr) const;

  // Key derivations run so far.
  uint64_t derivations() const { return derivations_.load(); }

  // Adds the user, or gives an existing one the new password, and rewrites the
  // file atomically with mode 0600. The read-modify-write holds an exclusive
  // lock on "<file>.lock", so that adding users at the same time loses none.
  // Throws ConfigError for a bad name, an empty or over-long password, an
  // iteration count out of range or a file that cannot be locked, read or
  // written.
  static void add_user(const std::filesystem::path& file, const std::string& name,
                       std::string_view password, int iterations = kDefaultIterations);

  // 1 to 64 of letters, digits, ".", "_", "-" and "@", not starting with ".":
  // the name is also the user's folder under the storage root.
  static bool is_valid_name(std::string_view name);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    std::string name;
    int iterations = 0;
    std::string salt;
    std::string hash;
  };
  static std::vector<Entry> read(const std::filesystem::path& file, bool must_exist);
  std::string derive(std::string_view password, const std::string& salt, int iterations) const;
  // A keyed digest of the password for an entry, under a key of this process.
  std::string remembered_digest(const Entry& entry, std::string_view password) const;
  // The users file's entries; false (with the problem) when it cannot be read.
  bool read_entries(std::vector<Entry>& entries, std::string* problem) const;
  // Whether `password` is the one remembered for `entry`; `digest` its remembered_digest.
  bool matches_remembered(const Entry& entry, const std::string& digest) const;

  // A password accepted lately: the entry it matched and its keyed digest.
  struct Remembered {
    Entry entry;
    std::string digest;
    std::chrono::steady_clock::time_point until;
  };

  std::filesystem::path file_;
  int unknown_user_iterations_;
  std::string key_;  // random, never leaves the process
  mutable std::mutex remembered_mutex_;
  mutable std::map<std::string, Remembered> remembered_;
  mutable std::atomic<uint64_t> derivations_{0};
};

}  // namespace brevanto::server
