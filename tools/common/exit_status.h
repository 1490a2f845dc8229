#pragma once
// The drive tools' exit statuses: one per class of failure, so that a script
// can tell a wrong password from a full disk without reading the text. The
// last line still names the engine's own completion code. Header only; the
// codes are the engine's completion codes (errcode.h), named here because
// the transfer library's tool does not see the engine's headers.

#include <string>

namespace brevanto::tools {

enum ExitStatus : int {
  kExitDone = 0,
  kExitOther = 1,           // none of the classes below (an internal error, a cancel)
  kExitUsage = 2,           // bad options or arguments, an unreadable CA file
  kExitAuthentication = 3,  // the logon was refused or the server's certificate not trusted
  kExitConnection = 4,      // host not found, no server reached, or the connection lost
  kExitLocalFile = 5,       // a file or folder here could not be read or written
  kExitRemoteRefusal = 6,   // the server refused: a name not there, a folder not allowed
  kExitPartial = 7,         // the transfer ran, but some files failed
};

// For the usage text of both tools.
inline constexpr char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  every file asked for was transferred or was already there\n"
    "  1  another failure (internal error, cancelled)\n"
    "  2  bad options or arguments (a CA file that cannot be read, a name with '..')\n"
    "  3  authentication: the logon was refused or the certificate not trusted\n"
    "  4  connection: host not found, no server reached, or the connection was lost\n"
    "  5  local file I/O: a file or folder here could not be read or written\n"
    "  6  remote refusal: a name not on the server, a folder not allowed\n"
    "  7  partial transfer: some files failed\n";

// The status for the engine's completion code of the last attempt. `upload`:
// the files asked for are local ones; `local_file_cause`: an error about a
// file or folder of this machine was reported; `some_arrived`: some of the
// files were transferred or were there already, so a local cause made the
// transfer partial rather than ending it.
inline int exit_status(int completion, bool upload, bool local_file_cause, bool some_arrived) {
  switch (completion) {
    case 0: return kExitDone;
    case 15: return kExitAuthentication;  // AUTHENTICATION (also a refused certificate)
    case 2:                               // connection timeout
    case 38:                              // COMMUNICATION_ERROR
    case 41:                              // CONNECTION_ERROR
    case 43:                              // HOST_UNAVAILABLE_ERROR
    case 45:                              // HEARTBEAT_ERROR
    case 55:                              // CHANNEL_TIMEOUT_CONDITION
    case 61:                              // failed to connect the control channel
    case 63:                              // load balancer probe failed
      return kExitConnection;
    case 14:  // PACKAGE_DEFINITION_ERROR
    case 33:  // AUTHORIZATION_ERROR
    case 58:  // MANIFEST_ERROR
    case 65:  // pre-transfer validation
      return kExitRemoteRefusal;
    case 17:  // a name asked for is not there: on this side for an upload
      return upload ? kExitLocalFile : kExitRemoteRefusal;
    case 60:  // INVALID_DESTINATION_DIR
    case 64:  // permission denied: where the files were written
      return upload ? kExitRemoteRefusal : kExitLocalFile;
    case 26:  // TRANSFER_ERRORS
    case 32:  // TRANSFER_ERRORS_OCCURED
      return local_file_cause && !some_arrived ? kExitLocalFile : kExitPartial;
    default: return kExitOther;
  }
}

}  // namespace brevanto::tools
