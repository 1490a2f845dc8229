#pragma once
// The manifest of a finished transfer as BrevantoClient leaves it for
// BrevantoUser: one file per transfer in the manifest folder's "temp"
// subfolder, named after the transfer id. The id comes from outside the
// client, so only [A-Za-z0-9._-] of it reaches the file name; every other
// byte becomes "_". The file is replaced atomically and created private
// (mode 0600), and a link at its name is replaced, never written through.

#include <string>

#include "foundation/fileops/file_path.h"

class ManifestFile {
 public:
  ManifestFile() = delete;

  // The manifest folder's "temp" subfolder of this user's data folder.
  static fileops::FilePath folder();

  // The file name of the transfer's manifest: the reduced id + ".json".
  static std::string fileName(const std::string& transferId);

  // Writes `text` as the transfer's manifest in `folder` (created with its
  // parents when missing) and returns the file's full path, also when
  // writing failed (logged at ERROR "Cannot write to file: " + path).
  static std::string write(const fileops::FilePath& folder, const std::string& transferId,
                           const std::string& text);
};
