#pragma once
// The three set-up requests the portal page sends: "savetoken" stores the
// token of an auto-delivery id, "initautodelivery" validates that token with
// the portal and fetches the subscription, "terminateautodelivery" forgets
// the token and ends the subscription. The outcome reaches auto-delivery as
// "Subscription valid" (29), "Subscription invalid" (30) and "Auto Delivery
// terminate" (35), and the page as responses ("success", or "fail" with the
// reason). A fully successful "initautodelivery" is answered twice: once the
// user is known, once the subscription is.
//
// Requests arrive on a messaging thread; the portal calls they cause run
// through `run` (the adapter's worker). Tokens never reach a log line or the
// command bus. A request whose id or token is no text is answered like one
// without them.
//
// A page's key replaces no key of the same id that another page gave: a
// pick belongs to the key it was made under, so a replaced key (by the page
// that gave it) or an ended subscription takes its picks along, and a key
// stored where none is starts with no picks.
//
// A push-service session (only a link opens one, and any web site can make
// a link) stores nothing and starts nothing until the user agrees in the
// product's own question (link_question_keys.h), asked once: its "savetoken"
// is held in memory for that session, its "initautodelivery" validates that
// key, and once the portal has named the direction and the folder the user
// is asked to keep the key and start; only a "yes" stores the key, binds the
// session's folder picks of that direction and of the folder the question
// named, and starts it. A "no" (its reason, when it has one), or no screen
// to ask on, answers "fail" and forgets the key. A link's session sees
// ("getautodeliveryinfo"), starts again and ends only the subscriptions it
// set up itself in this run; for any other it is answered "fail" with
// kNotThisLinks.
//
// A page of the portal's domain ends at once only what it set up itself or
// what a page of its own site (its origin) set up with the key stored now;
// any other subscription ends only once the user agrees, in a question that
// names it and the page's site. A "no", or no screen, answers "fail" with
// kEndRejected and changes nothing. A key kept aside (its sealing key
// missing) or one that does not open now is a stored key for every one of
// these rules: nobody ends it unasked or gives a key of their own for it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "net/httpclient/rest_response.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/auto_delivery_init_helper.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/recent_pages.h"

class AutoDeliveryInitBrowser : public std::enable_shared_from_this<AutoDeliveryInitBrowser> {
 public:
  using SessionMessage = MessagingService::SessionMessage;
  using Publish = std::function<void(const SessionMessage&)>;
  using Run = std::function<void(std::function<void()>)>;
  // A page (pageKey) named the subscription (its id) it sets up, and once
  // its start is agreed (a page's at once, a link's on the user's "yes") the
  // direction and folder the portal named for it.
  struct SetUp {
    std::string page;
    std::string id;
    std::string direction;  // empty before its start
    std::string folder;     // as the question named it
    bool link = false;
  };
  using Named = std::function<void(const SetUp&)>;

  // The page contexts handled.
  static constexpr char kSaveToken[] = "savetoken";
  static constexpr char kInitAutoDelivery[] = "initautodelivery";
  static constexpr char kTerminateAutoDelivery[] = "terminateautodelivery";
  // The refusal of a set-up the user did not agree to.
  static constexpr char kRejected[] = "Auto delivery rejected by the user";
  // A link's request about a subscription it did not set up.
  static constexpr char kNotThisLinks[] =
      "This automatic delivery was not set up through this link";
  // A key for an id whose stored key another page gave.
  static constexpr char kAnotherPagesKey[] =
      "This automatic delivery has a key that another page gave: it must end first";
  // The refusal of an end the user did not agree to.
  static constexpr char kEndRejected[] = "Ending the auto delivery was rejected by the user";

  // `publish` sends a response to the page; `run` runs portal calls off the
  // messaging thread (inline when empty); `named` hears of the subscription
  // a page sets up: a page's stored key or "initautodelivery", and the
  // start a page asked for or the user agreed to.
  AutoDeliveryInitBrowser(Publish publish, Run run = nullptr, AutoDeliveryTiming timing = {},
                          Named named = nullptr);
  virtual ~AutoDeliveryInitBrowser() = default;

  void handleSaveTokenRequest(const SessionMessage& request);
  void handleInitAutodeliveryRequest(const SessionMessage& request);
  void handleTerminateAutoDeliveryRequest(const SessionMessage& request);

  // The page or link session of `request` set up the subscription `id` in
  // this run: its key is the one stored.
  bool setUpBy(const SessionMessage& request, const std::string& id);

 protected:
  void handleTokenValidation(const std::shared_ptr<RestResponse>& response,
                             std::shared_ptr<DVUserSubscription> subscription,
                             const SessionMessage& request);
  virtual void handlePortalSubscription(const std::shared_ptr<RestResponse>& response,
                                        std::shared_ptr<DVUserSubscription> subscription,
                                        const SessionMessage& request);
  void publishEvent(const UserCommandMessage& message);
  void sendSuccessResponse(const SessionMessage& request);
  void sendErrorResponse(const std::string& error, const SessionMessage& request);
  void publishResponse(const SessionMessage& response);

 private:
  // The logged start of each handler; the request's id, or empty after a
  // "fail" answer.
  std::string begin(const char* intro, const char* name, const SessionMessage& request,
                    Json::Value& content);
  void tellNamed(const SessionMessage& request, const std::string& id,
                 const DVPortalSubscription* started = nullptr);
  // Runs `agreed` only after the user's "yes" to `question`, which names who
  // asks (the link's push service, or the page's site); anything else runs
  // `refused` and answers the refusal's reason, or `rejected`.
  void ask(const SessionMessage& request, UserCommandMessage question, std::function<void()> agreed,
           std::function<void()> refused, const char* rejected);
  // Runs `agreed` at once for a page's request; for a link's, as ask does.
  void askIfLinked(const SessionMessage& request, UserCommandMessage question,
                   std::function<void()> agreed, std::function<void()> refused = nullptr);
  // The page of `request` may end `id` without asking: nothing is stored
  // for it, or that page or a page of its site gave the key stored now.
  bool mayEndUnasked(const SessionMessage& request, const std::string& id);
  void end(const SessionMessage& request, const std::string& id);
  // Stores the key for `id` as given by the page of `request`, which then
  // has set it up; a different key before it, or picks left without a key,
  // go. False (answered) when another page's key is there or it cannot be
  // stored.
  bool storeKey(const SessionMessage& request, const std::string& id, const std::string& token);
  // The key a link's session gave for `id` and holds until the start is
  // agreed; empty when none.
  std::string linkKey(const SessionMessage& request, const std::string& id);
  void forgetLinkKey(const SessionMessage& request, const std::string& id);
  // The stored key of `id` goes, unless it is no longer `token`.
  void removeKeyIf(const std::string& id, const std::string& token);

  Publish publish_;
  Run run_;
  Named named_;
  std::shared_ptr<AutoDeliveryInitHelper> helper_;
  MessageFormatter formatter_;
  std::shared_ptr<logger::logger> logger_;

  std::mutex pagesMutex_;
  // Which page set up each subscription whose key it stored in this run.
  std::map<std::string, std::string> setUpBy_;
  // A link's session's key and its id, until the user answers. Sessions of
  // this run, the latest ones.
  static constexpr std::size_t kLinksKept = 100;
  messaging::RecentPages<std::string, std::pair<std::string, std::string>> linkKeys_{kLinksKept};
};
