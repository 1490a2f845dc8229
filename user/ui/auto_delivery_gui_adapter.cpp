/*
 * Keeps a model of portals and their subscriptions and turns each bus message into a message for
 * the menu. A handler reads the subscription, finds or changes its item under menuMutex_, builds
 * the outgoing message while still holding the lock, and sends it after release. A changed status
 * goes out as one line, addressed by the number buildMenuMessage last gave it; an added or removed
 * item rebuilds the block and renumbers its lines. A subscription switched off during a transfer
 * stays in the model until that transfer's closing event.
 */
#include "user/ui/auto_delivery_gui_adapter.h"

#include <cctype>
#include <exception>
#include <iomanip>
#include <optional>
#include <sstream>

#include "foundation/format/byte_formatter.h"
#include "requests/subscription/dv_user_subscription.h"

namespace ui {

namespace {

// Sets a subscription's lines off from the portal address above them, which has no indent.
constexpr char kIndent[] = "    ";

struct Key {
  std::string portal;
  std::string id;
  std::string direction;
};

// The subscription a message names; none (logged) when it cannot be read.
std::optional<DVUserSubscription> subscriptionOf(const UserCommandMessage& message,
                                                 logger::logger& log) {
  // The constructor throws on a message it cannot read. Catching that here lets the handlers drop
  // the message with a plain test for an empty optional.
  try {
    return DVUserSubscription(message);
  } catch (const std::exception& e) {
    if (log.isEnabled(logger::ERROR))
      log.error("Cannot read the auto-delivery subscription of ",
                UserCommandMessage::typeName(message.getType()), ": ", e.what());
    return std::nullopt;
  }
}

// Any direction other than kUpload gets the download text. makeMenuItem applies the same test to
// its direction line, so the two lines agree.
std::string waitingLine(const std::string& direction) {
  return std::string(kIndent) + (direction == subscription_keys::kUpload
                                     ? "Waiting for folder changes"
                                     : "Waiting for portal updates");
}

// Reads digits up to the first other character: "1536 B" gives 1536 and "12.7" gives 12. Empty
// text, or text that starts with something else, such as a sign or a space, gives 0.
std::uint64_t leadingNumber(const std::string& text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    // isdigit is defined only for unsigned char values and EOF, so a char that may be negative is
    // cast first.
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

AutoDeliveryGuiAdapter::AutoDeliveryGuiAdapter(BusLookup bus)
    : bus_(std::move(bus)), logger_(logger::getLogger("AutoDeliveryGuiAdapter")) {}

AutoDeliveryGuiAdapter::~AutoDeliveryGuiAdapter() {
  // Comes before the unsubscription, so a delivery already queued no longer reaches a handler
  // while the adapter is being taken down.
  presence_.leave();
  // The bus lookup may throw, and an exception leaving a destructor would end the program.
  try {
    unsubscribe();
  } catch (...) {
    // The bus is gone with its subscriptions.
  }
}

// Call it once per unsubscribe: a second call would register each handler again and handle every
// message twice. A lookup that throws passes to the caller before any row is subscribed.
void AutoDeliveryGuiAdapter::subscribe() {
  std::shared_ptr<IEventNotifier> bus = bus_();
  using Handler = void (AutoDeliveryGuiAdapter::*)(const UserCommandMessage&);
  const std::pair<UserCommandType, Handler> table[] = {
      {UserCommandType::AUTO_DELIVERY_PROGRESS_EVENT, &AutoDeliveryGuiAdapter::handleProgressEvent},
      {UserCommandType::AUTO_DELIVERY_POST_TRANSFER_EVENT,
       &AutoDeliveryGuiAdapter::handlePostTransferEvent},
      {UserCommandType::AUTO_DELIVERY_CONFIGURED, &AutoDeliveryGuiAdapter::handleConfigured},
      {UserCommandType::AUTO_DELIVERY_NOT_CONFIGURED, &AutoDeliveryGuiAdapter::handleNotConfigured},
  };
  for (const auto& row : table) {
    const Handler handler = row.second;
    // The ids are kept because unsubscribe can take the handlers off the bus only by id.
    subscriptions_.push_back(bus->subscribe(row.first, presence_.bind(handler)));
  }
}

void AutoDeliveryGuiAdapter::unsubscribe() {
  // Returns before the bus lookup, so the destructor needs no bus after an explicit unsubscribe.
  if (subscriptions_.empty()) return;
  // The ids leave the member before the lookup. If that throws, they are dropped and a later call
  // has nothing to do.
  std::vector<std::uint64_t> ids = std::move(subscriptions_);
  subscriptions_.clear();
  std::shared_ptr<IEventNotifier> bus = bus_();
  for (const std::uint64_t id : ids) bus->unsubscribe(id);
}

// The new item counts as configured and not transferring. Its statusLineIndex stays 0 until
// buildMenuMessage numbers it, so an item must go through there before a single-line update can
// address it.
AutoDeliveryMenuItem AutoDeliveryGuiAdapter::makeMenuItem(const DVUserSubscription& subscription) {
  const auto portal = subscription.getPortalSubscription();
  const std::string direction = portal->getTransferDirection();
  AutoDeliveryMenuItem item;
  item.directionLine = std::string(kIndent) +
                       (direction == subscription_keys::kUpload ? "Auto upload" : "Auto download");
  item.statusLine = waitingLine(direction);
  item.folderLine = std::string(kIndent) + portal->getFolder();
  return item;
}

std::string AutoDeliveryGuiAdapter::formatProgress(const UserCommandMessage& progress) {
  const ByteFormatter bytes;
  std::ostringstream text;
  // setw holds for the next output only, so it is repeated for the second amount. It pads short
  // amounts on the left to nine characters and never cuts longer ones, which keeps the slash in
  // place as the numbers grow.
  text << kIndent << std::setw(9)
       << bytes.formatBytes(leadingNumber(progress.getParam("bytesTransferred")), 1) << "/"
       << std::setw(9) << bytes.formatBytes(leadingNumber(progress.getParam("totalBytes")), 1)
       << "  " << progress.getParam("percentComplete") << " %";
  return text.str();
}

// Numbers the lines from 0 and stores each status line's number in the model. For one portal with
// two subscriptions, the first held, the address is 0, the held one takes 1 to 3 with its confirm
// line at 4, and the second takes 5 to 7 with its status at 6. The key "confirm-folder.4" then
// carries the first one's id.
UserCommandMessage AutoDeliveryGuiAdapter::buildMenuMessage() {
  if (portalMenus_.empty()) return UserCommandMessage(UserCommandType::GUI_HIDE_AUTO_DELIVERY_MENU);
  UserCommandMessage message(UserCommandType::GUI_UPDATE_AUTO_DELIVERY);
  std::uint32_t line = 0;
  for (auto& [portal, instance] : portalMenus_) {
    message.setParam(std::to_string(line++), portal);
    for (auto& [id, item] : instance->menuItems) {
      message.setParam(std::to_string(line), item.directionLine);
      message.setParam(std::to_string(line + 1), item.statusLine);
      // Single-line updates use this number later, so a change that adds or removes lines must
      // rebuild the block, or they would overwrite the wrong line.
      item.statusLineIndex = line + 1;
      message.setParam(std::to_string(line + 2), item.folderLine);
      line += 3;
      if (item.confirmsFolder) {
        message.setParam(std::to_string(line), std::string(kIndent) + kConfirmFolderLine);
        message.setParam(kConfirmFolderKey + std::to_string(line), id);
        ++line;
      }
    }
  }
  return message;
}

// Called without the mutex. A failure is logged and goes no further; the model keeps its change,
// so the next whole block still shows it.
void AutoDeliveryGuiAdapter::send(const UserCommandMessage& message) {
  try {
    bus_()->notify(message);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no command bus for the auto-delivery menu: ", e.what());
  }
}

// Updates only items that handleConfigured has added; progress for an unknown portal or id is
// logged and dropped.
void AutoDeliveryGuiAdapter::handleProgressEvent(const UserCommandMessage& message) {
  const auto subscription = subscriptionOf(message, *logger_);
  if (!subscription) return;
  const std::string portal = subscription->getPortalSubscription()->getPortalUrl();
  const std::string id = subscription->getAutoDeliveryId();
  UserCommandMessage out(UserCommandType::GUI_UPDATE_AUTO_DELIVERY_PROGRESS);
  {
    std::lock_guard<std::mutex> lock(menuMutex_);
    const auto found = portalMenus_.find(portal);
    if (found == portalMenus_.end()) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Cannot handle progress event because portal \"", portal,
                       "\" was not found in list of menu items");
      return;
    }
    const auto item = found->second->menuItems.find(id);
    if (item == found->second->menuItems.end()) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Cannot handle progress event because Auto Delivery ID \"", id,
                       "\" was not found in list of menu items");
      return;
    }
    item->second.statusLine = formatProgress(message);
    // Makes handleNotConfigured put off the removal until the transfer has ended.
    item->second.isTransferring = true;
    out.setParam(std::to_string(item->second.statusLineIndex), item->second.statusLine);
  }
  send(out);
}

