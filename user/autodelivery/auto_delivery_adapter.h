#pragma once
// The auto-delivery module of the user program. It keeps every known
// subscription and, per subscription, one generator (a download or an
// upload), both by auto-delivery id. At start it validates the stored
// tokens; from then on it follows the command bus: "Subscription valid"
// stores the subscription and starts its generator (a new one, or the
// existing one with the refreshed subscription), "Subscription invalid"
// forgets both, "Auto Delivery monitor done" validates the subscription
// again, "Auto Delivery terminate" stops the generator and forgets the
// subscription; when the network comes back, validations waiting for a
// retry run at once. Validations run on the adapter's own worker, never on the
// bus's thread or the process controller's. Through the message provider it
// answers the page's set-up requests and passes its folder choice
// ("autodeliveryfolderselect") on to the user interface as command 33.
//
// A pick is for the direction it was made for: one whose subscription the
// portal turned round since is held (kDirectionChanged) until the user
// confirms its folder for the new direction. A pick an earlier version kept
// without its direction serves downloads only (kDirectionNotKept). A held
// subscription is checked at the portal again every period, so that one the
// portal turns back, or points at its picked folder, starts without a
// restart.
//
// An UPLOAD subscription starts only on a folder the user chose on this
// machine for that subscription (ChosenFolders): the portal names the
// folder, and a page holding a token of its own account must not have any
// folder uploaded, nor one the user chose for another subscription. A
// DOWNLOAD subscription starts on a folder picked for it or inside one
// every download may use (the whitelist, Downloads), never on one picked
// for another subscription; its requests name it, so that BrevantoClient
// checks the same (TransferConfigProperties::kAutoDeliveryId). A
// page's pick in the subscription's chooser ("autodeliveryfolderselect")
// was made for a direction (the request's "direction") and belongs to the
// subscription of that direction the page set up on the same connection,
// before or after the pick, once the portal has named its direction. A
// link's session (any web site can make a link) binds a pick only through
// the user's "yes" to a question that named that folder as the
// subscription's: a pick made before or after such a question waits for
// the next one. One naming another folder is held: no generator runs, the menu's status line
// and the page's "getautodeliveryinfo" ("held") say why. The next
// "Subscription valid" after the page's pick starts it, and so does the
// user's confirmation of its folder from the menu (confirmFolder); nothing
// else does.
//
// Registered in the module registry under "19AutoDeliveryAdapter".

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "foundation/module/user_command_message.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/auto_delivery_init_browser.h"
#include "user/autodelivery/auto_delivery_init_helper.h"
#include "user/autodelivery/auto_delivery_init_local.h"
#include "user/autodelivery/auto_delivery_state.h"
#include "user/autodelivery/auto_delivery_timing.h"
#include "user/autodelivery/auto_delivery_transfer_generator.h"
#include "user/autodelivery/auto_delivery_upload.h"
#include "user/autodelivery/subscription_state_observer.h"
#include "user/autodelivery/subscription_worker.h"
#include "user/messaging/recent_pages.h"

