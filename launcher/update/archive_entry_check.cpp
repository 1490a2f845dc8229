/*
 * Decides from an archive entry's name, kind and link target alone whether it may be unpacked; the
 * file system is never consulted. Texts are first checked as a whole, then split into parts, and
 * the rules for ".." and part length work on those parts. The first rule broken sets refusal. The
 * parts may already be filled by then, so a caller must look at refusal before using them.
 */
#include "launcher/update/archive_entry_check.h"

namespace update_archive {

namespace {

bool hasControlCharacter(const std::string& text) {
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for values below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits on "/", dropping empty and "." parts.
std::vector<std::string> partsOf(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The last part ends at text.size(), which moves start one past it and ends the loop. "a//./b/"
  // gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool checkText(const std::string& text, const char* what, std::string& refusal) {
  if (text.empty()) {
    refusal = std::string("an empty ") + what;
    return false;
  }
  if (text.size() > kMaxNameBytes) {
    refusal = std::string("a ") + what + " longer than " + std::to_string(kMaxNameBytes) + " bytes";
    return false;
  }
  if (hasControlCharacter(text)) {
    refusal = std::string("a ") + what + " with a control character";
    return false;
  }
  if (text.front() == '/') {
    refusal = std::string("an absolute ") + what;
    return false;
  }
  return true;
}

bool partsFit(const std::vector<std::string>& parts, const char* what, std::string& refusal) {
  for (const std::string& part : parts) {
    if (part.size() > kMaxPartBytes) {
      refusal = std::string("a ") + what + " part longer than " + std::to_string(kMaxPartBytes) +
                " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace

bool splitRelativeName(const std::string& name, std::vector<std::string>& parts,
                       std::string& refusal) {
  if (!checkText(name, "name", refusal)) return false;
  parts = partsOf(name);
  for (const std::string& part : parts) {
    // Compared as a whole part, so "..a" passes while "a/../b" is refused, even though it would
    // stay inside.
    if (part == "..") {
      refusal = "a name with a \"..\" part";
      return false;
    }
  }
  return partsFit(parts, "name", refusal);
}

CheckedEntry checkEntry(const Entry& entry) {
  CheckedEntry checked;
  if (!splitRelativeName(entry.name, checked.parts, checked.refusal)) return checked;
  // A name such as "./" leaves no parts: that is the root folder, which only a directory entry can
  // stand for.
  if (checked.parts.empty() && entry.kind != EntryKind::directory) {
    checked.refusal = "a name without a part";
    return checked;
  }
  switch (entry.kind) {
    case EntryKind::file:
    case EntryKind::directory: break;
    case EntryKind::hardlink: {
      // Kept apart from checked.refusal to be wrapped in the message below. It stays empty for a
      // target like ".", which is well formed but has no parts.
      std::string why;
      if (!splitRelativeName(entry.target, checked.targetParts, why) ||
          checked.targetParts.empty()) {
        checked.refusal =
            "a hard link leaving the tree (" + (why.empty() ? "no target" : why) + ")";
      }
      break;
    }
    case EntryKind::symlink: {
      if (!checkText(entry.target, "link target", checked.refusal)) break;
      const std::vector<std::string> target = partsOf(entry.target);
      if (!partsFit(target, "link target", checked.refusal)) break;
      // Counts the leading ".." parts. A link "a/b/c" has three parts and lies two folders deep,
      // so "../../x" is accepted (2 + 1 = 3) and "../../../x" is refused (3 + 1 > 3).
      std::size_t climbs = 0;
      while (climbs < target.size() && target[climbs] == "..") ++climbs;
      // A name may itself be a link, and ".." after it would climb from wherever that leads, so
      // the count above would no longer hold.
      for (std::size_t i = climbs; i < target.size(); ++i) {
        if (target[i] == "..") {
          checked.refusal = "a link whose target climbs after a name";
          return checked;
        }
      }
      // The link's folder lies parts.size() - 1 folders below the root.
      if (climbs + 1 > checked.parts.size()) {
        checked.refusal = "a link leaving the tree";
      } else if (target.empty()) {
        // Reached for a target such as ".", whose parts are all dropped; a truly empty target was
        // refused by checkText.
        checked.refusal = "a link to nothing";
      }
      break;
    }
    case EntryKind::other: checked.refusal = "a device, FIFO, socket or other special file"; break;
  }
  return checked;
}

}  // namespace update_archive
