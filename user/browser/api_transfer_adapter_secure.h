#pragma once
// The browser transfer API outside test mode: it acts only on paths the
// user chose in the application's own choosers, and fails closed.
//
// - Only the properties a page may set (requests/property_policy.h) may come
//   from a page; a request with any other member is refused.
// - The check follows what will happen: the direction is decided from the
//   request's context first (a contradicting mode is refused), then every
//   source of an upload (its files as the engine reads the list) and the
//   destination of a download are checked.
// - An upload whose files were not all chosen by the user for that page,
//   and a download whose destination (resolved, links followed) lies outside
//   the whitelisted folders or in a hidden folder inside them, are held: the
//   page gets a warning event and the user is asked on the command bus, in
//   a question that names the page's site and the server and account, and
//   the folder a "yes" allows resolved (links followed); a folder no
//   allowance is ever given for (the root, the home folder, a system
//   folder) is asked each time, a "yes" allowing that download only. The
//   page's request is answered only with the outcome: the transfer's start
//   after a "yes", a failure (and the transfer-failed event) after anything
//   else; a question refused without asking (another is open, the site
//   refused lately) fails with that reason.
// - A transfer that comes through a push-service session (only a link opens
//   one, and any web site can make a link) is first put to the user in the
//   product's own question: who asks, what, where, and for a download
//   which of its folders downloads may not use yet. It is the one question
//   of that request: a "no", or no screen to ask on, fails it ("Transfer
//   rejected by the user"); a "yes" is the user's word for those files and
//   folders (the folders are allowed from then on, as a "yes" to the
//   warning above allows them). One refused anyway is refused without
//   asking. A question refused without asking (another question is open)
//   fails with that reason.
// - Every transfer carries what the user chose or agreed to as its grant
//   (requests/transfer_grant.h): the allowed folder a download goes into,
//   the files an upload reads; BrevantoClient runs it only within that.
// - A download without an absolute destination is refused.
// - "getfilesize" and "filemetadata" answer only for chosen files.
// - "filesdeletedevent" makes the detector forget the listed files.

#include <memory>

#include "user/browser/api_transfer_adapter.h"
#include "user/browser/injection_detectors.h"

class ApiTransferAdapterSecure : public ApiTransferAdapter {
 public:
  void start() override;

  // Whether every member of the transfer configuration is one a page may
  // set; the first that is not in `refused`.
  static bool propertiesAllowed(const Json::Value& config, std::string& refused);

 protected:
  std::vector<std::pair<std::string, Handler>> handlers() const override;
  void processTransferRequest(const SessionMessage& request) override;
  void replyFileSizes(const SessionMessage& request) override;
  void handleFileMetadata(const SessionMessage& request) override;

 private:
  // The checks of what the user chose, by direction.
  void checkChosen(const SessionMessage& request, const Json::Value& json,
                   TransferDirection direction);
  // A request through a link's session: the user's word first
  // (link_transfer_question.h), then the checks; a "no" fails it.
  // The link's request once the user agreed: what the question named as not
  // allowed yet is allowed, and the transfer goes.
  void runAgreed(const SessionMessage& request, const Json::Value& json,
                 const std::vector<std::string>& allows);
  void askAboutLink(const SessionMessage& request, const Json::Value& json,
                    TransferDirection direction);
  void checkUpload(const SessionMessage& request, const Json::Value& json);
  void checkDestinationFolder(const SessionMessage& request, const Json::Value& json);
  void ask(const SessionMessage& request, const Json::Value& json,
           const std::vector<std::string>& injected, UserCommandType type);
  void onInjectionDecision(const SessionMessage& request, const Json::Value& json,
                           const UserCommandMessage& reply);
  // Sets on a question the folders a "yes" allows for this download only,
  // and why no allowance is ever given for them.
  void setNeverAllowed(UserCommandMessage& question, const std::vector<std::string>& folders) const;
  // The transfer once the user agreed, with what the user agreed to as its
  // grant: a download's folder allowed from now on (or this once, where no
  // allowance is ever given), an upload's files.
  void generateAgreed(const SessionMessage& request, const Json::Value& json);
  void onFilesDeleted(const SessionMessage& request);
  // The chosen-files check of the "filelist" paths; false (answered) when
  // any was not chosen.
  bool filesChosen(const SessionMessage& request, const std::set<std::string>& paths,
                   const std::string& context);

  std::shared_ptr<FileInjectionDetector> files_;
  std::shared_ptr<FolderInjectionDetector> folders_;
};
