#include "user/autodelivery/auto_delivery_init_browser.h"

#include <json/value.h>

#include "foundation/config/i_json_config.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "user/messaging/link_question_keys.h"
#include "user/portal/chosen_folders.h"
#include "user/portal/dv_rest_client.h"
#include "user/portal/i_transfer_event_delegator.h"

namespace {

constexpr int kOk = 200;
constexpr char kNoBody[] = "Cannot read request body or no body present.";
constexpr char kNoId[] = "Auto Delivery ID is empty. Expected {\"autoDeliveryId\": \"<UniqueId>\"}";
constexpr char kNoToken[] = "Token is empty.";
constexpr char kNoEmail[] = "Cannot parse user email from validate token response.";
constexpr char kInvalid[] = "User subscription is invalid or incomplete";
constexpr char kMask[] = "******";

// A member that is text; anything else reads as none.
std::string textOf(const Json::Value& object, const char* key) {
  const Json::Value& member = object[key];
  if (member.isString()) return member.asString();
  if (member.isBool()) return member.asBool() ? "true" : "false";
  return {};
}

// The content as a log line may show it: the token masked.
std::string shown(const std::string& content) {
  Json::Value value;
  if (!json_forms::read(content, value) || !value.isObject()) {
    return content.find(subscription_keys::kToken) == std::string::npos ? content : kMask;
  }
  if (value.isMember(subscription_keys::kToken)) value[subscription_keys::kToken] = kMask;
  return json_forms::compact(value);
}

// The question for a set-up step of the subscription `id`.
UserCommandMessage setUpQuestion(const std::string& id, const char* step) {
  UserCommandMessage question(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  question.setParam(link_question::kDelivery, id);
  question.setParam(link_question::kStep, step);
  return question;
}

}  // namespace

AutoDeliveryInitBrowser::AutoDeliveryInitBrowser(Publish publish, Run run,
                                                 AutoDeliveryTiming timing, Named named)
    : publish_(std::move(publish)),
      run_(std::move(run)),
      named_(std::move(named)),
      helper_(std::make_shared<AutoDeliveryInitHelper>(timing)),
      logger_(logger::getLogger("AutoDeliveryInitBrowser")) {}

std::string AutoDeliveryInitBrowser::begin(const char* intro, const char* name,
                                           const SessionMessage& request, Json::Value& content) {
  if (logger_->isEnabled(logger::INFO)) logger_->info(intro);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug(name, request.context, ", msg.content = ", shown(request.content));
  }
  if (!json_forms::read(request.content, content) || !content.isObject()) {
    sendErrorResponse(kNoBody, request);
    return {};
  }
  const std::string id = textOf(content, subscription_keys::kAutoDeliveryId);
  if (id.empty()) sendErrorResponse(kNoId, request);
  return id;
}

void AutoDeliveryInitBrowser::tellNamed(const SessionMessage& request, const std::string& id,
                                        const DVPortalSubscription* started) {
  if (!named_) return;
  SetUp setUp{MessagingService::pageKey(request), id, {}, {}, !request.linkHost.empty()};
  if (started) {
    setUp.direction = started->getTransferDirection();
    setUp.folder = started->getFolder();
  }
  named_(setUp);
}

bool AutoDeliveryInitBrowser::setUpBy(const SessionMessage& request, const std::string& id) {
  std::lock_guard<std::mutex> lock(pagesMutex_);
  const auto found = setUpBy_.find(id);
  return found != setUpBy_.end() && found->second == MessagingService::pageKey(request);
}

std::string AutoDeliveryInitBrowser::linkKey(const SessionMessage& request, const std::string& id) {
  std::lock_guard<std::mutex> lock(pagesMutex_);
  const auto* held = linkKeys_.find(MessagingService::pageKey(request));
  return held != nullptr && held->first == id ? held->second : std::string();
}

void AutoDeliveryInitBrowser::forgetLinkKey(const SessionMessage& request, const std::string& id) {
  std::lock_guard<std::mutex> lock(pagesMutex_);
  const std::string page = MessagingService::pageKey(request);
  const auto* held = linkKeys_.find(page);
  if (held != nullptr && held->first == id) linkKeys_.take(page);
}

void AutoDeliveryInitBrowser::removeKeyIf(const std::string& id, const std::string& token) {
  // Another page's key that came meanwhile stays.
  if (ioc::Container::get<IJsonConfig>()->getToken(id) == token) helper_->removeToken(id);
}

