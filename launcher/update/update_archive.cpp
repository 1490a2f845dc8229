/*
 * Turns a tar stream into a tree below one open root folder. unpack() reads the headers in order
 * and gives each to the Unpacker, which has it checked and split into parts by checkEntry, opens
 * the parent with openFolder and creates the last part there. The work is done with folder
 * descriptors and single names instead of whole paths, so a link made by an earlier entry cannot
 * redirect a later one. An empty text means success from the entry up to unpack(), and the
 * Unpacker carries the byte total from one entry to the next.
 */
#include "launcher/update/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "launcher/update/archive_entry_check.h"
#include "launcher/update/owned_fd.h"

namespace update_archive {

namespace {

// libarchive's text for the last failure; it has none for some of them.
std::string errorOf(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "the archive ends early or is damaged";
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens the folder `parts` names below the root, without following links;
// with `make`, missing folders are made.
bool openFolder(int rootFd, const std::vector<std::string>& parts, std::size_t count, bool make,
                OwnedFd& out, std::string& error) {
  // A duplicate, because the walk closes each folder it leaves and the root belongs to the caller.
  // With a count of 0 the duplicate itself is the result.
  OwnedFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) {
    error = errnoText("cannot open the unpacking folder");
    return false;
  }
  // O_NOFOLLOW covers only the last name of a path, so the parts are opened one at a time. With
  // parts a, b, c and a count of 2, a is opened, then b inside it, and c is left to the caller.
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    int next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST is no failure: the openat below finds out whether what is there is a folder.
      if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) {
        error = errnoText("cannot make the folder \"" + parts[i] + "\"");
        return false;
      }
      next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // With O_DIRECTORY and O_NOFOLLOW together a link may be reported by either error, a plain
      // file by ENOTDIR.
      error = (errno == ELOOP || errno == ENOTDIR)
                  ? "a path through a link or a file at \"" + parts[i] + "\""
                  : errnoText("cannot open the folder \"" + parts[i] + "\"");
      return false;
    }
    // The move assignment swaps, so the temporary takes the parent's descriptor and closes it at
    // the end of the statement.
    current = OwnedFd(next);
  }
  out = std::move(current);
  return true;
}

// pwrite may write less than asked: if 4 of 10 bytes at offset 100 are written, the next turn
// writes 6 at 104. A result of 0 counts as failure, else the loop could spin.
bool writeAll(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t wrote = ::pwrite(fd, data, size, offset);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
    offset += wrote;
  }
  return true;
}

EntryKind kindOf(archive_entry* entry) {
  // Asked first because libarchive has no file type for hard links; by type alone one could pass
  // for a file.
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return EntryKind::file;
    case AE_IFDIR: return EntryKind::directory;
    case AE_IFLNK: return EntryKind::symlink;
    default: return EntryKind::other;
  }
}

// Borrows the reader, the root descriptor and the limits, which is kept as a reference, so all
// three must outlive it. One object serves a whole archive, since total_ adds up over its files.
class Unpacker {
 public:
  Unpacker(archive* reader, int rootFd, const Limits& limits)
      : reader_(reader), rootFd_(rootFd), limits_(limits) {}

  std::string entry(archive_entry* header) {
    Entry entry;
    const char* name = archive_entry_pathname(header);
    entry.name = name ? name : "";
    entry.kind = kindOf(header);
    if (entry.kind == EntryKind::hardlink) entry.target = archive_entry_hardlink(header);
    if (entry.kind == EntryKind::symlink) {
      const char* target = archive_entry_symlink(header);
      entry.target = target ? target : "";
    }
    const CheckedEntry checked = checkEntry(entry);
    if (!checked.refusal.empty()) return checked.refusal;
    if (checked.parts.empty()) return "";  // the root folder itself
    OwnedFd folder;
    std::string error;
    // Everything but the last part is the parent. It is made when missing, as an archive may list
    // a file without listing its folder.
    if (!openFolder(rootFd_, checked.parts, checked.parts.size() - 1, true, folder, error))
      return error;
    const std::string& last = checked.parts.back();
    switch (entry.kind) {
      case EntryKind::directory: return directory(folder.get(), last);
      case EntryKind::file: return file(folder.get(), last, archive_entry_mode(header));
      case EntryKind::symlink:
        // The target is stored as text and not resolved here. A name already taken makes the call
        // fail, so a link does not replace an earlier entry.
        if (::symlinkat(entry.target.c_str(), folder.get(), last.c_str()) != 0)
          return errnoText("cannot make the link");
        return "";
      case EntryKind::hardlink: return hardlink(folder.get(), last, checked.targetParts);
      case EntryKind::other: break;
    }
    return "a special file";
  }

