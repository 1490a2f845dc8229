#pragma once
// AutoDeliveryUIHandler: the common part of answering the page's
// "autodeliveryfolderselect" (posted by the adapter on the command bus as
// "Auto Delivery folder select"): the request rebuilt from the command, the
// acknowledgement, the check of the chosen folder against the subscription's
// direction, and publication through the message provider. The user
// interface derives from it and shows the folder chooser.
//
// The folder check reads the folder's mode bits in the class this program's
// user falls in by ownership (owner, else a group it belongs to, else
// others), with the search bit that entering the folder takes; root gets no
// override, so a folder closed to its owner fails for root too.

#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "user/messaging/selection_result.h"
#include "user/messaging/session_message.h"

class AutoDeliveryUIHandler {
 public:
  using Request = MessagingService::SessionMessage;

  AutoDeliveryUIHandler();
  virtual ~AutoDeliveryUIHandler() = default;

  // Acknowledges (sendAckResponse), shows the chooser on the main thread,
  // then answers with answerFolderChoice.
  virtual void handleFolderSelect(const Request& request) = 0;
  virtual void sendAckResponse(const Request& request);
  // The chooser of `request` was not opened: the acknowledgement and the
  // "autodeliveryfolder" answer both fail with `why`.
  void refuseFolderSelect(const Request& request, const std::string& why);
  // Through the message provider ("11MsgProvider"); none there, dropped.
  virtual void publishResponse(const Request& response);
  // The bus handler: the command's payload is the request's flat JSON; a
  // payload that does not parse gives an empty request.
  virtual void handleFolderSelectCommand(const UserCommandMessage& command);
  // "direction" of the request's content; empty when there is none as text.
  virtual std::string getDirection(const Request& request);
  // The direction a pick in the chooser of `request` is for: "UPLOAD", or
  // "DOWNLOAD" for anything else, as checkFolderPermission reads it.
  std::string pickDirection(const Request& request);
  // The title of the chooser of `request`: what the pick is for, and for a
  // link's session who asks and that nothing is used until the user agrees.
  std::string pickTitle(const Request& request);
  // A folder this user can list and enter (read), or create files in (write).
  virtual bool isFolderReadable(const fileops::FilePath& folder);
  virtual bool isFolderWritable(const fileops::FilePath& folder);

  // False unless the chooser confirmed a folder that has what the direction
  // needs: read for "UPLOAD", write for anything else.
  bool checkFolderPermission(const Request& request, const SelectionResult& selection);
  // The "autodeliveryfolder" answer once the chooser closed; a folder that
  // passed is the pick of the page's subscription (AutoDeliveryAdapter).
  void answerFolderChoice(const Request& request, const SelectionResult& selection);
  // What came of the user's pick in the chooser a held subscription's menu
  // line opened.
  struct Confirmation {
    bool started = false;
    // Why it is still held, for the user and the log; empty when it started
    // or the chooser was closed without a pick.
    std::string why;
  };
  // The user picked a folder for the held subscription `autoDeliveryId` in
  // the chooser that named `direction`: its own folder (the one its portal
  // names), with what that direction needs (read for an upload, write for a
  // download), is kept for it and that direction and lets it start. Any
  // other pick is not kept; the answer says why it does not run (also when
  // the portal turned it round while the chooser was open).
  Confirmation answerFolderConfirmation(const std::string& autoDeliveryId,
                                        const SelectionResult& selection,
                                        const std::string& direction);
  // The chooser's title: the subscription, its direction, what its folder
  // was agreed for when `held` (AutoDeliveryAdapter's reason) says it was
  // another or none, and what the pick allows.
  static std::string confirmationTitle(const std::string& autoDeliveryId,
                                       const std::string& direction, const std::string& held = {});

 private:
  std::shared_ptr<logger::logger> log_;
};
