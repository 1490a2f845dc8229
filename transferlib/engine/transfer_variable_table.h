#pragma once

#include <map>
#include <string>
#include <vector>

#include "transferlib/engine/variable_table.h"

namespace Brevanto::Dvt {

// The variable table of one transfer: adds the properties the library
// assembles itself (direction, file list, servers) and hands the engine its
// table or a session copy of it.
class TransferVariableTable : public VariableTable {
 public:
  ~TransferVariableTable() override;

  // "RECEIVE" for a download, "SEND" for an upload.
  void setMode(bool download);
  // Writes nothing when files were already set through the generic interface.
  void setFiles(const std::vector<std::string>& files);
  // The file list as setFiles wrote it; paths with a backslash or a line
  // break come back whole.
  std::vector<std::string> getFiles() const;
  void setServers(const std::string& serversJson);
  // Entries with an empty name or value are skipped.
  void setAll(const std::map<std::string, std::string>& properties);

  // The table itself, still owned here.
  prop_table* getPropertyTable() const { return table(); }
  // A new session table the caller owns (and hands to the engine).
  prop_table* copyEngineProperties() const;

  // The joined form of a file list and its inverse. Entries are separated by
  // backslash, backslash, "n"; inside an entry a backslash, CR or LF is
  // written as "\x" and two hex digits, so no entry can contain a separator.
  static std::string joinFiles(const std::vector<std::string>& files);
  static std::vector<std::string> splitFiles(const std::string& joined);
};

}  // namespace Brevanto::Dvt
