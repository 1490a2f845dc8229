/*
 * Holds one request as a document, root_, and a working copy of its config object,
 * transferConfig_. Both constructors end in complete(), which takes out that copy, saves it as
 * received, expands a download's destination and reads the grant. Config getters read the copy,
 * and each later write to it is put back into root_, because toJsonString writes out root_ alone.
 * A text or document that is no object leaves an empty request, so the getters and setters still
 * work on it.
 */
#include "requests/transfer_config_properties.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>

#include "foundation/fileops/file_path.h"
#include "foundation/fileops/file_path_operations.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"

namespace {

constexpr char kTransferConfig[] = "transferConfig";
constexpr char kTransferId[] = "transferId";
constexpr char kMonitorFolder[] = "monitorFolder";
constexpr char kPerformanceEndpoint[] = "app.metrics.performance.endpoint";

constexpr char kMode[] = "mode";
constexpr char kUploadMode[] = "SEND";
constexpr char kGenerateManifest[] = "generate_manifest";
constexpr char kDestinationDir[] = "destination_dir";
constexpr char kManifestEndpoint[] = "process_manifest_endpoint";
constexpr char kManifestToken[] = "process_manifest_token";
constexpr char kProxyHost[] = "http.proxy_host";
constexpr char kProxyPort[] = "http.proxy_port";
constexpr char kProxyProtocol[] = "http.proxy_protocol";
constexpr char kMessagingProvider[] = "messaging_provider";

// Requests are a few levels deep; a deeper text is refused before the reader's
// recursion costs the stack anything.
constexpr int kMaxNesting = 64;

}  // namespace

TransferConfigProperties::TransferConfigProperties(const std::string& text)
    : logger_(logger::getLogger("TransferConfigProperties")) {
  parse(text);
  complete();
}

TransferConfigProperties::TransferConfigProperties(ParsedRequest parsed)
    : logger_(logger::getLogger("TransferConfigProperties")) {
  const Json::Value& document = parsed.document;
  // Null passes as an empty request: jsoncpp turns a null value into an object at the first write
  // by key, while an array or scalar would fail there.
  if (document.isObject() || document.isNull()) {
    root_ = document;
  } else {
    refuse(json_forms::compact(document));
  }
  complete();
}

void TransferConfigProperties::complete() {
  getTransferConfig();
  // Must come before expandDestinationDir, which rewrites transferConfig_; otherwise the received
  // copy would already hold the expanded path.
  receivedConfig_ = transferConfig_;
  expandDestinationDir();
  readGrant();
}

// Leaves three states to tell apart: no grant member gives neither grant nor error, a readable one
// gives a grant, an unreadable one gives an error text and no grant.
void TransferConfigProperties::readGrant() {
  grant_.reset();
  grantError_.clear();
  if (!transferConfig_.isObject() || !transferConfig_.isMember(TransferGrant::kMember)) return;
  grant_ = TransferGrant::fromJson(transferConfig_[TransferGrant::kMember], grantError_);
}

// Keeps transferConfig_, root_ and the parsed grant_ in step. Writing the member through
// setConfigValue instead would leave grant_ at its old value, as the grant is parsed only during
// construction. receivedConfig_ stays as it was.
void TransferConfigProperties::setGrant(const TransferGrant& grant) {
  if (!transferConfig_.isObject()) transferConfig_ = Json::Value(Json::objectValue);
  transferConfig_[TransferGrant::kMember] = grant.toJson();
  root_[kTransferConfig] = transferConfig_;
  grant_ = grant;
  grantError_.clear();
}

void TransferConfigProperties::parse(const std::string& text) {
  Json::Value parsed;
  const bool ok =
      json_forms::parse(text, parsed, {.collectComments = false, .maxDepth = kMaxNesting - 1});
  // The text null is accepted as an empty request, which is also what toJsonString writes for one.
  if (ok && (parsed.isObject() || parsed.isNull())) {
    root_ = std::move(parsed);
    return;
  }
  refuse(text);
}

void TransferConfigProperties::refuse(const std::string& text) {
  // An array or a scalar is held as an empty document: requests are objects.
  root_ = Json::Value();
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("Error occurred parsing transfer config:", secrets::maskJsonText(text));
  }
}

// Stores instead of returning. When the member is no object, transferConfig_ stays null and root_
// keeps the odd member until the first config write replaces it.
void TransferConfigProperties::getTransferConfig() {
  const Json::Value member = values_.getValue(root_, kTransferConfig, Json::Value());
  if (member.isObject()) transferConfig_ = member;
}