 private:
  static std::string directory(int folder, const std::string& name) {
    // A folder that exists is accepted, since openFolder may have made it for an earlier file. The
    // check does not follow links, so a link to a folder is refused.
    if (::mkdirat(folder, name.c_str(), 0755) == 0) return "";
    struct stat status {};
    if (errno == EEXIST && ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
      return "";
    }
    return errnoText("cannot make the folder");
  }

  std::string file(int folder, const std::string& name, mode_t mode) {
    // Private until written; a name already there (a second entry, a link)
    // is never opened.
    OwnedFd out(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return errnoText("cannot create the file");
    std::uint64_t size = 0;
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader_, &block, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) return std::string("cannot read: ") + errorOf(reader_);
      if (offset < 0) return "a block at a negative offset";
      // Size is measured by where a block ends, so holes count too: a single block of 10 bytes at
      // offset 1000 adds 1010 to total_. A later block ending at 900 adds nothing. Both bounds are
      // tested before the block is written.
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
      if (end > limits_.maxFileBytes) return "a file over the bound of one file";
      if (end > size) {
        total_ += end - size;
        size = end;
      }
      if (total_ > limits_.maxTotalBytes) return "files over the bound of the whole archive";
      if (!writeAll(out.get(), static_cast<const char*>(block), length, offset))
        return errnoText("cannot write the file");
    }
    // A sparse file's hole at its end.
    if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0)
      return errnoText("cannot write the file");
    // Of the archive's mode only the question of any execute bit is kept: 04711 becomes 0755 and
    // 0600 becomes 0644. fchmod, unlike the mode given to openat, is not reduced by the umask.
    if (::fchmod(out.get(), (mode & 0111) != 0 ? 0755 : 0644) != 0)
      return errnoText("cannot set the file's permissions");
    if (!out.close()) return errnoText("cannot write the file");
    return "";
  }

  std::string hardlink(int folder, const std::string& name,
                       const std::vector<std::string>& target) {
    OwnedFd targetFolder;
    std::string error;
    // Missing folders are not made here: a hard link needs its file unpacked already, so the file
    // has to come first in the archive. `target` must have at least one part, the file's name.
    if (!openFolder(rootFd_, target, target.size() - 1, false, targetFolder, error))
      return "a hard link to no file of the tree: " + error;
    struct stat status {};
    if (::fstatat(targetFolder.get(), target.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      return "a hard link to no file of the tree";
    }
    if (::linkat(targetFolder.get(), target.back().c_str(), folder, name.c_str(), 0) != 0)
      return errnoText("cannot make the hard link");
    return "";
  }

  archive* reader_;
  int rootFd_;
  const Limits& limits_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::string unpack(int archiveFd, int rootFd, const Limits& limits) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  if (!reader) return "cannot start reading the archive";
  // Only gzip and tar are switched on, so libarchive does not recognise other compressions or
  // formats.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), archiveFd, 1 << 16) != ARCHIVE_OK)
    return std::string("cannot read the archive: ") + errorOf(reader.get());
  Unpacker unpacker(reader.get(), rootFd, limits);
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* header = nullptr;
    const int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN ends the unpacking as well, not only the errors.
    if (status != ARCHIVE_OK) {
      return std::string("cannot read the archive: ") + errorOf(reader.get());
    }
    // Counted before the entry is handled: with a bound of 100000 the entry numbered 100001 is
    // refused unwritten.
    if (++entries > limits.maxEntries) return "more entries than the bound";
    const char* name = archive_entry_pathname(header);
    const std::string error = unpacker.entry(header);
    if (!error.empty()) {
      // The name is the archive's, cut and without control characters.
      std::string shown = name ? std::string(name).substr(0, 200) : std::string();
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      return "entry \"" + shown + "\": " + error;
    }
  }
  if (entries == 0) return "an empty archive";
  return "";
}

}  // namespace update_archive
