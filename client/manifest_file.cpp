/*
 * Names and writes a transfer's manifest; write calls fileName both for the target and for the
 * returned path, so the two agree.
 */
#include "client/manifest_file.h"

#include "client/outside_file_name.h"
#include "foundation/fileops/file_writer.h"
#include "framework/process/app_environment.h"

fileops::FilePath ManifestFile::folder() {
  fileops::FilePath temp = AppEnvironment::create()->getManifestFolder();
  temp.append("temp");
  return temp;
}

// By the reduction to permitted bytes, an id of "a/b" gives "a_b.json", and ".." gives "...json",
// an ordinary file name.
std::string ManifestFile::fileName(const std::string& transferId) {
  // The suffix keeps "." and ".." from naming a folder.
  return outsideIdFileName(transferId) + ".json";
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
