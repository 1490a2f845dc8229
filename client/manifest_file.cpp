#include "client/manifest_file.h"

#include "foundation/file_writer.h"
#include "framework/app_environment.h"

namespace {
bool allowedInName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
}  // namespace

fileops::FilePath ManifestFile::folder() {
  fileops::FilePath temp = AppEnvironment::create()->getManifestFolder();
  temp.append("temp");
  return temp;
}

std::string ManifestFile::fileName(const std::string& transferId) {
  std::string name = transferId;
  for (char& c : name) {
    if (!allowedInName(c)) c = '_';
  }
  // The suffix keeps "." and ".." from naming a folder.
  return name + ".json";
}

std::string ManifestFile::write(const fileops::FilePath& folder, const std::string& transferId,
                                const std::string& text) {
  FileWriter writer(text, folder);
  writer.setTarget(fileName(transferId), "");
  writer.write(true);
  fileops::FilePath target = folder;
  target.append(fileName(transferId));
  return target.toString();
}