class AutoDeliveryAdapter : public IProcessModule,
                            public AutoDeliveryStateSource,
                            public std::enable_shared_from_this<AutoDeliveryAdapter> {
 public:
  // `makeQueue` makes the watched-folder queue of each upload (see
  // AutoDeliveryUpload).
  explicit AutoDeliveryAdapter(AutoDeliveryTiming timing = {},
                               AutoDeliveryUpload::QueueFactory makeQueue = nullptr);
  ~AutoDeliveryAdapter() override;

  std::string getName() const override { return "AutoDeliveryAdapter"; }
  void initialize() override {}
  // Subscribes its commands and hands the stored tokens to the worker.
  void start() override;
  // Unsubscribes, removes every generator and ends the worker.
  void stop() override;
  void cleanup() override {}

  AutoDeliveryConfigState reportConfigurationState(std::vector<Json::Value>& valid) override;
  bool setUpBy(const MessagingService::SessionMessage& request, const std::string& id) override;

  // The text the menu and the page get for a held subscription; with the
  // menu's indent no longer than a menu line shown whole.
  static constexpr char kFolderNotChosen[] = "Held: folder not chosen on this machine";
  // Its folder was picked here for the other direction: the portal turned
  // it round since.
  static constexpr char kDirectionChanged[] = "Held: direction changed, confirm folder";
  // An upload whose folder an earlier version kept without saying which
  // direction the user picked it for.
  static constexpr char kDirectionNotKept[] = "Held: picked by an older version, confirm folder";
  // Of the command a page's folder choice becomes: the connection it came
  // on, and the link's push service when a link's session asked.
  static constexpr char kFolderSelectConnection[] = "connection";
  static constexpr char kFolderSelectLinkHost[] = "linkhost";

  std::shared_ptr<AutoDeliveryTransferGenerator> getGenerator(const std::string& autoDeliveryId);
  // Why the subscription is held; empty when it is not.
  std::string heldReason(const std::string& autoDeliveryId);
  std::shared_ptr<DVUserSubscription> getSubscription(const std::string& autoDeliveryId);

  void handleSubscriptionValid(const UserCommandMessage& command);
  void handleSubscriptionInvalid(const UserCommandMessage& command);
  void handleMonitorDone(const UserCommandMessage& command);
  void handleTerminate(const UserCommandMessage& command);
  // The network is back: portal calls waiting to be retried run now.
  void handleNetworkChange(const UserCommandMessage& message);
  // The page's "autodeliveryfolderselect": command 33, its text the request.
  void processAutoDeliveryFolderSelect(const MessagingService::SessionMessage& request);

  // The page `page` (MessagingService::pageKey) sets up the subscription
  // `autoDeliveryId`; its direction is not known yet.
  void pageNamedSubscription(const std::string& page, const std::string& autoDeliveryId);
  // The subscription `autoDeliveryId` that `page` set up starts with the
  // portal's `direction` and `folder`: a page's picks made for that
  // direction are its own from now on; a link's session's (`link`), only
  // those of `folder`, which the question the user agreed to named.
  void pageStartsSubscription(const std::string& page, const std::string& autoDeliveryId,
                              const std::string& direction, const std::string& folder, bool link);
  // The user picked `folder` for a subscription of `direction` ("UPLOAD" or
  // "DOWNLOAD") in the chooser the page `page` asked for: the pick of the
  // subscription of that direction the page set up, else kept for the one
  // it sets up next. A link's session's pick waits for a question (`link`).
  void folderPicked(const std::string& page, const std::string& folder,
                    const std::string& direction, bool link);
  // The user confirmed `folder` for the subscription's `direction` (the one
  // the chooser named) from the menu: kept for it and that direction, also
  // when the portal turned the subscription round meanwhile (which then
  // holds it), and a held subscription whose folder it is starts. True when
  // it runs; otherwise `why` (when given) says why not.
  bool confirmFolder(const std::string& autoDeliveryId, const std::string& folder,
                     const std::string& direction, std::string* why = nullptr);

 protected:
  // With the message provider, when there is one.
  virtual void subscribeContexts();
  virtual void unsubscribeContexts();
  virtual void subscribeCommands();
  virtual void unsubscribeCommands();
  virtual void loadStoredTokens();
  virtual std::shared_ptr<AutoDeliveryTransferGenerator> makeGenerator(
      const std::shared_ptr<DVUserSubscription>& subscription);
  // True when it made one; an id with a generator keeps it.
  bool addGenerator(const std::shared_ptr<DVUserSubscription>& subscription);
  void stopGenerator(const std::string& autoDeliveryId);
  void removeGenerator(const std::string& autoDeliveryId);
  void removeAllGenerators();
  void notifyConfigured(const std::shared_ptr<DVUserSubscription>& subscription,
                        const std::string& heldReason = "");
  // Why the subscription may not start here; empty when it may.
  virtual std::string holdReason(const DVUserSubscription& subscription);
  void notifyNotConfigured(const DVUserSubscription& subscription);
  void storeSubscription(const std::string& autoDeliveryId,
                         std::shared_ptr<DVUserSubscription> subscription);
  // Starts the stored subscription, or holds it saying why.
  void startOrHold(const std::shared_ptr<DVUserSubscription>& subscription);
  // A held subscription is validated again after its period, once; nothing
  // when a check waits already.
  void checkAgainLater(const DVUserSubscription& subscription);
  // The waiting check of that subscription (all when empty) is dropped.
  void dropLaterCheck(const std::string& autoDeliveryId = {});
  // The check `number` of that subscription is due: validated again, unless
  // it was dropped meanwhile.
  void laterCheckDue(const std::string& autoDeliveryId, std::uint64_t number);
  // Runs the task on the worker while the adapter lives.
  void onWorker(std::function<void(AutoDeliveryAdapter&)> task);

  const AutoDeliveryTiming timing_;
  AutoDeliveryUpload::QueueFactory makeQueue_;
  std::shared_ptr<AutoDeliveryInitLocal> initLocal_;
  std::shared_ptr<AutoDeliveryInitHelper> initHelper_;
  std::shared_ptr<AutoDeliveryInitBrowser> initBrowser_;

 private:
  std::mutex subscriptionMutex_;
  std::map<std::string, std::shared_ptr<DVUserSubscription>> subscriptions_;
  std::map<std::string, std::string> held_;  // guarded by subscriptionMutex_
  // Why each held subscription waits, as the log last said it. Guarded by
  // subscriptionMutex_.
  std::map<std::string, std::string> heldSaid_;
  // Per held subscription, its waiting check: the scheduler's task, and a
  // number that tells a task dropped meanwhile. Guarded by subscriptionMutex_.
  struct LaterCheck {
    std::uint64_t number = 0;
    std::string task;
  };
  std::map<std::string, LaterCheck> laterChecks_;
  std::uint64_t laterCheckNumber_ = 0;
  // Per page session: the subscription it set up, with its direction once
  // known; the picks not bound yet, with the direction each was made for.
  // Pages of this run only, at most kPagesKept of each, the ones used
  // longest ago going first.
  static constexpr std::size_t kPagesKept = 100;
  struct Named {
    std::string id;
    std::string direction;  // empty until it starts
  };
  struct Pick {
    std::string folder;
    std::string direction;
  };
  std::mutex pagesMutex_;
  messaging::RecentPages<std::string, Named> pageSubscriptions_{kPagesKept};
  messaging::RecentPages<std::string, std::vector<Pick>> pagePicks_{kPagesKept};
  std::mutex generatorMutex_;
  std::map<std::string, std::shared_ptr<AutoDeliveryTransferGenerator>> generators_;
  std::vector<std::uint64_t> connections_;
  std::vector<std::string> contexts_;  // subscribed with the provider
  std::atomic<bool> shuttingDown_{false};
  std::shared_ptr<SubscriptionWorker> worker_;
  std::shared_ptr<logger::logger> logger_;
  SubscriptionStateObserver stateObserver_;  // answers "getautodeliveryinfo"
};
