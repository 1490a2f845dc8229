#pragma once
// The page's browser transfer API: the page's requests, by context, become
// choosers (through the user interface's ApiEventHandler), transfers in
// BrevantoClient ("upload", "download"), bandwidth changes and cancellations
// of the page's running transfer, file sizes, file metadata and the upgrade
// request. Every request gets exactly one final answer: the outcome of its
// command, or a failure that says why nothing was done (no user interface,
// no running transfer, content that is not JSON, too much work queued, the
// reason BrevantoClient gave for refusing a transfer, which is then followed
// by the transfer-failed event).
//
// A transfer's direction is the request's context ("upload" or "download"),
// decided here once: an engine "mode" that says otherwise is refused, a
// missing one is written in, and the request carries its direction on to
// BrevantoClient. A page's download never replaces an existing file: the
// engine keeps both (file_collision_handling "version").
// File-system and metadata work runs on a small pool of its own. A page that
// goes away has its transfers cancelled. Registered as
// "19IApiTransferAdapter".
//
// ApiTransferAdapterSecure (outside test mode) acts only on what the user
// chose: see api_transfer_adapter_secure.h. In test mode every transfer
// carries a grant of what it names, for itself alone.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "foundation/module/presence.h"
#include "foundation/qsk/qsk_task_pool.h"
#include "requests/api_transfer_request.h"
#include "requests/transfer_direction.h"
#include "requests/transfer_grant.h"
#include "user/browser/api_command_formatter.h"
#include "user/browser/api_event_handler.h"
#include "user/browser/page_folders.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/session_message.h"
#include "user/portal/base_transfer_generator.h"

class MetadataController;
class MsgProvider;

// Makes an ApiTransferEventHandler for each started transfer.
class ApiTransferGenerator : public BaseTransferGenerator {
 protected:
  void registerEventHandler(const std::string& transferId,
                            std::shared_ptr<TransferRequest> request) override;
  std::shared_ptr<TransferEventHandler> createEventHandler(
      std::shared_ptr<TransferRequest> request) override;
};

class ApiTransferAdapter : public IApiTransferAdapter, public IProcessModule {
 public:
  using SessionMessage = MessagingService::SessionMessage;

  // Workers and the most requests waiting for them.
  static constexpr std::uint32_t kWorkers = 2;
  static constexpr int kMaxQueued = 32;

  ApiTransferAdapter();
  ~ApiTransferAdapter() override;

  void registerEventHandler(ApiEventHandler* handler) override;
  void unregisterEventHandler() override;
  void publishResponse(const SessionMessage& message) override;

  std::string getName() const override { return "ApiTransferAdapter"; }
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}

  // The contexts served, in subscription order.
  std::vector<std::string> contexts() const;

 protected:
  using Handler = void (ApiTransferAdapter::*)(const SessionMessage&);

  // The pages' messaging: the message provider, whose sessions are the
  // browser listener's connections and the push-service sessions. Empty in
  // a process without one.
  virtual std::shared_ptr<MsgProvider> messaging();
  virtual std::vector<std::pair<std::string, Handler>> handlers() const;

  void forwardToEventHandler(const SessionMessage& request);
  void onTransferRequest(const SessionMessage& request);
  virtual void processTransferRequest(const SessionMessage& request);
  void onSetBandwidth(const SessionMessage& request);
  void onCancelTransfer(const SessionMessage& request);
  void onGetFileSize(const SessionMessage& request);
  void onFileMetadata(const SessionMessage& request);
  void onTriggerAppUpgrade(const SessionMessage& request);
  virtual void replyFileSizes(const SessionMessage& request);
  virtual void handleFileMetadata(const SessionMessage& request);
  void handleSessionTimeout(const UserCommandMessage& message);

  // The flat request with the parsed content as "transferConfig"; null when
  // the content is not a JSON object.
  Json::Value buildTransferJson(const SessionMessage& request);
  // The direction of a transfer request, from its context; writes it and
  // what follows from it into `json`. None (the page answered) when the
  // request's own mode says otherwise.
  std::optional<TransferDirection> decideDirection(const SessionMessage& request,
                                                   Json::Value& json);
  std::shared_ptr<ApiTransferRequest> transferRequest(const SessionMessage& request,
                                                      const Json::Value& json);
  // Creates and starts the transfer; the page's request is answered with
  // the outcome.
  void generateTransfer(std::shared_ptr<ApiTransferRequest> transfer,
                        const SessionMessage& request);
  // The same with what the user agreed to as the request's grant
  // (requests/transfer_grant.h): BrevantoClient runs nothing without one.
  void generateGranted(const SessionMessage& request, const Json::Value& json,
                       const TransferGrant& grant);
  // A grant of `direction` for whoever asks: a link's session, or the
  // page's site.
  static TransferGrant grantFor(const SessionMessage& request, TransferDirection direction);
  // The download destination the flat request names, resolved; empty when
  // it names none that can be.
  static std::string destinationOf(const Json::Value& json);
  void sendStatus(const SessionMessage& request, const std::string& status,
                  const std::string& error);
  void sendSuccessResponse(const SessionMessage& request) {
    sendStatus(request, MessageFormatter::kSuccess, "");
  }
  // Runs `work` on the pool; answers a failure when too much is queued.
  void runOnPool(const SessionMessage& request, std::function<void()> work);
  std::shared_ptr<MetadataController> getMetadataController();
  static std::set<std::string> splitOriginatorSet(const std::string& text);
  void cancelTransfer(const std::string& originator, const std::string& session);

  MessageFormatter formatter_;
  std::shared_ptr<logger::logger> logger_;

 private:
  void answerCommand(const SessionMessage& request,
                     const std::shared_ptr<CommandResponse>& response);
  // A transfer's create and start: a failure is answered with the reason
  // the client gave, then the transfer-failed event.
  void answerTransfer(const SessionMessage& request,
                      const std::shared_ptr<CommandResponse>& response);

  std::mutex messagingMutex_;
  std::shared_ptr<MsgProvider> messaging_;  // found at the first use
  std::mutex mutex_;
  ApiEventHandler* eventHandler_ = nullptr;  // guarded by mutex_, also while called
  std::mutex metadataMutex_;
  std::shared_ptr<MetadataController> metadata_;
  std::shared_ptr<ApiCommandFormatter> commands();
  std::mutex commandsMutex_;
  std::shared_ptr<ApiCommandFormatter> commands_;  // guarded by commandsMutex_
  std::shared_ptr<ApiTransferGenerator> generator_ = std::make_shared<ApiTransferGenerator>();
  // Where each page's downloads went: a page may show those (registered).
  std::shared_ptr<PageFolders> pageFolders_;
  using Pool = bv::qsk::task_pool<std::function<void()>>;
  std::shared_ptr<Pool> pool();
  // A thread that pushes holds the pool, so it outlives every push.
  std::mutex poolMutex_;
  std::shared_ptr<Pool> pool_;  // guarded by poolMutex_
  std::atomic<int> queued_{0};
  std::uint64_t timeoutSubscription_ = 0;
  std::vector<std::string> subscribed_;
  // What the bus's deliveries reach the adapter through.
  Presence<ApiTransferAdapter> presence_{this};
};
