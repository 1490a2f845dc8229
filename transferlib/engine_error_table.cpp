#include "transferlib/engine_error_table.h"

#include <openssl/x509_vfy.h>

#include <cctype>

namespace Brevanto::Dvt {
namespace {

constexpr char kCannotConnect[] = "Unable to establish a connection to the Brevanto Server.";
constexpr char kConnectionLost[] = "The connection to the Brevanto Server was lost.";
constexpr char kUnexpectedResponse[] =
    "The Brevanto Server returned an unexpected response during file transfer. Your transfer has "
    "been canceled.";
constexpr char kInvalidDestination[] = "The destination dir property setting is invalid.";
constexpr char kSslCommunication[] =
    "Transfer authentication error due to an SSL communication error with the Brevanto Server.";
constexpr char kSslConfiguration[] =
    "Transfer authentication error due to an SSL configuration error.";
constexpr char kInvalidCredentials[] = "Transfer authentication error due to invalid credentials.";

constexpr int32_t kCertificateRejectedNumber = 41015;
constexpr char kCertificateRejected[] = "Brevanto Server's SSL certificate was rejected.";

// The engine's text: "The server '<name>' certificate presented during the
// SSL handshake has been rejected: <X509 verify error>". What the user can
// mend differs: a certificate for another name wants the name the server
// is known by, one nobody vouches for wants a trusted authority.
std::string rejectionCause(const std::string& engineText) {
  const std::string nameStart = "The server '";
  const std::string errorStart = "has been rejected: ";
  const std::size_t name = engineText.find(nameStart);
  const std::size_t nameEnd =
      name == std::string::npos ? name : engineText.find('\'', name + nameStart.size());
  const std::size_t error = engineText.rfind(errorStart);
  if (error == std::string::npos) return "";
  std::string why = engineText.substr(error + errorStart.size());
  while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
  if (why.empty()) return "";
  const std::string server =
      nameEnd == std::string::npos
          ? std::string()
          : engineText.substr(name + nameStart.size(), nameEnd - name - nameStart.size());
  if (why == X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH)) {
    return " It does not name the server '" + server +
           "' that was connected to: the server must be reached by a name its certificate "
           "holds.";
  }
  for (const int untrusted :
       {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
        X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
        X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_UNTRUSTED,
        X509_V_ERR_APPLICATION_VERIFICATION}) {
    if (why == X509_verify_cert_error_string(untrusted)) {
      return " It is not signed by an authority this machine trusts (" + why +
             "): the server's certificate, or its authority's, must be trusted here.";
    }
  }
  return " " + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])))) +
         why.substr(1) + ".";
}

bool onlyWhileConnected(int32_t number) {
  return number == 41001 || number == 41111 || number == 60065;
}

bool onlyUntilConnected(int32_t number) {
  return number == 41300 || number == 41301 || number == 41400 || number == 41401 ||
         number == 41406 || number == 41502;
}

}  // namespace

