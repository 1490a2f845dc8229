/*
 * Builds gzip-compressed tar archives in memory from a list of described entries. Static factories
 * fill in an entry's kind, mode and content or target; the writer turns the list, in order, into
 * one byte string, and a second builder supplies the list for a complete product tree. A test can
 * append to that list or alter it before writing it, so a bad archive differs from a good one only
 * where the test wants it to.
 */
#pragma once
// Update archives made in a test with libarchive, as the release tooling
// makes them (a gzip-compressed tar of the install tree), or with entries a
// release never holds. Header only, for tests that link launcher_update.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brevanto::test {

// Plain aggregate: the factories fill it by position, so the order of the fields matters to each
// of them. Content counts only for a file and target only for the two link kinds; the writer
// ignores them elsewhere.
struct ArchiveItem {
  enum class Kind { file, directory, symlink, hardlink, device, fifo };
  std::string name;
  Kind kind = Kind::file;
  std::string content;  // a file's
  std::string target;   // a link's
  int mode = 0644;

  static ArchiveItem file(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), Kind::file, std::move(content), "", mode};
  }
  static ArchiveItem program(std::string name, std::string content) {
    return file(std::move(name), std::move(content), 0755);
  }
  static ArchiveItem folder(std::string name) {
    return {std::move(name), Kind::directory, "", "", 0755};
  }
  static ArchiveItem symlink(std::string name, std::string target) {
    return {std::move(name), Kind::symlink, "", std::move(target), 0777};
  }
  static ArchiveItem hardlink(std::string name, std::string target) {
    return {std::move(name), Kind::hardlink, "", std::move(target), 0644};
  }
  // For the kinds without content or target, device and fifo; a link kind passed here would get an
  // empty target.
  static ArchiveItem special(std::string name, Kind kind) {
    return {std::move(name), kind, "", "", 0644};
  }
};

// The archive's bytes.
inline std::string make_update_archive(const std::vector<ArchiveItem>& items) {
  // Declared before the writer so that it is destroyed after it: on a throw, freeing the writer
  // may still flush bytes through the callback into this string.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 &archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_filter_option(writer.get(), "gzip", "compression-level", "1");
  // Keeps the last block from being padded to full size, so the string ends where the gzip stream
  // ends.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // Captures nothing, so that it converts to the C callback type; the string arrives through the
  // data pointer instead. Returning the whole length reports the block as fully consumed.
  auto append = [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(writer.get()));
  // Names go in as given and repeated ones are kept, which lets a test write paths or duplicates a
  // release lacks.
  for (const ArchiveItem& item : items) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
    using Kind = ArchiveItem::Kind;
    switch (item.kind) {
      case Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header carries the size ahead of the data, so it must be set before the header
        // is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case Kind::directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.target.c_str());
        break;
      case Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.target.c_str());
        break;
      case Kind::device:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdevmajor(entry.get(), 1);
        archive_entry_set_rdevminor(entry.get(), 3);
        break;
      case Kind::fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(writer.get()));
    if (item.kind == Kind::file && !item.content.empty() &&
        archive_write_data(writer.get(), item.content.data(), item.content.size()) < 0) {
      throw std::runtime_error(archive_error_string(writer.get()));
    }
  }
  // Closing writes the end of the archive and the gzip trailer, so it must come before the return;
  // done explicitly because the deleter's result would be lost.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(writer.get()));
  return out;
}

// The four programs of a product tree, each `tag` + its name (or the
// program given for one of them), and share/brevanto/version holding `tag`.
inline std::vector<ArchiveItem> product_tree_items(
    const std::string& tag, const std::vector<std::pair<std::string, std::string>>& programs = {}) {
  std::vector<ArchiveItem> items = {ArchiveItem::folder("bin/"),
                                    ArchiveItem::folder("share/brevanto/")};
  for (const char* name : {"brevanto-app", "BrevantoClient", "BrevantoUser", "BrevantoWatchdog"}) {
    std::string content = tag + " " + name;
    // With tag "2.0" the first program holds "2.0 brevanto-app" unless a pair names it. The last
    // matching pair wins, and a name outside the four is ignored.
    for (const auto& [program, path] : programs) {
      if (program == name) content = TempDir::read(path);
    }
    items.push_back(ArchiveItem::program(std::string("bin/") + name, content));
  }
  items.push_back(ArchiveItem::file("share/brevanto/version", tag));
  return items;
}

}  // namespace brevanto::test
