#pragma once
// The unit that travels on a process's command bus: what it is about (its
// UserCommandType), text parameters under the shared keys below, a free-form
// payload and status, and a random version-4 UUID as its id. Copies keep the
// id, so an answer made from the received copy carries its request's id.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The numbers are fixed: other processes' modules and subsystems use them.
enum class UserCommandType : std::uint32_t {
  SCHEDULED_TASK_FIRED = 0,  // task scheduler's notice, with "taskID"
  APP_STATE_CHANGED = 1,
  SHOW_FILE_INJECTION_WARNING = 2,
  SHOW_FOLDER_INJECTION_WARNING = 3,
  RELATIVE_DESTINATION_WARNING = 4,  // a page transfer whose destination is not absolute
  FILE_SELECTION_RESULT = 5,
  FOLDER_SELECTION_RESULT = 6,
  SHOW_INSTALL_ALERT = 7,
  SHOW_INSTALL_PROMPT = 8,
  QUIT = 9,
  DEBUG_MODE = 10,
  CLEAR_LOGS = 11,
  SAVE_LOGS = 12,
  MAINTENANCE_SHUTDOWN = 13,
  TRANSFER_COMPLETED = 14,
  ACTIVE_TRANSFER_ADDED = 15,
  ACTIVE_TRANSFER_REMOVED = 16,
  NETWORK_IP_CHANGED = 17,
  NETWORK_CONNECTIVITY_CHANGED = 18,
  REQUEST_APP_UPGRADE = 19,
  CHECK_FOR_UPDATE_REQUEST = 20,  // from the menu bar to the update control
  CHECK_FOR_UPDATE = 21,
  GUI_SHOW_INSTALL_PROMPT = 22,
  GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE = 23,
  NEW_MANIFEST = 24,
  UPDATE_APP_ERROR = 25,
  ALL_TRANSFERS_COMPLETED = 26,
  MISSING_DESTINATION_WARNING = 27,  // a page transfer that names no destination
  SESSION_TIMEOUT = 28,
  SUBSCRIPTION_VALID = 29,
  SUBSCRIPTION_INVALID = 30,
  AUTO_DELIVERY_TRANSFER_COMPLETED = 31,
  AUTO_DELIVERY_MONITOR_DONE = 32,
  AUTO_DELIVERY_FOLDER_SELECT = 33,
  AUTO_DELIVERY_PROGRESS_EVENT = 34,
  AUTO_DELIVERY_TERMINATE = 35,
  AUTO_DELIVERY_POST_TRANSFER_EVENT = 36,
  AUTO_DELIVERY_CONFIGURED = 37,
  AUTO_DELIVERY_NOT_CONFIGURED = 38,
  GUI_UPDATE_AUTO_DELIVERY_PROGRESS = 39,
  GUI_UPDATE_AUTO_DELIVERY = 40,
  GUI_HIDE_AUTO_DELIVERY_MENU = 41,
  BROWSER_EVENT = 42,  // subscribed to by the user interface's browser-event handler
  UNDEFINED = 43,
  GUI_LEARN_MORE_CLICK_EVENT = 44,
  GUI_TRAY_CHECK_FOR_UPDATE_EVENT = 45,
  SHOW_LINK_TRANSFER_QUESTION = 46,  // a transfer a link's session asks for, put to the user
};

// Parameter keys and values shared by the modules that talk on the bus.
namespace user_command_params {
// clang-format off
inline constexpr char kOriginator[]           = "originator";
inline constexpr char kSession[]              = "session";
inline constexpr char kFileList[]             = "filelist";  // encodeStringList
inline constexpr char kTransferConfig[]       = "transferconfig";
inline constexpr char kDialogResult[]         = "dialogresult";
inline constexpr char kInstallDialogResult[]  = "installdialogresult";
inline constexpr char kOriginatorSet[]        = "originatorset";
inline constexpr char kSessionId[]            = "sessionid";
inline constexpr char kAppState[]             = "appstate";
inline constexpr char kActiveTransfers[]      = "activetransfers";
inline constexpr char kTransferId[]           = "transferid";
inline constexpr char kRequesterId[]          = "requesterid";
// "true" when the transfer's manifest says it completed.
inline constexpr char kTransferCompleted[]    = "transfercompleted";
inline constexpr char kNetworkIsConnected[]   = "networkisconnected";
inline constexpr char kManifestPathKey[]      = "manifestpathkey";
inline constexpr char kMinimumVersionReason[] = "minimum_version_reason";
inline constexpr char kDisplayWarningIcon[]   = "display_warning_icon";

inline constexpr char kYes[]    = "yes";
inline constexpr char kCancel[] = "cancel";
inline constexpr char kTrue[]   = "true";
inline constexpr char kFalse[]  = "false";
// clang-format on
}  // namespace user_command_params

class UserCommandMessage {
 public:
  // Type UNDEFINED.
  UserCommandMessage();
  explicit UserCommandMessage(UserCommandType type);

  UserCommandType getType() const { return type_; }
  void setType(UserCommandType type) { type_ = type; }
  const std::string& getId() const { return id_; }
  // An answer relayed for another request takes that request's id.
  void setId(const std::string& id) { id_ = id; }
  const std::string& getPayload() const { return payload_; }
  void setPayload(const std::string& payload) { payload_ = payload; }
  const std::string& getStatus() const { return status_; }
  void setStatus(const std::string& status) { status_ = status; }
  const std::map<std::string, std::string>& getParams() const { return params_; }

  // Inserts or overwrites.
  void setParam(const std::string& key, const std::string& value);
  // Empty when the key is absent.
  std::string getParam(const std::string& key) const;
  // Stored as "true" or "false".
  void setBoolParam(const std::string& key, bool value);
  // True when the stored value is "true" in any letter case.
  bool getBoolParam(const std::string& key) const;

  // The display name of a type, or "Unknown Type".
  static std::string typeName(UserCommandType type);

  // A list of texts in one parameter value: a compact JSON array and a line
  // break; an empty list is the empty text.
  static std::string encodeStringList(const std::vector<std::string>& list);
  // The strings of a JSON array, other elements skipped; an empty list for
  // anything that is no array.
  static std::vector<std::string> decodeStringList(const std::string& text);

 private:
  static std::string generateId();

  UserCommandType type_;
  std::string payload_;
  std::map<std::string, std::string> params_;
  std::string status_;
  std::string id_;
};