void AutoDeliveryGuiAdapter::handlePostTransferEvent(const UserCommandMessage& message) {
  const auto subscription = subscriptionOf(message, *logger_);
  if (!subscription) return;
  const std::string portal = subscription->getPortalSubscription()->getPortalUrl();
  const std::string id = subscription->getAutoDeliveryId();
  UserCommandMessage out;
  {
    std::lock_guard<std::mutex> lock(menuMutex_);
    const auto found = portalMenus_.find(portal);
    if (found == portalMenus_.end()) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Cannot handle post-transfer event because portal \"", portal,
                       "\" was not found in list of menu items");
      return;
    }
    auto& items = found->second->menuItems;
    const auto item = items.find(id);
    if (item == items.end()) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Cannot handle post-transfer event because Auto Delivery ID \"", id,
                       "\" was not found in list of menu items");
      return;
    }
    // handleNotConfigured cleared this flag during the transfer, so the removal it put off happens
    // now. The lines below move up, hence the whole block instead of one line.
    if (!item->second.isConfigured) {
      items.erase(item);
      // A portal without subscriptions goes too, or its address line would remain. When it was the
      // last one, buildMenuMessage returns the hide message.
      if (items.empty()) portalMenus_.erase(found);
      out = buildMenuMessage();
    } else {
      item->second.statusLine =
          waitingLine(subscription->getPortalSubscription()->getTransferDirection());
      item->second.isTransferring = false;
      out = UserCommandMessage(UserCommandType::GUI_UPDATE_AUTO_DELIVERY_PROGRESS);
      out.setParam(std::to_string(item->second.statusLineIndex), item->second.statusLine);
    }
  }
  send(out);
}

