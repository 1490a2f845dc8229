#pragma once

#include <cstdint>
#include <string>

#include "transferlib/transfer_notification.h"

namespace Brevanto::Dvt {

enum TransferErrorType : int32_t {
  INCOMPLETE_USER_CREDENTIALS = 1,
  INVALID_CREDENTIALS = 2,
  SPECIFIED_FILE_DOES_NOT_EXIST = 3,
  DOWNLOAD_FILES_DO_NOT_EXIST = 4,
  NO_FOLDER_CHOSEN_FOR_DOWNLOAD = 5,
  CONNECTION_FAILURE = 7,
  HOST_NOT_FOUND_ERROR = 8,
  INSUFFICIENT_MEMORY = 9,
  READ_CHANNEL_ERROR = 10,
  WRITE_CHANNEL_ERROR = 11,
  DATA_CHANNEL_TO_SERVER_FAILURE = 12,
  LOST_HEART_BEAT = 13,
  CERTIFICATE_REJECTED = 14,
  FILESEQ_NOT_FOUND = 15,
  SERVER_MALFORMED_DATA = 16,
  UNEXPECTED_DATA = 17,
  UNSUPPORTED_TRANSPORT = 18,
  AGENT_NAME_TOO_LONG = 19,
  INVALID_URL_IN_LIST = 20,
  INVALID_DESTINATION_DIR = 21,
  UNSUPPORTED_ENCRYPTION_TYPE = 22,
  INVALID_FILE_RETRY_COUNT = 23,
  INVALID_BANDWIDTH_THROTTLE = 24,
  NO_DESTINATION_DIR_DEFINED = 25,
  NO_SANDBOX_DEFINED = 26,
  EXCEPTION_FILES_PROPERTY_NOTFOUND = 27,
  NO_FILES_TO_DOWNLOAD = 28,
  FILE_ENTRY_NOT_REG_FILE_OR_DIR = 29,
  FILE_ENTRY_CANNOT_BE_OPENED = 30,
  UNSUPPORTED_FILE_TYPE = 31,
  UNSUPPORTED_FILE_DISPOSITION_REQUEST = 32,
  NO_TRUSTED_CA_CERT_CONFIGURED = 33,
  INCOMPLETE_AGENT_OR_PROTOCOL_INFO = 34,
  ERROR_LOADING_CONFIGURED_CA_CERT = 35,
  INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT = 36,
  ERROR_CREATING_SSL_CONTEXT = 37,
  ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT = 38,
  INVALID_TRANSFERCONFIG_PROPERTY = 42,
  UNEXPECTED_ERROR = 43,
  UNKNOWN_ERROR = 44,
  SERVER_REFUSED = 45,       // the server's own reason, as it gave it
  SOURCE_FILE_CHANGED = 46,  // a file changed while it was sent
  LOCAL_FILE_ERROR = 47,     // a received file could not be written here (full disk, ...)
  NAME_REFUSED = 48,         // a received name this download may not write (hidden, through a link)
};

// Why a transfer failed, with a message for the user and, for a
// configuration error, the property concerned.
class TransferError : public TransferNotification {
 public:
  TransferError(TransferErrorType type, const std::string& transferId, const std::string& message);
  TransferError(TransferErrorType type, const std::string& transferId, const std::string& property,
                const std::string& message);

  TransferErrorType getErrorType() const {
    return static_cast<TransferErrorType>(getIntValue("error_type"));
  }
  std::string getErrorMessage() const { return getStringValue("error_message"); }
  std::string getErrorProperty() const { return getStringValue("error_property"); }
  void setErrorProperty(const std::string& property) { setStringValue("error_property", property); }

  // Empty for a type without a name.
  static std::string errorName(TransferErrorType type);

  // The name of a transfer's exit code (TransferStats::lastExitCode) as the
  // engine gives it; "Unknown exit code" outside its table.
  static std::string exitCodeName(int exitCode);
  // Whether the exit code says the transfer ended with files missing.
  static bool isMissingFilesExit(int exitCode);
};

}  // namespace Brevanto::Dvt