bool AutoDeliveryInitBrowser::storeKey(const SessionMessage& request, const std::string& id,
                                       const std::string& token) {
  const auto config = ioc::Container::get<IJsonConfig>();
  const std::string stored = config->getToken(id);
  // A key kept aside, or one that does not open now, is a key all the same.
  const bool replacing = config->hasStoredToken(id) && stored != token;
  if (replacing) {
    if (!setUpBy(request, id)) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("Auto delivery ", id, ": a key ",
                      request.linkHost.empty() ? "of a page" : "of a link",
                      " is not kept: the stored key was given by another page");
      }
      sendErrorResponse(request.linkHost.empty() ? kAnotherPagesKey : kNotThisLinks, request);
      return false;
    }
    // What the user picked went with the key it was picked under.
    if (!ChosenFolders().forget(id)) {
      sendErrorResponse("Cannot forget the folders picked under the key it replaces.", request);
      return false;
    }
  } else if (!config->hasStoredToken(id) && !ChosenFolders().forget(id)) {
    // Picks left from a key that went without its picks (one the portal
    // refused) were agreed under that key, not this one.
    sendErrorResponse("Cannot forget the folders picked under an earlier key.", request);
    return false;
  }
  if (stored != token) {
    if (!config->addToken(id, token)) {
      sendErrorResponse("Cannot store token.", request);
      return false;
    }
    // The key it replaces, should it be kept aside, is not taken back later.
    if (replacing) config->removeKeptAside(id);
    // A page of the same site may end it later without asking; a link's
    // key names no site.
    ChosenFolders().setSetUpBy(id, request.linkHost.empty() ? request.pageOrigin : std::string(),
                               token);
  }
  // The same key again sets up nothing new: it stays with the page that
  // gave it first.
  std::lock_guard<std::mutex> lock(pagesMutex_);
  if (stored != token || setUpBy_.count(id) == 0) setUpBy_[id] = MessagingService::pageKey(request);
  return true;
}

void AutoDeliveryInitBrowser::askIfLinked(const SessionMessage& request,
                                          UserCommandMessage question, std::function<void()> agreed,
                                          std::function<void()> refused) {
  if (request.linkHost.empty()) {
    agreed();
    return;
  }
  ask(request, std::move(question), std::move(agreed), std::move(refused), kRejected);
}

void AutoDeliveryInitBrowser::ask(const SessionMessage& request, UserCommandMessage question,
                                  std::function<void()> agreed, std::function<void()> refused,
                                  const char* rejected) {
  const bool linked = !request.linkHost.empty();
  if (linked) {
    question.setParam(link_question::kLinkHost, request.linkHost);
    question.setParam(link_question::kLinkSession, MessagingService::pageKey(request));
  } else {
    question.setParam(link_question::kPageOrigin, request.pageOrigin);
  }
  question.setParam(user_command_params::kSession, request.sessionId);
  question.setParam(link_question::kRequest, request.messageid);
  const std::string what = "Auto delivery " + question.getParam(link_question::kDelivery) + " (" +
                           question.getParam(link_question::kStep) + ")";
  const std::string by = linked ? std::string("through a link") : "by a page";
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(what, " asked for ", by,
                  linked ? " (push service " + request.linkHost : " (" + request.pageOrigin,
                  "): asking the user");
  }
  std::weak_ptr<AutoDeliveryInitBrowser> weak = weak_from_this();
  ioc::Container::get<IEventNotifier>()->request(
      question, [weak, request, what, by, rejected, agreed = std::move(agreed),
                 refused = std::move(refused)](const UserCommandMessage& reply) {
        const auto self = weak.lock();
        if (!self) return;
        if (reply.getParam(user_command_params::kDialogResult) == user_command_params::kYes) {
          if (self->logger_->isEnabled(logger::INFO)) self->logger_->info(what, ": agreed");
          agreed();
          return;
        }
        if (refused) refused();
        // Refused without asking (another question is open): the page
        // learns that, not that the user said no.
        const std::string refusal = reply.getParam(link_question::kRefusal);
        if (self->logger_->isEnabled(logger::WARN)) {
          if (refusal.empty()) {
            self->logger_->warn(what, " asked for ", by, " was refused by the user");
          } else {
            self->logger_->warn(what, " asked for ", by, " was refused: ", refusal);
          }
        }
        self->sendErrorResponse(refusal.empty() ? std::string(rejected) : refusal, request);
      });
}

