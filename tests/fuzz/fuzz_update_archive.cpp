// libFuzzer target for the update archive: the entry rules on their own (the
// input split at NUL bytes into a name, a kind and a link target), and an
// archive unpacked into a fresh folder. Whatever an archive holds, nothing
// lands beside the folder, no special file is made, and every link in the
// tree resolves inside it.
//
// An input that starts with a NUL byte describes the archive, which is
// built here, so that its entries are well formed: records of a kind byte
// (its remainder by 4: file, folder, symbolic link, hard link), a name and a
// NUL, and the file's content or the link's target and a NUL. An archive
// unpacked without a refusal holds every entry as it was given, and nothing
// was written through a link. Any other input is the archive itself.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

struct Described {
  update_archive::Entry entry;
  std::string content;  // a file's
};

// The records of a described archive.
std::vector<Described> describedEntries(const uint8_t* data, size_t size) {
  std::vector<Described> entries;
  size_t at = 0;
  auto field = [&] {
    std::string text;
    while (at < size && data[at] != 0) text += static_cast<char>(data[at++]);
    ++at;
    return text;
  };
  static const update_archive::EntryKind kinds[4] = {
      update_archive::EntryKind::file, update_archive::EntryKind::directory,
      update_archive::EntryKind::symlink, update_archive::EntryKind::hardlink};
  while (at < size && entries.size() < 64) {
    Described d;
    d.entry.kind = kinds[data[at++] % 4];
    d.entry.name = field();
    std::string payload = field();
    if (d.entry.kind == update_archive::EntryKind::file)
      d.content = std::move(payload);
    else if (d.entry.kind != update_archive::EntryKind::directory)
      d.entry.target = std::move(payload);
    // A tar header cannot say that a link's target is empty, and a name that
    // ends with "/" is read as a folder's.
    if (d.entry.kind != update_archive::EntryKind::file &&
        d.entry.kind != update_archive::EntryKind::directory && d.entry.target.empty())
      continue;
    if (d.entry.kind != update_archive::EntryKind::directory && !d.entry.name.empty() &&
        d.entry.name.back() == '/')
      continue;
    entries.push_back(std::move(d));
  }
  return entries;
}

// The archive of the entries (a tar archive, as updates come); empty when
// libarchive cannot write one of them.
std::string buildArchive(const std::vector<Described>& entries) {
  static std::vector<char> buffer(4 << 20);
  size_t used = 0;
  archive* writer = archive_write_new();
  bool ok = archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK &&
            archive_write_add_filter_none(writer) == ARCHIVE_OK &&
            archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) == ARCHIVE_OK;
  for (const Described& d : entries) {
    if (!ok) break;
    archive_entry* header = archive_entry_new();
    archive_entry_set_pathname(header, d.entry.name.c_str());
    archive_entry_set_mtime(header, 1700000000, 0);
    switch (d.entry.kind) {
      case update_archive::EntryKind::directory:
        archive_entry_set_filetype(header, AE_IFDIR);
        archive_entry_set_perm(header, 0755);
        break;
      case update_archive::EntryKind::symlink:
        archive_entry_set_filetype(header, AE_IFLNK);
        archive_entry_set_perm(header, 0777);
        archive_entry_set_symlink(header, d.entry.target.c_str());
        break;
      case update_archive::EntryKind::hardlink:
        archive_entry_set_filetype(header, AE_IFREG);
        archive_entry_set_perm(header, 0644);
        archive_entry_set_hardlink(header, d.entry.target.c_str());
        break;
      default:
        archive_entry_set_filetype(header, AE_IFREG);
        archive_entry_set_perm(header, 0644);
        archive_entry_set_size(header, static_cast<la_int64_t>(d.content.size()));
        break;
    }
    ok = archive_write_header(writer, header) == ARCHIVE_OK &&
         (d.content.empty() || archive_write_data(writer, d.content.data(), d.content.size()) ==
                                   static_cast<la_ssize_t>(d.content.size()));
    archive_entry_free(header);
  }
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  return ok ? std::string(buffer.data(), used) : std::string();
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An archive unpacked without a refusal: every entry is in the tree as it
// was given, under folders that are no links.
void checkComplete(const fs::path& root, const std::vector<Described>& entries) {
  for (const Described& d : entries) {
    const update_archive::CheckedEntry checked = update_archive::checkEntry(d.entry);
    check(checked.refusal.empty());
    fs::path path = root;
    for (size_t i = 0; i < checked.parts.size(); ++i) {
      path /= checked.parts[i];
      if (i + 1 < checked.parts.size()) check(fs::is_directory(fs::symlink_status(path)));
    }
    const fs::file_status status = fs::symlink_status(path);
    switch (d.entry.kind) {
      case update_archive::EntryKind::directory: check(fs::is_directory(status)); break;
      case update_archive::EntryKind::symlink:
        check(fs::is_symlink(status) && fs::read_symlink(path) == d.entry.target);
        break;
      case update_archive::EntryKind::hardlink: check(fs::is_regular_file(status)); break;
      default:
        // A later hard link names the same file; its content is this one.
        check(fs::is_regular_file(status) && contentOf(path) == d.content);
        break;
    }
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
void checkUnpacking(const uint8_t* data, size_t size, const std::vector<Described>* described) {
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
  const std::string refusal = update_archive::unpack(archive, folder, limits);
  close(folder);
  if (described && refusal.empty()) checkComplete(root, *described);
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
  if (size > 0 && data[0] == 0) {
    const std::vector<Described> entries = describedEntries(data + 1, size - 1);
    const std::string archive = buildArchive(entries);
    if (archive.empty()) return 0;
    checkUnpacking(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), &entries);
    return 0;
  }
  checkUnpacking(data, size, nullptr);
  return 0;
}
