#include "user/autodelivery/subscription/auto_delivery_exclusion_file_writer.h"

#include <string>

AutoDeliveryExclusionFileWriter::AutoDeliveryExclusionFileWriter(
    std::shared_ptr<AppEnvironment> environment)
    : environment_(std::move(environment)),
      logger_(logger::getLogger("AutoDeliveryExclusionFileWriter")) {}

fileops::FilePath AutoDeliveryExclusionFileWriter::getExclusionListPath(
    const std::shared_ptr<DVUserSubscription>& subscription) const {
  if (!subscription || !subscription->isValid()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "cannot get exclusion list path because Auto Delivery subscription is invalid");
    }
    return {};
  }
  const std::string name = subscription->getAutoDeliveryId() + ".json";
  if (!fileops::FilePath(subscription->getAutoDeliveryId()).isPlainFileName()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("cannot get exclusion list path because the Auto Delivery id is no file name");
    }
    return {};
  }
  fileops::FilePath path = environment_->getExclusionFolder();
  path.append(fileops::FilePath(name));
  return path;
}
