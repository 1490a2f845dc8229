#include "transferlib/engine/transfer_variable_table.h"

#include <cctype>
#include <sstream>

namespace Brevanto::Dvt {
namespace {

const char kModeProperty[] = PROP_ENGINE_PREFIX "mode";
const char kFilesProperty[] = PROP_ENGINE_PREFIX "files";
const char kServersProperty[] = PROP_ENGINE_PREFIX "servers";
const char kFileSeparator[] = "\\\\n";
const size_t kFileSeparatorLength = sizeof kFileSeparator - 1;

void appendEscaped(std::ostringstream& out, const std::string& path) {
  for (char c : path) {
    switch (c) {
      case '\\': out << "\\x5c"; break;
      case '\r': out << "\\x0d"; break;
      case '\n': out << "\\x0a"; break;
      default: out << c;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A backslash not starting a valid escape stays as it is: lists written by
// hand or by older clients keep their plain backslashes.
std::string unescape(const std::string& entry) {
  std::string path;
  path.reserve(entry.size());
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '\\' && i + 3 < entry.size() && entry[i + 1] == 'x') {
      int high = hexValue(entry[i + 2]);
      int low = hexValue(entry[i + 3]);
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    path.push_back(entry[i]);
  }
  return path;
}

}  // namespace

TransferVariableTable::~TransferVariableTable() = default;

void TransferVariableTable::setMode(bool download) {
  set(kModeProperty, download ? "RECEIVE" : "SEND");
}

void TransferVariableTable::setFiles(const std::vector<std::string>& files) {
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
    appendEscaped(out, files[i]);
  }
  return out.str();
}

std::vector<std::string> TransferVariableTable::splitFiles(const std::string& joined) {
  std::vector<std::string> files;
  if (joined.empty()) return files;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find(kFileSeparator, start);
    if (end == std::string::npos) {
      files.push_back(unescape(joined.substr(start)));
      return files;
    }
    files.push_back(unescape(joined.substr(start, end - start)));
    start = end + kFileSeparatorLength;
  }
}

}  // namespace Brevanto::Dvt