void AutoDeliveryInitBrowser::handleSaveTokenRequest(const SessionMessage& request) {
  Json::Value content;
  const std::string id = begin("Auto Delivery was enabled.",
                               "handleSaveTokenRequest(msg), msg.context = ", request, content);
  if (id.empty()) return;
  const std::string token = textOf(content, subscription_keys::kToken);
  if (token.empty()) {
    sendErrorResponse(kNoToken, request);
    return;
  }
  if (!request.linkHost.empty()) {
    // A link sets up only what it can start: none whose key another gave.
    if (ioc::Container::get<IJsonConfig>()->hasStoredToken(id) && !setUpBy(request, id)) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("Auto delivery ", id, ": the key of a link (push service ", request.linkHost,
                      ") is not kept: ", kNotThisLinks);
      }
      sendErrorResponse(kNotThisLinks, request);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(pagesMutex_);
      linkKeys_.use(MessagingService::pageKey(request)) = {id, token};
    }
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info("Auto delivery ", id, ": the key of a link (push service ", request.linkHost,
                    ") is held until the user agrees to its start");
    }
    sendSuccessResponse(request);
    return;
  }
  if (!storeKey(request, id, token)) return;
  tellNamed(request, id);
  sendSuccessResponse(request);
}

void AutoDeliveryInitBrowser::handleInitAutodeliveryRequest(const SessionMessage& request) {
  Json::Value content;
  const std::string id =
      begin("Initiating auto delivery",
            "handleInitAutodeliveryRequest(msg), msg.context = ", request, content);
  if (id.empty()) return;
  auto subscription = std::make_shared<DVUserSubscription>();
  subscription->setAutoDeliveryId(id);
  if (request.linkHost.empty()) {
    tellNamed(request, id);
    subscription->setToken(ioc::Container::get<IJsonConfig>()->getToken(id));
  } else {
    // The key the link gave and the user was not yet asked about, else the
    // one it set up before.
    std::string key = linkKey(request, id);
    if (key.empty() && setUpBy(request, id)) key = ioc::Container::get<IJsonConfig>()->getToken(id);
    if (key.empty()) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("Auto delivery ", id, " asked for through a link (push service ",
                      request.linkHost, ") not started: ", kNotThisLinks);
      }
      sendErrorResponse(kNotThisLinks, request);
      return;
    }
    subscription->setToken(key);
  }
  std::weak_ptr<AutoDeliveryInitBrowser> weak = weak_from_this();
  auto validate = [weak, subscription, request] {
    const auto self = weak.lock();
    if (!self) return;
    const auto response = ioc::Container::get<IDVRestClient>()->validateToken(subscription);
    self->handleTokenValidation(response, subscription, request);
  };
  if (run_) {
    run_(std::move(validate));
  } else {
    validate();
  }
}

void AutoDeliveryInitBrowser::handleTokenValidation(
    const std::shared_ptr<RestResponse>& response, std::shared_ptr<DVUserSubscription> subscription,
    const SessionMessage& request) {
  const std::string id = subscription->getAutoDeliveryId();
  if (!response || response->getStatusCode() != kOk) {
    // Forgotten before the page hears of it: a token it stores next must
    // not go with this one.
    forgetLinkKey(request, id);
    removeKeyIf(id, subscription->getToken());
    helper_->invalidateToken(subscription);
    sendErrorResponse(response ? response->getBody() : std::string(), request);
    return;
  }
  helper_->parseUserInfo(subscription, response->getBody());
  if (subscription->getEmailAddress().empty()) {
    forgetLinkKey(request, id);
    helper_->invalidateToken(subscription);
    sendErrorResponse(kNoEmail, request);
    return;
  }
  sendSuccessResponse(request);
  handlePortalSubscription(ioc::Container::get<IDVRestClient>()->readConfiguration(subscription),
                           subscription, request);
}

