#pragma once
// One transfer request in memory: a JSON document whose root carries the
// request-level members and whose "transferConfig" object carries the transfer
// engine properties ("com.brevanto.interactivetransfer.engine." + name). Both
// programs read requests and command answers with it; BrevantoUser also
// builds and edits them.
//
// Every value written here is a JSON string, and every getter reads a string
// with the empty text as default (a member of another kind gives the empty
// text and a WARN line). A download's "destination_dir" is made absolute at
// every construction, so a request that is rebuilt keeps the same path.
// No lock: a request is completed by one thread before it is shared, and only
// read afterwards. Nothing here throws.

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/format/json_value_helper.h"
#include "foundation/logging/logger.h"
#include "requests/transfer_direction.h"
#include "requests/transfer_grant.h"

// A request a reader has already parsed, handed on instead of its text.
struct ParsedRequest {
  const Json::Value& document;
};

class TransferConfigProperties {
 public:
  // The prefix of every transfer engine property name.
  static constexpr char kEnginePrefix[] = "com.brevanto.interactivetransfer.engine.";

  explicit TransferConfigProperties(const std::string& text);
  // The request a reader has already parsed: taken as the text of it would be.
  explicit TransferConfigProperties(ParsedRequest parsed);
  virtual ~TransferConfigProperties() = default;

  // root[key] becomes the text (never use it for "transferConfig").
  virtual void setRootValue(const std::string& key, const std::string& value);
  // transferConfig[key] becomes the text; root's "transferConfig" follows.
  virtual void setConfigValue(const std::string& key, const std::string& value);

  std::string getRootString(const std::string& key) const;
  std::string getConfigString(const std::string& key) const;

  std::string getTransferId() const;
  void setTransferId(const std::string& id);

  // True unless the engine "mode" is exactly "SEND".
  bool isDownload() const;
  // The engine "mode" as text; empty when there is none.
  std::string getMode() const;
  // The root "direction": none when the request names none. A text that
  // names no direction counts as none here; directionConflict refuses it.
  std::optional<TransferDirection> getDirection() const;
  // Root "direction" and the engine "mode" it stands for, together.
  void setDirection(TransferDirection direction);
  // Why the request must not run as its engine mode says: the root
  // "direction" is no direction's word, or another than its mode's. Empty
  // when they agree, and for a request that names no direction.
  std::string directionConflict() const;

  // Root "refusal": why the receiver would not run the request, for the
  // answer that goes back (empty: not refused).
  void setRefusal(const std::string& reason) { setRootValue(kRefusal, reason); }
  std::string getRefusal() const { return getRootString(kRefusal); }
  static constexpr char kRefusal[] = "refusal";
  // True only for an engine "generate_manifest" of exactly "true".
  bool isGenerateManifest() const;
  std::string getDestinationDir() const;
  std::string getProcessManifestEndpoint() const;
  std::string getProcessManifestToken() const;

  void setProxyHost(const std::string& host);
  void setProxyPort(const std::string& port);
  void setProxyProtocol(const std::string& protocol);
  std::string getProxyHost() const;
  std::string getProxyPort() const;
  std::string getProxyProtocol() const;

  // transferConfig "app.autodelivery.id": the subscription an auto-delivery
  // request is for. Only the user program sets it, never a page
  // (property_policy.h); the transfer client lets such a download into a
  // folder the user picked for that one subscription.
  static constexpr char kAutoDeliveryId[] = "app.autodelivery.id";
  std::string getAutoDeliveryId() const { return getConfigString(kAutoDeliveryId); }

  // transferConfig "app.grant": what the user agreed to for this transfer,
  // read once with the request (transfer_grant.h). None when the request
  // names none or names one that cannot be read (getGrantError says why).
  // Only the user program sets it, never a page (property_policy.h).
  const std::optional<TransferGrant>& getGrant() const { return grant_; }
  const std::string& getGrantError() const { return grantError_; }
  void setGrant(const TransferGrant& grant);

  std::string getMessagingProvider() const;
  std::string getPerformanceEndpoint() const;
  std::string getMonitorFolder() const;

  // The whole document, for serialising the request.
  const Json::Value& getRoot() const { return root_; }
  // The "transferConfig" object exactly as the text carried it, before any
  // change here (a download's destination made absolute): what the transfer
  // client checks and hands to the engine. Null when it had none (or not as
  // an object).
  const Json::Value& getReceivedConfig() const { return receivedConfig_; }
  // The request as it travels on the local link: one line of compact JSON
  // followed by a line feed.
  std::string toJsonString() const;

 private:
  void parse(const std::string& text);
  void refuse(const std::string& text);
  void complete();
  void getTransferConfig();
  void readGrant();
  void expandDestinationDir();
  std::string engineString(const std::string& name) const;
  void setEngineValue(const std::string& name, const std::string& value);

  Json::Value root_;
  Json::Value transferConfig_;
  Json::Value receivedConfig_;
  std::optional<TransferGrant> grant_;
  std::string grantError_;
  std::shared_ptr<logger::logger> logger_;
  JsonValueHelper values_;
};
