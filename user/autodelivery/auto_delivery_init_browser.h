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
// "savetoken" and "initautodelivery" through a push-service session (only a
// link opens one, and any web site can make a link) are first put to the
// user in the product's own question (link_question_keys.h): storing the
// token, then starting the subscription once the portal has named its
// direction and folder. A "no", or no screen to ask on, answers "fail"
// (kRejected) and stores or starts nothing.

#include <functional>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "net/httpclient/rest_response.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/auto_delivery_init_helper.h"
#include "user/messaging/message_formatter.h"

class AutoDeliveryInitBrowser : public std::enable_shared_from_this<AutoDeliveryInitBrowser> {
 public:
  using SessionMessage = MessagingService::SessionMessage;
  using Publish = std::function<void(const SessionMessage&)>;
  using Run = std::function<void(std::function<void()>)>;
  // A page (its session) named the subscription (its id) it sets up.
  using Named = std::function<void(const std::string& session, const std::string& id)>;

  // The page contexts handled.
  static constexpr char kSaveToken[] = "savetoken";
  static constexpr char kInitAutoDelivery[] = "initautodelivery";
  static constexpr char kTerminateAutoDelivery[] = "terminateautodelivery";
  // The refusal of a set-up the user did not agree to.
  static constexpr char kRejected[] = "Auto delivery rejected by the user";

  // `publish` sends a response to the page; `run` runs portal calls off the
  // messaging thread (inline when empty); `named` hears of each "savetoken"
  // and "initautodelivery" with an id, before it is handled.
  AutoDeliveryInitBrowser(Publish publish, Run run = nullptr, AutoDeliveryTiming timing = {},
                          Named named = nullptr);
  virtual ~AutoDeliveryInitBrowser() = default;

  void handleSaveTokenRequest(const SessionMessage& request);
  void handleInitAutodeliveryRequest(const SessionMessage& request);
  void handleTerminateAutoDeliveryRequest(const SessionMessage& request);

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
  void tellNamed(const SessionMessage& request, const std::string& id);
  // Runs `agreed` at once for a page's request; for a link's, only after
  // the user's "yes" to `question` (anything else answers kRejected).
  void askIfLinked(const SessionMessage& request, UserCommandMessage question,
                   std::function<void()> agreed);

  Publish publish_;
  Run run_;
  Named named_;
  std::shared_ptr<AutoDeliveryInitHelper> helper_;
  MessageFormatter formatter_;
  std::shared_ptr<logger::logger> logger_;
};
