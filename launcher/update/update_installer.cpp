/*
 * Replaces the install folder as a whole by renaming folders that lie side by side. stage() fills
 * the .staging folder from a verified archive, swapIn() gives that tree the install name and
 * leaves the former one as .old, and then either finish() deletes .old or rollBack() brings it
 * back; discard() drops a tree that was staged but not swapped in. Progress is held in these
 * folder names and not in members, which is how the static repair() can settle an interrupted run
 * later. Where a step returns text, empty means success.
 */
#include "launcher/update/update_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "foundation/module/process_names.h"
#include "framework/process_control/update_signature.h"
#include "launcher/update/owned_fd.h"

namespace {

namespace fs = std::filesystem;
using update_archive::OwnedFd;

constexpr char kStagingSuffix[] = ".staging";
constexpr char kOldSuffix[] = ".old";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Appends to the last name without adding a path part: /opt/x becomes /opt/x.staging, a neighbour
// in the same parent, as rename() cannot cross file systems. The folder must come without a
// trailing slash, or the suffix would name something inside it.
fs::path withSuffix(const fs::path& folder, const char* suffix) {
  fs::path named = folder;
  named += suffix;
  return named;
}

bool isFolder(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Counts anything bearing the name, even a link that leads nowhere, while isFolder accepts only a
// real folder.
bool present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

UpdateInstaller::UpdateInstaller(fs::path installFolder, Options options)
    : install_(std::move(installFolder)),
      options_(std::move(options)),
      logger_(logger::getLogger("UpdateInstaller")) {
  if (options_.publicKeyPem.empty()) options_.publicKeyPem = update_signature::builtInPublicKey();
}

fs::path UpdateInstaller::stagingFolder() const { return withSuffix(install_, kStagingSuffix); }
fs::path UpdateInstaller::oldFolder() const { return withSuffix(install_, kOldSuffix); }

const std::vector<std::string>& UpdateInstaller::requiredPrograms() {
  static const std::vector<std::string> programs = {process_names::kLauncherProgram,
                                                    process_names::kClient, process_names::kUser,
                                                    process_names::kWatchdog};
  return programs;
}

// Allows only what the product puts there, since callers go on to move or delete the whole folder.
// `why` is set only on refusal.
bool UpdateInstaller::isProductTree(const fs::path& folder, std::string& why) {
  struct stat status {};
  const fs::path launcher = folder / "bin" / process_names::kLauncherProgram;
  if (::lstat(launcher.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "it holds no " + launcher.string();
    return false;
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != "bin" && name != "share") {
      why = "it holds " + name + " beside bin and share";
      return false;
    }
  }
  for (const auto& entry : fs::directory_iterator(folder / "share", error)) {
    if (entry.path().filename() != "brevanto") {
      why = "its share folder holds " + entry.path().filename().string() + " beside brevanto";
      return false;
    }
  }
  return true;
}

// A missing folder is no error, and other errors are dropped. If a staging folder could not be
// cleared, the mkdir in verifyAndUnpack reports it.
void UpdateInstaller::removeTree(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
}

void UpdateInstaller::repair(const fs::path& installFolder) {
  auto log = logger::getLogger("UpdateInstaller");
  const fs::path staging = withSuffix(installFolder, kStagingSuffix);
  const fs::path old = withSuffix(installFolder, kOldSuffix);
  // Only folders beside a product tree are touched: never the neighbours of
  // a shared prefix, whatever their names.
  std::string why;
  // The state between the two renames of swapIn's fallback: no folder has the install name and the
  // tree that ran is in .old.
  if (!present(installFolder) && isFolder(old) && isProductTree(old, why)) {
    if (::rename(old.c_str(), installFolder.c_str()) == 0) {
      log->warn("An update was interrupted with the install folder aside; moved it back: ",
                installFolder.string());
    } else {
      log->error(errnoText("An update was interrupted; cannot move " + old.string() + " back"));
      return;
    }
  }
  if (!isFolder(installFolder) || !isProductTree(installFolder, why)) return;
  // The tree that now bears the install name is the one kept. If the process ended right after the
  // exchange, .staging holds the previous tree, which goes here while the new version stays.
  for (const fs::path& leftover : {staging, old}) {
    if (!present(leftover)) continue;
    log->warn("An update was interrupted; removing ", leftover.string());
    removeTree(leftover);
  }
}

std::string UpdateInstaller::stage(const fs::path& archive, const std::string& digestHex) {
  const fs::path staging = stagingFolder();
  // Both names must be free: mkdir fails on an existing staging folder, and rename() cannot
  // replace a folder that has content.
  removeTree(staging);
  removeTree(oldFolder());
  std::string error = verifyAndUnpack(archive, digestHex);
  if (error.empty()) {
    for (const std::string& program : requiredPrograms()) {
      struct stat status {};
      const fs::path path = staging / "bin" / program;
      // Unpacking gives 0755 to files with any execute bit and 0644 to the rest, so a program
      // archived without one is caught here.
      if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
          (status.st_mode & S_IXUSR) == 0) {
        error = "the update holds no program bin/" + program;
        break;
      }
    }
  }
  // So the next update may replace this tree in turn.
  std::string why;
  if (error.empty() && !isProductTree(staging, why))
    error = "the update is no product tree: " + why;
  // On refusal nothing staged is left behind, so the caller has no cleanup to do.
  if (!error.empty()) {
    removeTree(staging);
    return error;
  }
  step("staged");
  return "";
}

// The order matters: the digest and the signature are both checked before the first byte is
// unpacked. The update and its signature are looked up through one open folder, so they come from
// the same place even if the path changes meanwhile.
std::string UpdateInstaller::verifyAndUnpack(const fs::path& archive,
                                             const std::string& digestHex) {
  const std::string name = archive.filename().string();
  update_signature::Sha256 expected{};
  if (!update_signature::parseDigest(digestHex, expected))
    return "the published digest is not 64 hexadecimal characters";
  OwnedFd folder(
      ::open(archive.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errnoText("cannot open the updates folder");
  // Opened once: what is verified is what is unpacked.
  OwnedFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0) return errnoText("cannot open the update " + name);
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return "the update " + name + " is not a regular file";
  std::string signature;
  const std::string signatureName = name + update_signature::kSignatureSuffix;
  if (!update_signature::readSmallFile(folder.get(), signatureName,
                                       update_signature::kSignatureSize, signature) ||
      signature.size() != update_signature::kSignatureSize) {
    return "the update's signature " + signatureName + " is missing or not 64 bytes";
  }
  update_signature::Sha256 actual{};
  if (!update_signature::digestOfFile(file.get(), actual))
    return errnoText("cannot read the update " + name);
  if (actual != expected) return "the update " + name + " does not have the published digest";
  if (!update_signature::verify(options_.publicKeyPem, name, actual, signature))
    return "the update " + name + " does not carry a valid signature";
  // unpack() reads from the current offset, and the hashing has used the same descriptor.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return errnoText("cannot read the update " + name);

  const fs::path staging = stagingFolder();
  // Closed to other users until swapIn() sets the final permissions. mkdir also fails on an
  // existing name, so an update is not unpacked over an older tree.
  if (::mkdir(staging.c_str(), 0700) != 0) return errnoText("cannot make " + staging.string());
  OwnedFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return errnoText("cannot open " + staging.string());
  const std::string error = update_archive::unpack(file.get(), root.get(), options_.limits);
  if (!error.empty()) return "the update " + name + " is refused: " + error;
  return "";
}

void UpdateInstaller::step(const char* name) const {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("update step: ", name);
  if (options_.afterStep) options_.afterStep(name);
}

std::string UpdateInstaller::swapIn() {
  const fs::path staging = stagingFolder();
  const fs::path old = oldFolder();
  // The new tree takes the running one's permissions, no longer private.
  struct stat status {};
  if (::stat(install_.c_str(), &status) != 0) return errnoText("cannot read " + install_.string());
  // Keeps the permission bits and takes away writing by others: 0777 becomes 0775, 0755 stays.
  if (::chmod(staging.c_str(), status.st_mode & 07777 & ~S_IWOTH) != 0)
    return errnoText("cannot open up " + staging.string());
  // The exchange is a single step, so the install name refers to a whole tree at each moment.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_.c_str(), RENAME_EXCHANGE) == 0) {
    step("swapped");
    // The staging name now holds the tree that ran.
    if (::rename(staging.c_str(), old.c_str()) != 0) {
      // The text is built before the next call, which may overwrite errno.
      const std::string error = errnoText("cannot rename the previous tree");
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_.c_str(), RENAME_EXCHANGE);
      removeTree(staging);
      return error;
    }
    step("renamed");
    return "";
  }
  // These three mean that the kernel or the file system lacks the exchange and lead on to the two
  // renames. Any other error, such as EACCES, is a real failure with both folders still under
  // their own names.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    const std::string error = errnoText("cannot swap in the update");
    removeTree(staging);
    return error;
  }
  // A file system without the exchange: two renames, which repair() puts
  // right when the process ends between them.
  if (::rename(install_.c_str(), old.c_str()) != 0) {
    const std::string error = errnoText("cannot move the install folder aside");
    removeTree(staging);
    return error;
  }
  // At this step no folder bears the install name, whereas in the exchange above the new tree is
  // already there when the same step is announced.
  step("swapped");
  if (::rename(staging.c_str(), install_.c_str()) != 0) {
    const std::string error = errnoText("cannot move the update into place");
    ::rename(old.c_str(), install_.c_str());
    removeTree(staging);
    return error;
  }
  step("renamed");
  return "";
}

// Works only between swapIn() and finish(), while .old still holds the previous tree.
std::string UpdateInstaller::rollBack() {
  const fs::path old = oldFolder();
  if (!isFolder(old)) return "no previous tree to go back to";
  if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, install_.c_str(), RENAME_EXCHANGE) != 0) {
    // Without the exchange: the new tree aside first, then the old back.
    const fs::path failed = stagingFolder();
    // The name must be free for the rename below. That rename comes first because the old tree
    // cannot take the install name while the new one has it; if only the second rename fails, .old
    // is intact and repair() can move it back.
    removeTree(failed);
    if (::rename(install_.c_str(), failed.c_str()) != 0 ||
        ::rename(old.c_str(), install_.c_str()) != 0) {
      return errnoText("cannot put the previous tree back");
    }
    step("rolled back");
    removeTree(failed);
    return "";
  }
  step("rolled back");
  // After the exchange this name holds the new version that failed.
  removeTree(old);
  return "";
}

void UpdateInstaller::finish() { removeTree(oldFolder()); }

void UpdateInstaller::discard() { removeTree(stagingFolder()); }
