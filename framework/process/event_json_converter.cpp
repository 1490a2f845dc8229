/*
 * Translates application events to JSON objects and back, with the same tables of names, keys and
 * accessors serving both directions so that writer and reader cannot drift apart. A reader first
 * passes the document through validate, then resolves names such as the category or state, and
 * builds the event only when those are known. A writer that meets a value without a name logs it
 * and leaves that member out, and the matching reader then refuses the document because the member
 * is required.
 */
#include "framework/process/event_json_converter.h"

#include <array>
#include <map>
#include <string_view>

namespace {

// Category 0 is written and read like the others, so a reader accepts every
// event a writer of this program sends.
const std::map<std::uint32_t, std::string>& categoryNames() {
  // These words are the wire format, so changing one breaks the exchange with a program that still
  // uses the old word. The map is built on first use and lives to the end of the program, so
  // pointers into it stay valid.
  static const std::map<std::uint32_t, std::string> kNames = {
      {kCategoryProgress, "progress"}, {kCategoryStatus, "status"},     {kCategoryEvent, "event"},
      {kCategoryError, "error"},       {kCategoryMetadata, "metadata"},
  };
  return kNames;
}

const std::map<std::string, std::uint32_t>& stateNumbers() {
  // Keyed by text because the reader looks states up by name; the writer, which has the number,
  // scans the few entries instead.
  static const std::map<std::string, std::uint32_t> kStates = {{"begun", SessionEvent::begun},
                                                               {"ended", SessionEvent::ended}};
  return kStates;
}

// The optional text members of "transfer_event", in the order they are written.
struct TextMember {
  // One row ties a JSON key to the getter and setter of the same property. A new text member needs
  // only a new row and a larger array size; both directions pick it up.
  const char* key;
  const std::string& (AppTransferEvent::*get)() const;
  void (AppTransferEvent::*set)(const std::string&);
};
// clang-format off
const std::array<TextMember, 12> kTextMembers = {{
    {"status",            &AppTransferEvent::getStatus,            &AppTransferEvent::setStatus},
    {"transferSize",      &AppTransferEvent::getTransferSize,      &AppTransferEvent::setTransferSize},
    {"destination",       &AppTransferEvent::getDestination,       &AppTransferEvent::setDestination},
    {"currentRetry",      &AppTransferEvent::getCurrentRetry,      &AppTransferEvent::setCurrentRetry},
    {"maxRetries",        &AppTransferEvent::getMaxRetries,        &AppTransferEvent::setMaxRetries},
    {"etaTime",           &AppTransferEvent::getEtaTime,           &AppTransferEvent::setEtaTime},
    {"logFile",           &AppTransferEvent::getLogFile,           &AppTransferEvent::setLogFile},
    {"manifestPath",      &AppTransferEvent::getManifestPath,      &AppTransferEvent::setManifestPath},
    {"connectedServer",   &AppTransferEvent::getConnectedServer,   &AppTransferEvent::setConnectedServer},
    {"usedRelay",         &AppTransferEvent::getUsedRelay,         &AppTransferEvent::setUsedRelay},
    {"transferType",      &AppTransferEvent::getTransferType,      &AppTransferEvent::setTransferType},
    {"errorPropertyName", &AppTransferEvent::getErrorPropertyName, &AppTransferEvent::setErrorPropertyName},
}};
// clang-format on

const std::array<std::string_view, kPlaneCounterCount> kPlaneCounterNames = {
    "loss_per10K",          "packets_sent",          "packets_resent",         "packets_acked",
    "packets_read",         "packets_rejected_dup",  "packets_rejected_left",  "packets_rejected_right",
    "bytes_sent",           "bytes_resent",          "bytes_acked",            "bytes_read"};

// The key of each counter of AppTransferProgressEvent::getCounters.
const std::array<std::string, kProgressCounterCount>& counterKeys() {
  // Builds the keys once, in the index order of the counters: the control plane block first, then
  // the data plane block, then three file counts. Index 0 is "ctrlplane_loss_per10K", index
  // kPlaneCounterCount is "dataplane_loss_per10K", and "files_transferred" follows at twice that
  // count. Counters and keys are matched by index alone, so reordering either side would file
  // values under wrong names without any error.
  static const std::array<std::string, kProgressCounterCount> kKeys = [] {
    std::array<std::string, kProgressCounterCount> keys;
    for (std::size_t i = 0; i < kPlaneCounterCount; ++i) {
      keys[i] = "ctrlplane_" + std::string(kPlaneCounterNames[i]);
      keys[kPlaneCounterCount + i] = "dataplane_" + std::string(kPlaneCounterNames[i]);
    }
    keys[2 * kPlaneCounterCount] = "files_transferred";
    keys[2 * kPlaneCounterCount + 1] = "files_skipped";
    keys[2 * kPlaneCounterCount + 2] = "files_failed";
    return keys;
  }();
  return kKeys;
}

// The ending brings its own punctuation, since it follows the closing quote directly, as in:
// Cannot parse "12SessionEvent". Missing key: _sid
void cannotParse(logger::logger& log, const std::string& typeName, const std::string& ending) {
  if (log.isEnabled(logger::ERROR)) log.error("Cannot parse \"", typeName, "\"", ending);
}

}  // namespace

