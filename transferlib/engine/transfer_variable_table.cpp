/*
 * Keeps a transfer's direction, file list and server list as named engine properties and turns the
 * stored file list back into paths. Values pass through the inherited set and get, so this class
 * holds no state of its own. Joining escapes each path before placing separators, and splitting
 * cuts at the separators before decoding; in the opposite order, characters inside a path could
 * pass for a separator.
 */
#include "transferlib/engine/transfer_variable_table.h"

#include <sstream>

#include "engine/wire/list_entry.h"

namespace Brevanto::Dvt {
namespace {

const char kModeProperty[] = PROP_ENGINE_PREFIX "mode";
const char kFilesProperty[] = PROP_ENGINE_PREFIX "files";
const char kServersProperty[] = PROP_ENGINE_PREFIX "servers";
const char kFileSeparator[] = LIST_ENTRY_SEPARATOR;
// sizeof also counts the terminating null, which is not part of the separator text.
const size_t kFileSeparatorLength = sizeof kFileSeparator - 1;

// Entries are escaped and decoded as the engine reads its lists.
std::string escaped(const std::string& path) {
  // The call without a buffer only measures. The second call writes the text and its terminator,
  // which lands on the null that std::string keeps after its last character.
  std::string out(list_escape_entry(path.c_str(), nullptr, 0), '\0');
  list_escape_entry(path.c_str(), out.data(), out.size() + 1);
  return out;
}

std::string unescaped(const std::string& entry) {
  std::string path(entry.size(), '\0');
  // An escape shrinks when decoded (four characters become one byte), so a buffer of the entry's
  // size is enough; the resize then drops the unused tail.
  path.resize(list_decode_entry(entry.data(), entry.size(), path.data(), path.size() + 1));
  return path;
}

}  // namespace

TransferVariableTable::~TransferVariableTable() = default;

void TransferVariableTable::setMode(bool download) {
  set(kModeProperty, download ? "RECEIVE" : "SEND");
}

void TransferVariableTable::setFiles(const std::vector<std::string>& files) {
  // The first stored list wins, so a later call to this method does not replace it either.
  if (has(kFilesProperty)) return;
  set(kFilesProperty, joinFiles(files));
}

std::vector<std::string> TransferVariableTable::getFiles() const {
  return splitFiles(get(kFilesProperty));
}

void TransferVariableTable::setServers(const std::string& serversJson) {
  set(kServersProperty, serversJson);
}

void TransferVariableTable::setAll(const std::map<std::string, std::string>& properties) {
  for (const auto& [name, value] : properties) set(name, value);
}

prop_table* TransferVariableTable::copyEngineProperties() const {
  return prop_table_copy_engine(table());
}

std::string TransferVariableTable::joinFiles(const std::vector<std::string>& files) {
  std::ostringstream out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out << kFileSeparator;
    out << escaped(files[i]);
  }
  return out.str();
}

std::vector<std::string> TransferVariableTable::splitFiles(const std::string& joined) {
  std::vector<std::string> files;
  // Without this check the loop would return one empty path for an empty list.
  if (joined.empty()) return files;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find(kFileSeparator, start);
    if (end == std::string::npos) {
      files.push_back(unescaped(joined.substr(start)));
      return files;
    }
    files.push_back(unescaped(joined.substr(start, end - start)));
    // For "a", separator, "b" the separator is found at 1, the next search starts at 4, and the
    // rest, "b", is taken by the branch above.
    start = end + kFileSeparatorLength;
  }
}

}  // namespace Brevanto::Dvt
