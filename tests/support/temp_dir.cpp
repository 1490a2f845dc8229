/*
 * Gives a test its own folder and its own environment variables, and takes both back in
 * destructors. TempDir owns the folder, ScopedEnv remembers what each variable held before its
 * first change, and TempHome joins them; its members are destroyed in reverse order, so the
 * environment is restored before the folder goes. The environment belongs to the whole process, so
 * ScopedEnv objects that touch the same variable must end in the reverse order of their making.
 * The free functions find, hash and generate file content for comparisons.
 */
#include "tests/support/temp_dir.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/wait.h"

namespace brevanto::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp writes the final name over the X's in this buffer, so it must be a modifiable string.
  // `parent` must already exist.
  std::string tmpl = (parent / "brevanto-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

namespace {

// Tests may leave read-only folders behind; makes them removable.
void make_removable(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Removing an entry needs write and search rights on its folder, so files are left as they
    // are. The iterator yields a folder before it opens it, so the rights added here already count
    // for the descent. Symlinks are skipped because permissions would follow them to a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
}

}  // namespace

TempDir::~TempDir() {
  // A process the test started may still be ending and write into the folder
  // while it goes: a removal that finds a folder no longer empty is tried
  // again until the folder is gone, within the bound. Other failures are
  // given up at once.
  wait_until(
      [this] {
        std::error_code ec;
        make_removable(path_);
        std::filesystem::remove_all(path_, ec);
        return ec != std::errc::directory_not_empty;
      },
      std::chrono::seconds(5));
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

// A file that cannot be opened reads as empty text, the same as an empty file. Copying the stream
// to its end also suits /proc files, which report a size of 0.
std::string TempDir::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path find_file(const std::filesystem::path& root, const std::string& name) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() == name && it->is_regular_file()) return it->path();
  }
  return {};
}

ScopedEnv::~ScopedEnv() {
  // A variable that was not set before is removed again, not left as an empty string.
  for (auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change saves a value: with A at "0", setting "1" and then "2" still restores
  // "0".
  if (saved_.count(name)) return;
  // The text getenv points to may change with the next setenv, so it is copied.
  const char* old = getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

// The XDG variables are set as well because values inherited from the session would take
// precedence over the defaults below HOME.
TempHome::TempHome() {
  env_.set("HOME", dir_.str());
  env_.set("XDG_CONFIG_HOME", (dir_ / ".config").string());
  env_.set("XDG_STATE_HOME", (dir_ / ".local/state").string());
  env_.set("XDG_DATA_HOME", (dir_ / ".local/share").string());
  env_.set("XDG_CACHE_HOME", (dir_ / ".cache").string());
}

std::string file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "unreadable";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  char buffer[65536];
  // The last read falls short and ends the loop, but its bytes still count through gcount: 70000
  // bytes are hashed as 65536 and then 4464.
  while (in) {
    in.read(buffer, sizeof buffer);
    EVP_DigestUpdate(context, buffer, static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::map<std::string, std::string> tree_digest(const std::filesystem::path& root) {
  std::map<std::string, std::string> digest;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Names relative to `root` let two trees in different places compare equal. The trailing slash
    // tells a folder from a file of the same name, and an unreadable file still gets an entry,
    // "unreadable".
    std::string name = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory())
      digest[name + "/"] = "";
    else
      digest[name] = file_sha256(it->path());
  }
  return digest;
}

std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The bytes start 0, 131, 11 (262 % 251). The first term alone would repeat every 251 bytes; the
  // second shifts the pattern by one each 4093 bytes. The same size gives the same bytes every
  // time.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  return bytes;
}

}  // namespace brevanto::test