void TransferConfigProperties::expandDestinationDir() {
  const std::string dest = getDestinationDir();
  if (dest.empty() || !isDownload()) return;  // an upload's names a remote folder
  FilePathOperations operations;
  const std::string expanded = operations.expandPath(fileops::FilePath(dest));
  if (operations.containsRelativeItems(dest) && logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("expanded ", kEnginePrefix, kDestinationDir, " in transfer config from \"", dest,
                   "\" to \"", expanded, "\"");
  }
  // During construction the virtual setConfigValue behind this call is the one of this class,
  // never a subclass's override.
  setEngineValue(kDestinationDir, expanded);
}

// With "transferConfig" as key, root_ would hold a text while transferConfig_ kept the old object,
// and the next config write would put that object back.
void TransferConfigProperties::setRootValue(const std::string& key, const std::string& value) {
  root_[key] = value;
}

void TransferConfigProperties::setConfigValue(const std::string& key, const std::string& value) {
  if (!transferConfig_.isObject()) transferConfig_ = Json::Value(Json::objectValue);
  transferConfig_[key] = value;
  root_[kTransferConfig] = transferConfig_;
}

std::string TransferConfigProperties::getRootString(const std::string& key) const {
  return values_.getString(root_, key, "");
}

std::string TransferConfigProperties::getConfigString(const std::string& key) const {
  return values_.getString(transferConfig_, key, "");
}

std::string TransferConfigProperties::engineString(const std::string& name) const {
  return getConfigString(kEnginePrefix + name);
}

// The dotted name is one flat key: "mode" is stored under
// "com.brevanto.interactivetransfer.engine.mode", with no nested objects.
void TransferConfigProperties::setEngineValue(const std::string& name, const std::string& value) {
  setConfigValue(kEnginePrefix + name, value);
}

std::string TransferConfigProperties::getTransferId() const { return getRootString(kTransferId); }

void TransferConfigProperties::setTransferId(const std::string& id) { setRootValue(kTransferId, id); }

bool TransferConfigProperties::isDownload() const { return engineString(kMode) != kUploadMode; }

std::string TransferConfigProperties::getMode() const { return engineString(kMode); }

std::optional<TransferDirection> TransferConfigProperties::getDirection() const {
  return transfer_direction::fromWord(getRootString(transfer_direction::kMember));
}

void TransferConfigProperties::setDirection(TransferDirection direction) {
  setRootValue(transfer_direction::kMember, transfer_direction::word(direction));
  setEngineValue(kMode, transfer_direction::mode(direction));
}

std::string TransferConfigProperties::directionConflict() const {
  // Tests for the member, not for its text: a direction that is a number reads as "" and must be
  // refused below, while a missing one passes.
  if (!root_.isObject() || !root_.isMember(transfer_direction::kMember)) return {};
  const std::string named = getRootString(transfer_direction::kMember);
  const std::optional<TransferDirection> declared = transfer_direction::fromWord(named);
  if (!declared) return "the request's direction \"" + named + "\" is neither upload nor download";
  // With no mode, "download" agrees and "upload" conflicts, since ofMode("") is a download.
  if (*declared == transfer_direction::ofMode(getMode())) return {};
  return "the request's direction \"" + named + "\" contradicts its mode \"" + getMode() + "\"";
}

bool TransferConfigProperties::isGenerateManifest() const { return engineString(kGenerateManifest) == "true"; }

std::string TransferConfigProperties::getDestinationDir() const { return engineString(kDestinationDir); }

std::string TransferConfigProperties::getProcessManifestEndpoint() const { return engineString(kManifestEndpoint); }

std::string TransferConfigProperties::getProcessManifestToken() const { return engineString(kManifestToken); }

void TransferConfigProperties::setProxyHost(const std::string& host) { setEngineValue(kProxyHost, host); }

void TransferConfigProperties::setProxyPort(const std::string& port) { setEngineValue(kProxyPort, port); }

void TransferConfigProperties::setProxyProtocol(const std::string& protocol) {
  setEngineValue(kProxyProtocol, protocol);
}

std::string TransferConfigProperties::getProxyHost() const { return engineString(kProxyHost); }

std::string TransferConfigProperties::getProxyPort() const { return engineString(kProxyPort); }

std::string TransferConfigProperties::getProxyProtocol() const { return engineString(kProxyProtocol); }

std::string TransferConfigProperties::getMessagingProvider() const { return engineString(kMessagingProvider); }

std::string TransferConfigProperties::getPerformanceEndpoint() const {
  return getConfigString(kPerformanceEndpoint);
}

std::string TransferConfigProperties::getMonitorFolder() const { return getRootString(kMonitorFolder); }

std::string TransferConfigProperties::toJsonString() const {
  Json::StreamWriterBuilder builder;
  // No indentation keeps the document on one line. Line breaks inside strings are written as
  // escapes, so the final line feed is the only raw one and can end the message.
  builder["indentation"] = "";
  // A document handed in may carry the comments its reader kept; none travel.
  builder["commentStyle"] = "None";
  return Json::writeString(builder, root_) + "\n";
}
