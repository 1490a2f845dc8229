#pragma once
// The page's view of a transfer event: each marshaller turns the events of
// one category into the event message the browser page receives, its context
// naming the kind of event ("jhx_plugin_..." or "korb_...") and its content a
// compact JSON object whose members are all strings (numbers as decimal
// text). The texts and members are the page's and stay as they are. A context
// left empty means the page has no message for that event.
//
// Marshallers keep no state besides their fixed tables; one instance belongs
// to the thread that made it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/process/app_events.h"
#include "user/messaging/session_message.h"

class TransferEventMarshaller {
 public:
  virtual ~TransferEventMarshaller() = default;

  virtual std::string getContext(const std::shared_ptr<AppTransferEventIdentifier>& event) = 0;
  virtual std::string getContent(const std::shared_ptr<AppTransferEventIdentifier>& event) = 0;

  // An "event" message, part 1 of 1, with a new random message id, the
  // context and the content; originator and session are left for the caller.
  // Throws std::runtime_error for an event of another category's kind.
  std::shared_ptr<MessagingService::SessionMessage> toSessionMessage(
      const std::shared_ptr<AppTransferEventIdentifier>& event);
};

// Category 0: every progress report, as "jhx_plugin_transferProgress".
class ProgressEventMarshaller : public TransferEventMarshaller {
 public:
  std::string getContext(const std::shared_ptr<AppTransferEventIdentifier>& event) override;
  std::string getContent(const std::shared_ptr<AppTransferEventIdentifier>& event) override;
};

// Category 1: the transfer's state, for the states the page follows.
class StatusEventMarshaller : public TransferEventMarshaller {
 public:
  StatusEventMarshaller();
  std::string getContext(const std::shared_ptr<AppTransferEventIdentifier>& event) override;
  std::string getContent(const std::shared_ptr<AppTransferEventIdentifier>& event) override;

 private:
  std::map<std::uint32_t, std::string> contexts_;
};

// Category 2: the transfer events the page follows, each with its members.
class EventEventMarshaller : public TransferEventMarshaller {
 public:
  using ContentMaker = std::function<std::string(const AppTransferEvent&)>;

  EventEventMarshaller();
  // Its content makers are bound to this instance.
  EventEventMarshaller(const EventEventMarshaller&) = delete;
  EventEventMarshaller& operator=(const EventEventMarshaller&) = delete;

  std::string getContext(const std::shared_ptr<AppTransferEventIdentifier>& event) override;
  std::string getContent(const std::shared_ptr<AppTransferEventIdentifier>& event) override;

 private:
  std::string preTransferContent(const AppTransferEvent& event) const;
  std::string queuedContent(const AppTransferEvent& event) const;
  std::string preFileContent(const AppTransferEvent& event) const;
  std::string restartContent(const AppTransferEvent& event) const;
  std::string postTransferContent(const AppTransferEvent& event) const;

  std::map<std::uint32_t, std::string> contexts_;
  std::map<std::uint32_t, ContentMaker> contents_;
};

// Category 3: every error, as the warning "jhx_plugin_warn".
class ErrorEventMarshaller : public TransferEventMarshaller {
 public:
  std::string getContext(const std::shared_ptr<AppTransferEventIdentifier>& event) override;
  std::string getContent(const std::shared_ptr<AppTransferEventIdentifier>& event) override;
};