// typeName serves only the log lines; expectedType is what the document's "type" is compared with.
// The checks run from the outside in, so each one may rely on those before it.
bool JsonConverterBase::validate(const Json::Value& in, const std::string& typeName, const std::string& expectedType,
                                 const std::vector<std::string>& requiredKeys, logger::logger& log) {
  // Null gets past this test and is refused by the next one as lacking "type". Arrays, numbers and
  // texts must stop here, because looking up a member in them is an error in the JSON library.
  if (!in.isObject() && !in.isNull()) {
    cannotParse(log, typeName, " because json is not an object");
    return false;
  }
  if (!in.isMember("type")) {
    cannotParse(log, typeName, ". Missing key: type");
    return false;
  }
  const std::string type = in["type"].asString();
  if (type != expectedType) {
    cannotParse(log, typeName, ". Invalid type: " + type);
    return false;
  }
  for (const std::string& key : requiredKeys) {
    // Only presence is tested, not kind or content. A required key holding null passes and is
    // later read as an empty text or 0.
    if (!in.isMember(key)) {
      cannotParse(log, typeName, ". Missing key: " + key);
      return false;
    }
  }
  return true;
}

JsonConverter<AppTransferEvent>::JsonConverter() : logger_(logger::getLogger("JsonConverter<AppTransferEvent>")) {}

void JsonConverter<AppTransferEvent>::toJson(const std::shared_ptr<AppTransferEvent>& event, Json::Value& out) const {
  out["type"] = "transfer_event";
  out["transfer_id"] = event->getTransferId().str();
  // The category is the one member that can be missing from the output, when its number is not in
  // the table; the rest of the event is still written.
  auto name = categoryNames().find(event->getCategory());
  if (name != categoryNames().end()) {
    out["category"] = name->second;
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("cannot format AppTransferEvent category: ", event->getCategory());
  }
  out["code"] = Json::UInt(event->getCode());
  out["code_msg"] = event->getCodeMsg();
  // All the text members are written, empty ones too, so the output has the same keys whatever the
  // event holds.
  for (const TextMember& member : kTextMembers) out[member.key] = ((*event).*member.get)();
}

std::shared_ptr<AppTransferEvent> JsonConverter<AppTransferEvent>::fromJson(const Json::Value& in) const {
  if (!validate(in, "16AppTransferEvent", "transfer_event", {"transfer_id", "category", "code", "code_msg"},
                *logger_)) {
    return nullptr;
  }
  const std::string id = in["transfer_id"].asString();
  const std::string category = in["category"].asString();
  const std::uint32_t* number = nullptr;
  // The map is keyed by number, so the name is found by a scan. The names differ from each other,
  // so at most one entry matches, and the pointer refers to a key in the static map, which
  // outlives the loop.
  for (const auto& [n, name] : categoryNames()) {
    if (name == category) number = &n;
  }
  if (number == nullptr) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("cannot to parse AppTransferEvent: unknwon category: ", category);
    }
    return nullptr;
  }
  auto event = std::make_shared<AppTransferEvent>(TransferId(id), *number);
  event->setCode(in["code"].asUInt());
  event->setCodeMsg(in["code_msg"].asString());
  // Texts that are absent do not reject the document: the lookup in a const value yields null
  // without inserting the key, and null reads as an empty string.
  for (const TextMember& member : kTextMembers) ((*event).*member.set)(in[member.key].asString());
  return event;
}

JsonConverter<AppTransferProgressEvent>::JsonConverter()
    : logger_(logger::getLogger("JsonConverter<AppTransferProgressEvent>")) {}