// A repeated message for the same id replaces the whole item. That also sets isConfigured again,
// so a subscription switched off and on during a transfer is not removed when the transfer ends.
void AutoDeliveryGuiAdapter::handleConfigured(const UserCommandMessage& message) {
  const auto subscription = subscriptionOf(message, *logger_);
  if (!subscription) return;
  const std::string portal = subscription->getPortalSubscription()->getPortalUrl();
  UserCommandMessage out;
  {
    std::lock_guard<std::mutex> lock(menuMutex_);
    // For a new portal the lookup inserts a null pointer, which the next line fills before use.
    auto& instance = portalMenus_[portal];
    if (!instance) instance = std::make_shared<AutoDeliveryPortalMenuInstance>();
    AutoDeliveryMenuItem item = makeMenuItem(*subscription);
    // A subscription that does not run says why on its status line.
    const std::string held = message.getParam(subscription_keys::kHeld);
    // The held text replaces the waiting line, and the flag makes buildMenuMessage add the confirm
    // line. A later message without the text builds a plain item, and both disappear.
    if (!held.empty()) {
      item.statusLine = std::string(kIndent) + held;
      item.confirmsFolder = true;
    }
    instance->menuItems[subscription->getAutoDeliveryId()] = item;
    out = buildMenuMessage();
  }
  send(out);
}

// An unknown portal or id is ignored without a log entry, as there is nothing to remove. No
// message goes out for it, nor for a removal put off.
void AutoDeliveryGuiAdapter::handleNotConfigured(const UserCommandMessage& message) {
  const auto subscription = subscriptionOf(message, *logger_);
  if (!subscription) return;
  const std::string portal = subscription->getPortalSubscription()->getPortalUrl();
  UserCommandMessage out;
  {
    std::lock_guard<std::mutex> lock(menuMutex_);
    const auto found = portalMenus_.find(portal);
    if (found == portalMenus_.end()) return;
    auto& items = found->second->menuItems;
    const auto item = items.find(subscription->getAutoDeliveryId());
    if (item == items.end()) return;
    if (item->second.isTransferring) {
      // Stays until its transfer's post-transfer event removes it.
      item->second.isConfigured = false;
      return;
    }
    items.erase(item);
    if (items.empty()) portalMenus_.erase(found);
    out = buildMenuMessage();
  }
  send(out);
}

}  // namespace ui
