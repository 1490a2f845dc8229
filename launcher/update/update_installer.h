#pragma once
// Replaces the install folder by the tree of a signed update archive.
//
//   <install>.staging   the archive unpacked, private (0700) until swapped in
//   <install>           the running tree; swapped with the staging folder in
//                       one step where the file system can (so the install
//                       folder is never missing), else renamed aside first
//   <install>.old       the tree before, kept until the new one has started
//
// The archive is opened once; its digest (which must equal the published
// one) and its signature are taken from that open file, which is then
// unpacked. The staged tree must hold the product's programs, and nothing
// beside bin/ and share/brevanto/, like the tree it replaces. Nothing of
// the archive runs before it is swapped in, nothing is mounted and no shell
// is used.
//
// repair() puts right what an interrupted install left: a staging folder or
// an old tree beside a complete install folder is removed (the install
// folder is whole at every step), and an old tree without an install folder
// is moved back; folders beside anything but a product tree are left
// alone. Run it while holding the launcher's lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "launcher/update/update_archive.h"

class UpdateInstaller {
 public:
  struct Options {
    // Empty: the release key built in.
    std::string publicKeyPem;
    update_archive::Limits limits;
    // Called after each step with its name ("staged", "swapped", "renamed",
    // "rolled back"), so a test can end the process there.
    std::function<void(const char*)> afterStep;
  };

  UpdateInstaller(std::filesystem::path installFolder, Options options);

  std::filesystem::path stagingFolder() const;
  std::filesystem::path oldFolder() const;

  // The programs a product tree holds in bin/.
  static const std::vector<std::string>& requiredPrograms();
  // True when `folder` is a product tree this installer may replace: bin/
  // with the launcher, and nothing beside bin/ and share/brevanto/, so a
  // shared prefix such as ~/.local is never moved.
  static bool isProductTree(const std::filesystem::path& folder, std::string& why);

  static void repair(const std::filesystem::path& installFolder);

  // Verifies `archive` (in its folder, with its ".sig" beside it) against
  // the published digest and unpacks it into the staging folder. Empty on
  // success; else why, and nothing is left staged.
  std::string stage(const std::filesystem::path& archive, const std::string& digestHex);
  // Puts the staged tree in place and the running one aside. Empty on
  // success; on failure the install folder holds the tree it held before.
  std::string swapIn();
  // The tree put aside back in place; the new one removed.
  std::string rollBack();
  // The tree put aside is removed.
  void finish();
  // The staged tree is removed (an install given up before the swap).
  void discard();

 private:
  std::string verifyAndUnpack(const std::filesystem::path& archive, const std::string& digestHex);
  void step(const char* name) const;
  static void removeTree(const std::filesystem::path& folder);

  std::filesystem::path install_;
  Options options_;
  std::shared_ptr<logger::logger> logger_;
};
