/*
 * Checks passwords against a text file of PBKDF2 records and adds users to it. verify() reads the
 * file anew on each call, derives the hash and, on success, remembers a keyed digest for a while,
 * so that the next check of the same password can skip the slow derivation. What is remembered
 * counts only while the file's record is unchanged, so an edit takes effect at the next check.
 * add_user() shares the parser with the checks and rewrites the file under a lock; the remembered
 * digests are guarded by a mutex.
 */
#include "server/user_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/crypto/base64.h"
#include "server/config_error.h"
#include "server/private_file.h"

namespace brevanto::server {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltSize = 16;
// One SHA-256 output. parse_line insists on this size, so changing it would make the records
// already in users files malformed.
constexpr size_t kHashSize = 32;

// Users remembered at once at most: one entry per user who logged on lately.
constexpr size_t kMaxRemembered = 1024;

std::string derive_hash(std::string_view password, const std::string& salt, int iterations) {
  std::string hash(kHashSize, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(hash.size()),
                        reinterpret_cast<unsigned char*>(hash.data())) != 1) {
    throw ConfigError("PBKDF2 failed");
  }
  return hash;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    // The views point into the caller's text and live no longer than it. Empty fields are kept:
    // "a::b" gives "a", "" and "b", which lets parse_line count the fields.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool is_content(std::string_view line) {
  // '\r' counts as blank, so the empty lines of a file with CRLF line ends are skipped rather than
  // reported as malformed.
  size_t first = line.find_first_not_of(" \t\r");
  return first != std::string_view::npos && line[first] != '#';
}

// The reason a content line is malformed, or nothing when it is sound.
std::optional<std::string> parse_line(std::string_view line, std::string& name, int& iterations,
                                      std::string& salt, std::string& hash) {
  // std::getline leaves the '\r' of a CRLF line end, which would otherwise become part of the hash
  // field.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto fields = split(line, ':');
  if (fields.size() != 5) return "expected name:pbkdf2-sha256:iterations:salt:hash";
  if (!UserStore::is_valid_name(fields[0])) return "invalid user name";
  if (fields[1] != kScheme) return "unknown hash scheme '" + std::string(fields[1]) + "'";
  auto [end, ec] =
      std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), iterations);
  // from_chars stops at the first character that is no digit and reports success: "5000x" yields
  // 5000 with `end` at the x. Only the comparison with the field's end refuses it.
  if (ec != std::errc() || end != fields[2].data() + fields[2].size() ||
      iterations < UserStore::kMinIterations || iterations > UserStore::kMaxIterations) {
    return "iteration count must be a number from " + std::to_string(UserStore::kMinIterations) +
           " to " + std::to_string(UserStore::kMaxIterations);
  }
  const SSLhelper::base64 base64;
  auto salt_bytes = base64.decodeStrict(fields[3]);
  if (!salt_bytes || salt_bytes->size() < 8) return "salt is not base64 of at least 8 bytes";
  auto hash_bytes = base64.decodeStrict(fields[4]);
  if (!hash_bytes || hash_bytes->size() != kHashSize) return "hash is not base64 of 32 bytes";
  // Name, salt and hash are set only after every check has passed; `iterations` may already have
  // been written when a fault is returned.
  name = fields[0];
  salt = std::move(*salt_bytes);
  hash = std::move(*hash_bytes);
  return std::nullopt;
}

// The file's text; nothing when it does not exist and need not.
std::optional<std::string> read_text(const std::filesystem::path& file, bool must_exist) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT && !must_exist) return std::nullopt;
    throw ConfigError("cannot read users file " + file.string() + ": " + std::strerror(errno));
  }
  // Tested before opening, since opening a FIFO would wait for a writer. stat follows links, so a
  // link to a regular file is accepted.
  if (!S_ISREG(info.st_mode)) throw ConfigError("users file " + file.string() + " is not a file");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  // An empty file sets the fail bit of `text`, not of `in`, so it passes the test below and gives
  // an empty text.
  text << in.rdbuf();
  if (!in || in.bad()) {
    throw ConfigError("cannot read users file " + file.string() + ": " + std::strerror(errno));
  }
  return text.str();
}

// An exclusive lock on "<users file>.lock", made with mode 0600 and never
// through a link; held until destroyed.
class UsersFileLock {
 public:
  static constexpr std::chrono::seconds kPatience{30};