// clang-format off
const EngineErrorEntry kEngineErrorTable[] = {
    // The engine's own text names the address and the reason (a host not
    // found, a port where nothing listens).
    {41502, HOST_NOT_FOUND_ERROR, ""},
    {41300, HOST_NOT_FOUND_ERROR, ""},
    {41301, CONNECTION_FAILURE, ""},
    {41401, CONNECTION_FAILURE, ""},
    // An HTTP proxy that cannot be reached, named as such.
    {41406, CONNECTION_FAILURE, ""},
    {60016, SERVER_REFUSED, ""},
    {30062, SERVER_REFUSED, ""},
    {30061, SOURCE_FILE_CHANGED, ""},
    // A work file that cannot be opened or written: the engine's text names
    // the file and why (a full disk, a quota, a denied folder).
    {30113, LOCAL_FILE_ERROR, ""},
    {30202, LOCAL_FILE_ERROR, ""},
    // A received name refused: the engine's text names it and why (a hidden
    // part below the destination, a symbolic link on its way, a way out).
    {41148, NAME_REFUSED, ""},
    {41152, NAME_REFUSED, ""},
    {41153, NAME_REFUSED, ""},
    {41400, HOST_NOT_FOUND_ERROR, ""},
    {6163,  INSUFFICIENT_MEMORY, kConnectionLost},
    {41001, READ_CHANNEL_ERROR, "Unable to read any data from the Brevanto Server."},
    {41003, WRITE_CHANNEL_ERROR, "Unable to write any data to the Brevanto Server."},
    {41111, DATA_CHANNEL_TO_SERVER_FAILURE, kCannotConnect},
    {60065, LOST_HEART_BEAT, "The connection to the Brevanto Server was lost.'"},
    // Followed by why (rejectionCause): the name, or the trust.
    {41015, CERTIFICATE_REJECTED, kCertificateRejected},
    {30117, FILESEQ_NOT_FOUND, kUnexpectedResponse},
    {41115, SERVER_MALFORMED_DATA, kUnexpectedResponse},
    // A manifest whose sizes or offsets no file can have: the engine's text
    // names the file or sequence and the number.
    {41150, SERVER_MALFORMED_DATA, ""},
    {41208, SERVER_MALFORMED_DATA, ""},
    {41209, SERVER_MALFORMED_DATA, ""},
    {41128, UNEXPECTED_DATA, kUnexpectedResponse},
    {9021,  UNSUPPORTED_TRANSPORT, "The transport property setting specifies an unsupported transport type."},
    {9022,  AGENT_NAME_TOO_LONG, "The agent name property is too long."},
    {9023,  INVALID_URL_IN_LIST, "Encountered a URL with an invalid format."},
    {30011, INVALID_DESTINATION_DIR, kInvalidDestination},
    {30199, INVALID_DESTINATION_DIR, kInvalidDestination},
    {41106, UNSUPPORTED_ENCRYPTION_TYPE, "The encryption property setting specifies an unsupported encryption type."},
    {41125, INVALID_FILE_RETRY_COUNT, "Invalid file retry property value."},
    {60102, INVALID_BANDWIDTH_THROTTLE, "The bandwidth throttle property setting is invalid."},
    {41132, NO_DESTINATION_DIR_DEFINED, "The destination dir property setting is missing."},
    {41146, NO_SANDBOX_DEFINED, "The sandbox directory property setting is invalid."},
    {41028, NO_FILES_TO_DOWNLOAD, ""},
    {41029, EXCEPTION_FILES_PROPERTY_NOTFOUND, "No files property specified."},
    {41147, FILE_ENTRY_NOT_REG_FILE_OR_DIR, ""},
    {30151, FILE_ENTRY_CANNOT_BE_OPENED, ""},
    // A source opened and being sent that can no longer be read: the same
    // kind of failure, named by what happened.
    {41151, FILE_ENTRY_CANNOT_BE_OPENED, ""},
    {30193, UNSUPPORTED_FILE_TYPE, "Encountered an unsupported file type."},
    {41131, UNSUPPORTED_FILE_DISPOSITION_REQUEST, "Encountered an unsupported file disposition request."},
    {41100, NO_TRUSTED_CA_CERT_CONFIGURED, kSslConfiguration},
    {41101, INCOMPLETE_AGENT_OR_PROTOCOL_INFO, "Transfer authentication error due to an incomplete configuration."},
    {41102, ERROR_LOADING_CONFIGURED_CA_CERT, kSslConfiguration},
    {41103, INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT, kSslCommunication},
    {41107, ERROR_CREATING_SSL_CONTEXT, kSslCommunication},
    {41108, ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT, kSslCommunication},
    {41109, INCOMPLETE_USER_CREDENTIALS, "Transfer authentication error due to missing credentials."},
    {41027, INVALID_CREDENTIALS, kInvalidCredentials},
    {9165,  INVALID_CREDENTIALS, kInvalidCredentials},
    {9166,  INVALID_CREDENTIALS, kInvalidCredentials},
    {-1, static_cast<TransferErrorType>(0), ""},
};
// clang-format on

EngineErrorMap buildEngineErrorMap() {
  EngineErrorMap map;
  for (const EngineErrorEntry* row = kEngineErrorTable; row->number != -1; ++row) {
    map.emplace(row->number, *row);
  }
  return map;
}

std::optional<EngineErrorEntry> findEngineError(const EngineErrorMap& map, int32_t number) {
  auto it = map.find(number);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<TransferError> errorForEngineMessage(const EngineErrorMap& map, int32_t number,
                                                     const std::string& engineText,
                                                     TransferState state,
                                                     const std::string& transferId) {
  const std::optional<EngineErrorEntry> entry = findEngineError(map, number);
  if (!entry) return nullptr;
  if (onlyWhileConnected(number) && state != CONNECTED) return nullptr;
  if (onlyUntilConnected(number) && state > CONNECTING) return nullptr;
  std::string message = entry->message[0] != '\0' ? entry->message : engineText;
  if (number == kCertificateRejectedNumber) message += rejectionCause(engineText);
  return std::make_shared<TransferError>(entry->type, transferId, message);
}

std::shared_ptr<TransferError> lostConnectionError(int32_t number, const std::string& engineText,
                                                   const std::string& transferId) {
  TransferErrorType type;
  switch (number) {
    case 41001: type = READ_CHANNEL_ERROR; break;
    case 41003: type = WRITE_CHANNEL_ERROR; break;
    case 41112: type = READ_CHANNEL_ERROR; break;  // the data channel's
    case 41149: type = READ_CHANNEL_ERROR; break;  // closed by the server
    case 60065: type = LOST_HEART_BEAT; break;
    default: return nullptr;
  }
  return std::make_shared<TransferError>(type, transferId, engineText);
}

}  // namespace Brevanto::Dvt
