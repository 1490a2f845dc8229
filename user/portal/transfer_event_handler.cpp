/*
 * Sends status and "event" events on to their code tables and does the file work on a transfer's
 * manifest. processManifest checks the path, lets loadManifest complete the file in place and
 * then, if configured, has saveManifestCopy copy it. File errors here are logged or show in the
 * returned object, so a handler can carry on after them. The path check must come before any other
 * use of a path taken from an event.
 */
#include "user/portal/transfer_event_handler.h"

#include "foundation/format/date_time.h"
#include "foundation/fileops/file_reader.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "foundation/fileops/outside_file_name.h"
#include "framework/process/app_environment.h"
#include "user/portal/manifest_files.h"

TransferEventHandler::TransferEventHandler()
    : handlerLogger_(logger::getLogger("TransferEventHandler")) {}

void TransferEventHandler::handleStatusEvent(std::shared_ptr<AppTransferEventIdentifier> event) {
  dispatchByCode(event, statusCodeTable());
}

void TransferEventHandler::handleEventEvent(std::shared_ptr<AppTransferEventIdentifier> event) {
  dispatchByCode(event, eventCodeTable());
}

bool TransferEventHandler::isOwnManifestFile(const std::string& path) const {
  const auto environment = AppEnvironment::create();
  // One matching folder is enough; a path that matches none of the three is refused.
  for (const fileops::FilePath& folder :
       {environment->getTempManifestFolder(), environment->getInteractiveManifestFolder(),
        environment->getManifestFolder()}) {
    if (manifest_files::isFileDirectlyIn(folder, path)) return true;
  }
  return false;
}

std::shared_ptr<ManifestObject> TransferEventHandler::processManifest(
    const std::string& manifestPath) {
  const fileops::FilePath path(manifestPath);
  // The path comes over the link: only a file of our own folder is touched.
  if (!isOwnManifestFile(manifestPath)) {
    if (handlerLogger_->isEnabled(logger::ERROR)) {
      handlerLogger_->error("Manifest refused, not a file of the manifest folder: ", manifestPath);
    }
    // The object is returned without load having been called, so callers get a non-null pointer
    // here too.
    return std::make_shared<ManifestObject>(path);
  }
  auto manifest = loadManifest(path);
  const std::string name = makeManifestFileName();
  // The copy is read back from disk, so it must come after loadManifest for the completed fields
  // to be in it. A file that did not load is still handed over for copying.
  if (ioc::Container::get<IJsonConfig>()->getSaveManifest()) saveManifestCopy(path, name);
  return manifest;
}

std::shared_ptr<ManifestObject> TransferEventHandler::loadManifest(const fileops::FilePath& path) {
  auto manifest = std::make_shared<ManifestObject>(path);
  // Returning here keeps a file that could not be loaded from being overwritten by the save below.
  if (!manifest->load()) return manifest;
  manifest->setTransferId(getExternalId());
  if (const auto request = getTransferRequest()) {
    const std::string destination = request->getDestinationDir();
    // An empty destination leaves the manifest's own value as it was loaded; endpoint and token
    // are set whatever they hold.
    if (!destination.empty()) manifest->setDestinationFolder(destination);
    manifest->setManifestEndpoint(request->getProcessManifestEndpoint());
    manifest->setManifestToken(request->getProcessManifestToken());
  }
  manifest->save();
  return manifest;
}

void TransferEventHandler::removeManifestFile(const std::string& manifestPath) {
  if (!isOwnManifestFile(manifestPath)) {
    if (handlerLogger_->isEnabled(logger::ERROR)) {
      handlerLogger_->error("Manifest not removed, not a file of the manifest folder: ",
                            manifestPath);
    }
    return;
  }
  std::string error;
  // The removal itself is the first operand, so it runs at any log level; the level only decides
  // whether a failure is written.
  if (!manifest_files::removeFile(manifestPath, error) &&
      handlerLogger_->isEnabled(logger::ERROR)) {
    handlerLogger_->error("Cannot remove manifest file: ", manifestPath, ", ", error);
  }
}

void TransferEventHandler::saveManifestCopy(const fileops::FilePath& path,
                                            const std::string& name) {
  const fileops::FilePath folder = AppEnvironment::create()->getSavedManifestFolder();
  std::string content;
  // The regular-file test comes first, so readAll is not tried on a folder or other special file.
  const bool read =
      manifest_files::isRegularFile(path.toString()) && FileReader(path).readAll(content, true);
  // The order matters: the folder is created only once the content is in hand and the name is
  // known to be plain. A name with a path in it could otherwise lead the append below out of the
  // folder.
  if (!read || !fileops::FilePath(name).isPlainFileName() || !folder.createPrivateFolder()) {
    if (handlerLogger_->isEnabled(logger::ERROR)) {
      handlerLogger_->error("Cannot copy file: ", path.toString(), " to ", folder.toString(), "/",
                            name);
    }
    return;
  }
  fileops::FilePath target = folder;
  target.append(name);
  FileWriter writer(content, target);
  // Must precede write, which creates the file.
  writer.setPrivate();
  if (!writer.write(false) && handlerLogger_->isEnabled(logger::ERROR)) {
    handlerLogger_->error("Cannot copy file: ", path.toString(), " to ", target.toString(), ", ",
                          writer.error());
  }
}

std::string TransferEventHandler::makeManifestFileName() const {
  // The id holds page text: only the safe bytes of it reach the name.
  const BrevantoApp::DateTime time;
  return outsideIdFileName(getId()) + "_" +
         time.currentTimeUtcWithMillis(BrevantoApp::DateTime::FILE_NAME_FORMAT) + ".json";
}
