/*
 * Puts the transfer id in front of each line, so lines of transfers running at the same time can
 * be told apart in the shared log.
 */
#include "client/transfer_log_delegate.h"

TransferLogDelegate::TransferLogDelegate() : logger_(logger::getLogger("Transfer")) {}

void TransferLogDelegate::onGeneralLog(const std::string& transferId, const std::string& line) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("TransferId: ", transferId, ", ", line);
}

void TransferLogDelegate::onChannelLog(const std::string& transferId, const std::string& line) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("TransferId: ", transferId, ", ", line);
}
