#pragma once
// What an update archive may hold, decided per entry before anything of it
// is written: regular files, folders, and links that stay inside the tree.
//
// - A name is relative, at most 4096 bytes, each part at most 255, no ".."
//   part, no control character; "." parts and repeated "/" are dropped.
// - A symbolic link's target is relative: some ".." parts first, then plain
//   names only, and the ".." parts climb no higher than the link's own
//   folder's depth. Its folders are real folders (nothing is written through
//   a link), so the climb ends inside the tree; a name after it that is
//   itself a link resolves inside by the same rule.
// - A hard link names another entry's file by the rules of a name.
// - Devices, FIFOs, sockets and anything else are refused.

#include <cstdint>
#include <string>
#include <vector>

namespace update_archive {

enum class EntryKind { file, directory, symlink, hardlink, other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::other;
  // A link's target.
  std::string target;
};

struct CheckedEntry {
  // The name's parts; empty for the tree's own root folder.
  std::vector<std::string> parts;
  // A hard link's target as parts.
  std::vector<std::string> targetParts;
  // Empty when accepted; else why the entry is refused.
  std::string refusal;
};

inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxPartBytes = 255;

CheckedEntry checkEntry(const Entry& entry);

// The parts of a relative name; false (with the reason) when it is not one.
bool splitRelativeName(const std::string& name, std::vector<std::string>& parts,
                       std::string& refusal);

}  // namespace update_archive