void AutoDeliveryInitBrowser::handlePortalSubscription(
    const std::shared_ptr<RestResponse>& response, std::shared_ptr<DVUserSubscription> subscription,
    const SessionMessage& request) {
  const std::string id = subscription->getAutoDeliveryId();
  const bool answered = response && response->getStatusCode() == kOk;
  if (answered) {
    helper_->parseUserSubscription(subscription, response->getBody());
    if (subscription->isValid()) {
      UserCommandMessage question = setUpQuestion(id, link_question::kStart);
      const auto portal = subscription->getPortalSubscription();
      question.setParam(link_question::kDirection, portal->getTransferDirection());
      // Whose files: the portal and the account its key belongs to.
      if (!portal->getPortalUrl().empty())
        question.setParam(link_question::kServers,
                          UserCommandMessage::encodeStringList({portal->getPortalUrl()}));
      question.setParam(link_question::kAccount, subscription->getEmailAddress());
      if (!portal->getFolder().empty())
        question.setParam(link_question::kFolders,
                          UserCommandMessage::encodeStringList({portal->getFolder()}));
      askIfLinked(
          request, std::move(question),
          [this, subscription, request, id] {
            if (!request.linkHost.empty()) {
              // Agreed: only now is its key kept.
              forgetLinkKey(request, id);
              if (!storeKey(request, id, subscription->getToken())) return;
            }
            // The picks made for it are its own before it starts.
            tellNamed(request, id, subscription->getPortalSubscription().get());
            publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_VALID));
            sendSuccessResponse(request);
          },
          [this, request, id] { forgetLinkKey(request, id); });
      return;
    }
  }
  forgetLinkKey(request, id);
  removeKeyIf(id, subscription->getToken());
  helper_->invalidateToken(subscription);
  publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID));
  sendErrorResponse(answered ? kInvalid : (response ? response->getBody() : std::string()),
                    request);
}

void AutoDeliveryInitBrowser::handleTerminateAutoDeliveryRequest(const SessionMessage& request) {
  Json::Value content;
  const std::string id =
      begin("Auto Delivery was disabled.",
            "handleTerminateAutoDeliveryRequest(msg), msg.context = ", request, content);
  if (id.empty()) return;
  if (!request.linkHost.empty()) {
    if (!setUpBy(request, id)) {
      forgetLinkKey(request, id);
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("Auto delivery ", id, " not ended for a link (push service ",
                      request.linkHost, "): ", kNotThisLinks);
      }
      sendErrorResponse(kNotThisLinks, request);
      return;
    }
    end(request, id);
    return;
  }
  if (mayEndUnasked(request, id)) {
    end(request, id);
    return;
  }
  // Any page of the domain may ask: one that did not set it up does not end
  // the user's subscription (and then give a key of its own) unasked.
  std::weak_ptr<AutoDeliveryInitBrowser> weak = weak_from_this();
  ask(
      request, setUpQuestion(id, link_question::kEnd),
      [weak, request, id] {
        if (const auto self = weak.lock()) self->end(request, id);
      },
      nullptr, kEndRejected);
}

bool AutoDeliveryInitBrowser::mayEndUnasked(const SessionMessage& request, const std::string& id) {
  const auto config = ioc::Container::get<IJsonConfig>();
  if (!config->hasStoredToken(id)) return true;
  if (setUpBy(request, id)) return true;
  // The site recorded with the key stored now: a key kept aside opens to
  // none, and one recorded with another key names no one.
  return !request.pageOrigin.empty() &&
         ChosenFolders().setUpBy(id, config->getToken(id)) == request.pageOrigin;
}

void AutoDeliveryInitBrowser::end(const SessionMessage& request, const std::string& id) {
  DVUserSubscription subscription;
  subscription.setAutoDeliveryId(id);
  helper_->removeToken(id);
  // Ended: a key of it kept aside is not taken back later.
  ioc::Container::get<IJsonConfig>()->removeKeptAside(id);
  // Its picks went with its key: a key stored for the id later has none.
  ChosenFolders().forget(id);
  {
    std::lock_guard<std::mutex> lock(pagesMutex_);
    setUpBy_.erase(id);
  }
  const bool running =
      ioc::Container::get<ITransferEventDelegator>()->isAutoDeliveryTransferRunning(id);
  publishResponse(
      formatter_.formatTerminateAutoDeliveryResponse(request, running ? "true" : "false"));
  publishEvent(subscription.toCommandMessage(UserCommandType::AUTO_DELIVERY_TERMINATE));
}

void AutoDeliveryInitBrowser::publishEvent(const UserCommandMessage& message) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("publish event: ", UserCommandMessage::typeName(message.getType()));
  ioc::Container::get<IEventNotifier>()->notify(message);
}

void AutoDeliveryInitBrowser::sendSuccessResponse(const SessionMessage& request) {
  publishResponse(
      formatter_.formatResponse(request, formatter_.formatStatus(MessageFormatter::kSuccess, "")));
}

void AutoDeliveryInitBrowser::sendErrorResponse(const std::string& error,
                                                const SessionMessage& request) {
  publishResponse(
      formatter_.formatResponse(request, formatter_.formatStatus(MessageFormatter::kFail, error)));
}

void AutoDeliveryInitBrowser::publishResponse(const SessionMessage& response) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("PUBLISH response message for: ", response.context, "\n",
                   formatter_.toMaskedJsonString(response));
  }
  if (publish_) publish_(response);
}
