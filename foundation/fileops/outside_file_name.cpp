/*
 * Replaces byte for byte, so different ids can share a name: "a/b" and "a:b" give "a_b".
 */
#include "foundation/fileops/outside_file_name.h"

std::string outsideIdFileName(const std::string& id) {
  std::string name = id;
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!kept) c = '_';
  }
  return name;
}
