/*
 * Prepares and opens engine sessions for one transfer, with the variable table as the source of
 * their settings. A connect writes the URL list to the table, creates the session from it,
 * attaches the file I/O device, optionally probes the load balancer and then opens the control
 * channel. The device stays in a member after connect, where the statistics read its disk time.
 * The table has to be set before connect or any of the property queries.
 */
#include "transferlib/engine/transfer_xvq_tamer.h"

#include <strings.h>

#include <stdexcept>

#include "transferlib/engine/jhx_io_device.h"
#include "transferlib/file_crypt_config.h"

namespace Brevanto::Dvt {
namespace {

constexpr char kUrlList[] = PROP_ENGINE_PREFIX "url_list";
constexpr char kCaCertificate[] = PROP_ENGINE_PREFIX "ca_certificate";
constexpr char kProbeLb[] = PROP_ENGINE_PREFIX "probelb";
constexpr char kMode[] = PROP_ENGINE_PREFIX "mode";
constexpr char kFileCryptConfig[] = PROP_ENGINE_PREFIX "file_crypt_config";
constexpr char kCtrCipher[] = "aes-256-ctr";

// Both outcomes share the value 1, so the result alone does not tell a caller which one happened;
// isCancelled() does.
constexpr int kNoSession = 1;
constexpr int kCancelled = 1;
constexpr int kEncryptReads = 1;
constexpr int kDecryptWrites = 0;

bool equalsIgnoringCase(const std::string& text, const char* word) {
  return strcasecmp(text.c_str(), word) == 0;
}

}  // namespace

TransferXVQTamer::TransferXVQTamer() = default;

// The session goes before the device it reads and writes through.
TransferXVQTamer::~TransferXVQTamer() { terminateSession(); }

void TransferXVQTamer::setVariableTable(std::shared_ptr<TransferVariableTable> table) {
  variables_ = std::move(table);
}

TransferVariableTable& TransferXVQTamer::table() const {
  // Reached by each property read and by connect, so a forgotten setVariableTable shows up as an
  // exception instead of a null dereference.
  if (!variables_) throw std::logic_error("the engine adapter has no variable table");
  return *variables_;
}

std::string TransferXVQTamer::property(const char* name) const { return table().get(name); }

int TransferXVQTamer::connect(const std::string& urlList) {
  table().set(kUrlList, urlList);
  createSession(table().getPropertyTable());
  if (!hasSession()) return kNoSession;
  // The builder attaches the device to currentSession(), so this has to follow the session check,
  // and it comes before the control channel opens so that the session has its file I/O by then.
  installFileIoDevice();
  if (isProbeLoadBalancer()) {
    // Any nonzero probe result ends the connect here, and the control channel is not opened.
    const int probed = probeLoadBalancer();
    // A probe ended by cancel is the cancel, as for a connect.
    if (probed != 0) return isCancelled() ? kCancelled : probed;
  }
  // The session was created from the table itself, which stays owned here; the control channel is
  // given a separate copy to own.
  return connectControlChannel(table().copyEngineProperties());
}

void TransferXVQTamer::setCaCertificate(const std::string& pem) { table().set(kCaCertificate, pem); }

void TransferXVQTamer::initLogging(const std::string& directory, const std::string& sessionName) {
  if (directory.empty())
    XVQTransferEngine::initLoggingToLogger(nullptr, sessionName);
  else
    XVQTransferEngine::initLogging(directory, sessionName);
}

void TransferXVQTamer::initLoggingToLogger(std::shared_ptr<KavlLogger> logger,
                                           const std::string& sessionName) {
  XVQTransferEngine::initLoggingToLogger(std::move(logger), sessionName);
}

session_stats TransferXVQTamer::getStats() {
  session_stats record = XVQTransferEngine::getStats();
  // Until a connect has installed a device there is nothing to ask, and the time is reported as 0.
  record.disk_read_time = fileIo_ ? fileIo_->bridge()->getReadTime() : 0;
  return record;
}

bool TransferXVQTamer::isProbeLoadBalancer() const {
  return equalsIgnoringCase(property(kProbeLb), "yes");
}

bool TransferXVQTamer::isSendMode() const { return equalsIgnoringCase(property(kMode), "SEND"); }

brevanto::jhx_io_filter_attribute_list TransferXVQTamer::getFileFilterAttributes() const {
  brevanto::jhx_io_filter_attribute_list attributes;
  const std::string setting = property(kFileCryptConfig);
  // An empty attribute list means that no filter is applied, so file contents pass through
  // unchanged.
  if (setting.empty()) return attributes;
  const FileCryptConfig config = FileCryptConfig::parse(setting);
  brevanto::jhx_io_filter_attribute attribute;
  attribute.cryptoType = kCtrCipher;
  attribute.key = config.key;
  attribute.iv = config.iv;
  attributes.push_back(attribute);
  return attributes;
}

void TransferXVQTamer::installFileIoDevice() {
  // An upload encrypts what it reads from disk and a download decrypts what it writes. Any mode
  // other than "SEND", an unset one included, takes the decrypting side.
  brevanto::jhx_io_builder builder(isSendMode() ? kEncryptReads : kDecryptWrites,
                                   std::make_shared<XvqJhxIoDeviceFactory>(),
                                   getFileFilterAttributes(), currentSession());
  fileIo_ = builder.build();
}

}  // namespace Brevanto::Dvt