  explicit UsersFileLock(const std::filesystem::path& users) {
    std::string name = users.string() + ".lock";
    // O_NONBLOCK: a FIFO planted at the name must not hold us in open().
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // Saved at once, because the calls below may overwrite errno before the message is made.
      int error = errno;
      // A bare file name such as "users" has an empty parent path; its folder is the current one.
      std::filesystem::path folder = users.parent_path().empty() ? "." : users.parent_path();
      std::error_code ec;
      if (error == ENOENT && !std::filesystem::exists(folder, ec)) {
        throw ConfigError("cannot write users file " + users.string() + ": folder " +
                          folder.string() + " does not exist");
      }
      if (error == ELOOP) throw ConfigError("lock file " + name + " is a link; remove it");
      throw ConfigError("cannot make lock file " + name + ": " + std::strerror(error));
    }
    struct stat info {};
    // Asks the descriptor, not the name, so the file checked is the one that gets locked.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd_);
      throw ConfigError("lock file " + name + " is not a file; remove it");
    }
    // Another --add-user holds it only while it rewrites the file.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Polls every 10 ms instead of blocking, so that a holder that never lets go ends in an error
    // after kPatience. Errors other than EINTR and EWOULDBLOCK fail at once.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        throw ConfigError("cannot lock " + name + ": " +
                          (error == EWOULDBLOCK ? std::string("another program holds it")
                                                : std::strerror(error)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Closing releases the lock. The file stays, for removing it could leave one process holding a
  // lock on the deleted file while another locks a new one of the same name.
  ~UsersFileLock() { ::close(fd_); }
  UsersFileLock(const UsersFileLock&) = delete;
  UsersFileLock& operator=(const UsersFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// The key is random for each store and digests made with it mean nothing to another one. The users
// file is not read here: a missing or malformed one shows in check() or the first verification.
UserStore::UserStore(std::filesystem::path file, int unknown_user_iterations)
    : file_(std::move(file)), unknown_user_iterations_(unknown_user_iterations), key_(32, '\0') {
  // Without a key nothing is remembered: every check derives.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size())) != 1)
    key_.clear();
}

std::string UserStore::derive(std::string_view password, const std::string& salt,
                              int iterations) const {
  // Counts the derivations made for checks; add_user calls derive_hash directly and is not
  // counted.
  ++derivations_;
  return derive_hash(password, salt, iterations);
}

std::string UserStore::remembered_digest(const Entry& entry, std::string_view password) const {
  // Binds the digest to the whole identity of the record as well as to the password. A valid name
  // holds no NUL, so the NUL marks where the name ends.
  std::string input = entry.name + '\0' + entry.salt + entry.hash;
  input.append(password.data(), password.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty result stands for a failed HMAC: matches_remembered refuses it and verify does not
  // store it.
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest,
           &size) == nullptr)
    return {};
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<char*>(digest), size);
}