void JsonConverter<AppTransferProgressEvent>::toJson(const std::shared_ptr<AppTransferProgressEvent>& event,
                                                     Json::Value& out) const {
  out["type"] = "transfer_progress_event";
  out["transfer_id"] = event->getTransferId().str();
  // Written as 64-bit numbers, so sizes beyond 4 GiB keep their exact value.
  out["bytes_transferred"] = Json::UInt64(event->getBytesTransferred());
  out["bytes_total"] = Json::UInt64(event->getBytesTotal());
  out["time_remaining"] = Json::UInt64(event->getTimeRemaining());
  out["transfer_rate"] = Json::UInt64(event->getTransferRate());
  out["percent_complete"] = Json::Int(event->getPercentComplete());
  const auto& counters = event->getCounters();
  for (std::size_t i = 0; i < counters.size(); ++i) out[counterKeys()[i]] = Json::UInt64(counters[i]);
}

std::shared_ptr<AppTransferProgressEvent> JsonConverter<AppTransferProgressEvent>::fromJson(
    const Json::Value& in) const {
  // The counters are left out of the required keys; they are read with a default further down.
  if (!validate(in, "24AppTransferProgressEvent", "transfer_progress_event",
                {"transfer_id", "bytes_transferred", "bytes_total", "time_remaining", "transfer_rate",
                 "percent_complete"},
                *logger_)) {
    return nullptr;
  }
  auto event = std::make_shared<AppTransferProgressEvent>(TransferId(in["transfer_id"].asString()));
  event->setBytesTransferred(in["bytes_transferred"].asUInt64());
  event->setBytesTotal(in["bytes_total"].asUInt64());
  event->setTimeRemaining(in["time_remaining"].asUInt64());
  event->setTransferRate(in["transfer_rate"].asUInt64());
  // Only the low eight bits are kept: 100 stays 100, while 300 becomes 44. No upper limit of 100
  // is applied here.
  event->setPercentComplete(static_cast<std::uint8_t>(in["percent_complete"].asUInt() & 0xFFu));
  std::array<std::uint64_t, kProgressCounterCount> counters{};
  // A counter missing from the document counts as 0, so a sender that reports only the basic
  // progress is accepted.
  for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = in.get(counterKeys()[i], 0).asUInt64();
  event->setCounters(counters);
  return event;
}

JsonConverter<SessionEvent>::JsonConverter() : logger_(logger::getLogger("JsonConverter<SessionEvent>")) {}

void JsonConverter<SessionEvent>::toJson(const SessionEvent& event, Json::Value& out) const {
  out["type"] = "session_event";
  const char* name = nullptr;
  for (const auto& [text, number] : stateNumbers()) {
    // The pointer leads into the static map, so it is still valid after the loop.
    if (number == event.state) name = text.c_str();
  }
  if (name != nullptr) {
    out["state"] = name;
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("cannot format SessionEvent state: ", event.state);
  }
  out["_sid"] = event.sessionId;
}

std::shared_ptr<SessionEvent> JsonConverter<SessionEvent>::fromJson(const Json::Value& in) const {
  if (!validate(in, "12SessionEvent", "session_event", {"_sid", "state"}, *logger_)) return nullptr;
  const std::string sid = in["_sid"].asString();
  const std::string state = in["state"].asString();
  // The match is exact and case matters: "begun" is accepted, "Begun" is refused.
  auto found = stateNumbers().find(state);
  if (found == stateNumbers().end()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("cannot to parse SessionEvent: unknown state: ", state);
    return nullptr;
  }
  return std::make_shared<SessionEvent>(found->second, sid);
}

JsonConverter<SystemStatusEvent>::JsonConverter() : logger_(logger::getLogger("JsonConverter<SystemStatusEvent>")) {}

void JsonConverter<SystemStatusEvent>::toJson(const SystemStatusEvent& event, Json::Value& out) const {
  out["type"] = "system_status";
  // An empty status leaves an object with only its "type", which fromJson refuses for the missing
  // key.
  if (!event.status.empty()) {
    out["status"] = event.status;
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("cannot format SystemStatusEvent state: ", event.status);
  }
}

std::shared_ptr<SystemStatusEvent> JsonConverter<SystemStatusEvent>::fromJson(const Json::Value& in) const {
  if (!validate(in, "17SystemStatusEvent", "system_status", {"status"}, *logger_)) return nullptr;
  const std::string status = in["status"].asString();
  // Catches a status that is present but empty or null, which validate lets through.
  if (status.empty()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("cannot to parse SystemStateEvent: unknown state: ", status);
    return nullptr;
  }
  return std::make_shared<SystemStatusEvent>(status);
}
