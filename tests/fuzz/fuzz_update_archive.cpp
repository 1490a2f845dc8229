// libFuzzer target for the update archive: the entry rules on their own (the
// input split at NUL bytes into a name, a kind and a link target), and the
// whole input unpacked as an archive into a fresh folder. Whatever an
// archive holds, nothing lands beside the folder, no special file is made,
// and every link in the tree resolves inside it.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/update/archive_entry_check.h"
#include "launcher/update/update_archive.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) abort();
}

void checkEntryRules(const std::string& input) {
  std::vector<std::string> fields(3);
  size_t field = 0;
  for (char c : input) {
    if (c == '\0' && field < 2) {
      ++field;
    } else {
      fields[field] += c;
    }
  }
  update_archive::Entry entry;
  entry.name = fields[0];
  entry.kind = static_cast<update_archive::EntryKind>(fields[1].empty() ? 0 : fields[1][0] % 5);
  entry.target = fields[2];
  const update_archive::CheckedEntry checked = update_archive::checkEntry(entry);
  if (!checked.refusal.empty()) return;
  check(entry.kind != update_archive::EntryKind::other);
  check(!entry.name.empty() && entry.name[0] != '/');
  for (const std::string& part : checked.parts) {
    check(!part.empty() && part != "." && part != ".." && part.size() <= 255);
    check(part.find('/') == std::string::npos);
  }
  if (entry.kind == update_archive::EntryKind::symlink) {
    // Climbing from the link's folder ends inside the tree.
    long depth = static_cast<long>(checked.parts.size()) - 1;
    bool named = false;
    size_t start = 0;
    while (start <= entry.target.size()) {
      size_t end = entry.target.find('/', start);
      if (end == std::string::npos) end = entry.target.size();
      const std::string part = entry.target.substr(start, end - start);
      if (part == "..") {
        check(!named);
        --depth;
      } else if (!part.empty() && part != ".") {
        named = true;
      }
      start = end + 1;
    }
    check(depth >= 0 && entry.target[0] != '/');
  }
}

// A link's target, resolved lexically from its folder, stays below `root`.
bool staysInside(const fs::path& root, const fs::path& link) {
  const fs::path resolved = (link.parent_path() / fs::read_symlink(link)).lexically_normal();
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The archive comes from memory and unpacks into a folder on tmpfs where
// there is one; the folder is made anew only after an archive left something
// in it, and most inputs leave nothing.
void checkUnpacking(const uint8_t* data, size_t size) {
  static const fs::path base = [] {
    std::string folder = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                         std::string("/fuzz-update-archive-XXXXXX");
    check(mkdtemp(folder.data()) != nullptr);
    return fs::path(folder);
  }();
  static const int archive = memfd_create("fuzz-update-archive", MFD_CLOEXEC);
  static const fs::path root = base / "tree";
  static bool empty = false;
  if (!empty) {
    fs::remove_all(root);
    check(fs::create_directory(root));
  }
  check(archive >= 0 && ftruncate(archive, 0) == 0 && lseek(archive, 0, SEEK_SET) == 0);
  check(size == 0 || pwrite(archive, data, size, 0) == static_cast<ssize_t>(size));
  const int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(folder >= 0);
  update_archive::Limits limits;
  limits.maxEntries = 64;
  limits.maxFileBytes = 1 << 16;
  limits.maxTotalBytes = 1 << 18;
  update_archive::unpack(archive, folder, limits);
  close(folder);
  for (const auto& entry : fs::directory_iterator(base)) check(entry.path() == root);
  empty = true;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    empty = false;
    const fs::file_status status = it->symlink_status();
    check(fs::is_regular_file(status) || fs::is_directory(status) || fs::is_symlink(status));
    if (fs::is_symlink(status)) check(staysInside(root, it->path()));
  }
}

}  // namespace

// The archive reader allocates large buffers for each input; with the
// default quarantine (256 MB) every one is fresh memory to fault in, which
// took most of the run. Freed memory is still caught as such while it stays
// in the smaller quarantine.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkEntryRules(std::string(reinterpret_cast<const char*>(data), size));
  checkUnpacking(data, size);
  return 0;
}