// Other code relies on what is left out: without ':' a name cannot break a record into more
// fields, and without '/' or a leading '.' it can serve as a folder name.
bool UserStore::is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// All or nothing: one malformed line throws, whichever user it belongs to. Repeated names are kept
// in file order, and the lookups stop at the first.
std::vector<UserStore::Entry> UserStore::read(const std::filesystem::path& file, bool must_exist) {
  std::vector<Entry> entries;
  auto text = read_text(file, must_exist);
  if (!text) return entries;
  std::istringstream lines(*text);
  std::string line;
  // Skipped lines are counted too, so the number in the message is the one an editor shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!is_content(line)) continue;
    Entry entry;
    if (auto fault = parse_line(line, entry.name, entry.iterations, entry.salt, entry.hash)) {
      throw ConfigError("users file " + file.string() + " line " + std::to_string(number) + ": " +
                        *fault);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void UserStore::check() const {
  // Read first, so that a missing or malformed file is reported as such. The two tests after it
  // are made only here; a verification does not repeat them.
  auto entries = read(file_, true);
  if (is_shared_with_others(file_)) {
    throw ConfigError("users file " + file_.string() +
                      " is open to other users; make it private (mode 0600)");
  }
  if (entries.empty()) {
    throw ConfigError("users file " + file_.string() + " holds no user; add one with --add-user");
  }
}

bool UserStore::matches_remembered(const Entry& entry, const std::string& digest) const {
  if (digest.empty()) return false;
  std::lock_guard<std::mutex> lock(remembered_mutex_);
  auto found = remembered_.find(entry.name);
  // The record just read must equal the one the digest was made for, so a new password, salt or
  // iteration count in the file ends the memory before its time is up.
  return found != remembered_.end() && found->second.until > std::chrono::steady_clock::now() &&
         found->second.entry.iterations == entry.iterations &&
         found->second.entry.salt == entry.salt && found->second.entry.hash == entry.hash &&
         CRYPTO_memcmp(found->second.digest.data(), digest.data(), digest.size()) == 0;
}

bool UserStore::read_entries(std::vector<Entry>& entries, std::string* problem) const {
  try {
    // Assigned only after read() has succeeded: on a ConfigError the caller's vector is unchanged.
    // Exceptions of other types pass through.
    entries = read(file_, true);
    return true;
  } catch (const ConfigError& e) {
    if (problem != nullptr) *problem = e.what();
    return false;
  }
}

// Looks at the name alone and says nothing about a password; it spares verify_remembered from
// reading the file when there is nothing to compare.
bool UserStore::remembers(std::string_view name) const {
  std::lock_guard<std::mutex> lock(remembered_mutex_);
  auto found = remembered_.find(std::string(name));
  return found != remembered_.end() && found->second.until > std::chrono::steady_clock::now();
}

std::optional<UserStore::Verdict> UserStore::verify_remembered(std::string_view name,
                                                               std::string_view password,
                                                               std::string* problem) const {
  // No value means "not decided", not "refused": a wrong password ends there too, and only
  // verify() can tell. The memory may also expire between this test and the comparison, which
  // again gives no value.
  if (key_.empty() || !remembers(name)) return std::nullopt;
  std::vector<Entry> entries;
  if (!read_entries(entries, problem)) return Verdict::unavailable;
  for (const auto& entry : entries) {
    if (entry.name != name) continue;
    if (matches_remembered(entry, remembered_digest(entry, password))) return Verdict::accepted;
    break;
  }
  return std::nullopt;
}

UserStore::Verdict UserStore::verify(std::string_view name, std::string_view password,
                                     std::string* problem) const {
  std::vector<Entry> entries;
  if (!read_entries(entries, problem)) return Verdict::unavailable;
  for (const auto& entry : entries) {
    if (entry.name != name) continue;
    std::string digest = key_.empty() ? std::string() : remembered_digest(entry, password);
    // Taken before the derivation, so the time a password is remembered runs from the start of the
    // check.
    auto now = std::chrono::steady_clock::now();
    if (matches_remembered(entry, digest)) return Verdict::accepted;
    // Derived without holding the mutex, so slow checks of different users do not wait for one
    // another.
    std::string derived = derive(password, entry.salt, entry.iterations);
    if (CRYPTO_memcmp(derived.data(), entry.hash.data(), kHashSize) != 0)
      return Verdict::wrong_password;
    if (!digest.empty()) {
      std::lock_guard<std::mutex> lock(remembered_mutex_);
      // With 1024 remembered and 24 of them expired, 1000 stay and this one is added. With none
      // expired all are dropped, which costs those users one derivation at their next check but
      // refuses nobody.
      if (remembered_.size() >= kMaxRemembered) {
        for (auto it = remembered_.begin(); it != remembered_.end();)
          it = it->second.until <= now ? remembered_.erase(it) : std::next(it);
        if (remembered_.size() >= kMaxRemembered) remembered_.clear();
      }
      // Replaces what was remembered under this name, so each user has one digest at most and its
      // time starts anew.
      remembered_[entry.name] = Remembered{entry, digest, now + kRemembered};
    }
    return Verdict::accepted;
  }
  // Spend the time a real check would take.
  derive(password, std::string(kSaltSize, '\0'), unknown_user_iterations_);
  return Verdict::unknown_user;
}

void UserStore::add_user(const std::filesystem::path& file, const std::string& name,
                         std::string_view password, int iterations) {
  if (!is_valid_name(name)) {
    throw ConfigError(
        "invalid user name '" + name +
        "': use 1 to 64 letters, digits, '.', '_', '-' or '@', not starting with '.'");
  }
  if (password.empty()) throw ConfigError("the password is empty");
  if (password.size() > kMaxPasswordLength) {
    throw ConfigError("the password is longer than " + std::to_string(kMaxPasswordLength) +
                      " bytes");
  }
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    throw ConfigError("iteration count must be a number from " + std::to_string(kMinIterations) +
                      " to " + std::to_string(kMaxIterations));
  }
  // Fresh on every call, so setting the same password again still gives a different record, and
  // what a running store remembers for the user no longer matches.
  std::string salt(kSaltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    throw ConfigError("cannot make a random salt");
  }
  // Derived before the lock is taken, so other callers do not wait for the slow part.
  std::string entry = name + ":" + std::string(kScheme) + ":" + std::to_string(iterations) + ":" +
                      SSLhelper::base64().encode(salt) + ":" +
                      SSLhelper::base64().encode(derive_hash(password, salt, iterations));

  // Held to the end of the function, across both reads and the write; otherwise two callers could
  // start from the same text and the later write would lose the other's user.
  UsersFileLock lock(file);
  read(file, false);  // refuses to rewrite a malformed file

  // Keep comments and the other users as they stand; replace this user's line.
  std::string content;
  bool replaced = false;
  // Read again as text, since read() yields only the records and would lose the comments.
  if (auto text = read_text(file, false)) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      Entry old;
      // parse_line returns the fault, so no value means a sound line.
      if (is_content(line) && !parse_line(line, old.name, old.iterations, old.salt, old.hash) &&
          old.name == name) {
        // Only the first record of the name is replaced and later ones are dropped: the lines ann,
        // bob, ann become the new ann, then bob.
        if (replaced) continue;
        line = entry;
        replaced = true;
      }
      // Also ends a last line that lacked its newline, so that a record appended below starts on a
      // line of its own.
      content += line + "\n";
    }
  } else {
    content = "# brevanto-transfer-server users: name:pbkdf2-sha256:iterations:salt:hash\n";
  }
  if (!replaced) content += entry + "\n";
  // The whole text is ready before this call, so any throw above leaves the users file as it was.
  write_private_file(file, content);
}

}  // namespace brevanto::server
