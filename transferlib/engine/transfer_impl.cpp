/*
 * Runs one transfer on a worker thread. Settings gather in properties_ until start() copies them
 * to the variable table, checks them and launches run(), which makes attempts through
 * runAttempts(), settles a final state, publishes the closing event and then posts statistics. The
 * caller's thread and the worker share the atomic state_, which setState() changes and announces,
 * and runActive_, which runMutex_ guards and waitForCompletion() waits on. cancel() may come from
 * another thread: it raises cancelFlag_, wakes a restart delay and stops the engine. Once a final
 * state is reached, start() refuses to run the object again.
 */
#include "transferlib/engine/transfer_impl.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "engine/runtime/fs.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/thread.h"
#include "engine/session/file_list.h"
#include "engine/session/session.h"
#include "platform/xdg_folders.h"
#include "transferlib/api_request_factory.h"
#include "transferlib/backoff_delay.h"
#include "transferlib/transfer_library.h"
#include "transferlib/transfer_stats_builder.h"
#include "transferlib/transfer_stats_generator.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

// These names are built during static initialization, before main. fullName must therefore not
// depend on a non-constant global of another source file, because the order between files is not
// defined.
const std::string kDestinationDir = TransferProperties::fullName("destination_dir");
const std::string kLogging = TransferProperties::fullName("logging");
const std::string kLoggingPath = TransferProperties::fullName("logging.path");
const std::string kJsId = TransferProperties::fullName("jsId");

constexpr char kAlreadyEnded[] = "The transfer has already ended";

// Both values are milliseconds. The first goes into backoffDelay together with the attempt number,
// and the second limits the result: a computed 40000 becomes a wait of 30000.
constexpr uint64_t kRestartDelayFloorMs = 10000;
constexpr uint64_t kRestartDelayCapMs = 30000;

// FAILURE is deliberately absent: it marks a failed attempt that runAttempts may still repeat,
// while FAILED ends the run. CANCELING is absent too, since run() has yet to turn it into
// CANCELED.
bool isFinal(int state) { return state == FAILED || state == CANCELED || state == COMPLETED; }

// Exit codes no restart can mend.
bool isNoRestartCode(int code) { return session_exit_is_final(code) != 0; }

// The load-balancer probe failed, or the server refused the transfer before it
// began: another end-point or a later attempt may do better.
bool isEndpointCode(int code) { return code == 63 || code == 65; }

std::string makeTransferId() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Gives log names a suffix from local time, microseconds and process id, so that names from
// different objects or processes rarely meet. The tm fields need correcting: tm_year counts from
// 1900 and tm_mon from 0, so a tm_mon of 2 prints as 03. Microseconds are padded to six digits,
// 123 becoming 000123, which keeps names in time order when sorted.
std::string makeTimeStampSuffix() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[96];
  std::snprintf(text, sizeof text, "-%d-%02d-%02d-%02d-%02d-%02d-%06d.%d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec), static_cast<int>(getpid()));
  return text;
}

void waitOnTimer(AsyncTimer& timer, std::chrono::milliseconds delay) { timer.run(delay); }

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here.
// logger_ and properties_ are built from transferId_, and properties_ also from variables_ and
// logger_, so those must stay declared ahead of their users.
TransferImpl::TransferImpl()
    : transferId_(makeTransferId()),
      engineErrors_(buildEngineErrorMap()),
      restartWait_(waitOnTimer),
      variables_(std::make_shared<TransferVariableTable>()),
      logger_(std::make_shared<KavlLogger>(transferId_)),
      engine_(std::make_shared<TransferXVQTamer>()),
      properties_(transferId_, variables_, logger_, platform::productLogFolder()) {
  // The suffix must be set before setLogFileName, which appends it to the base name.
  timeStampSuffix_ = makeTimeStampSuffix();
  setLogFileName("dvt_sdk");
  properties_.setDefaultProperties();
  engine_->setVariableTable(variables_);
  stats_.transferId = transferId_;
  stats_.direction = direction_;
  stats_.state = IDLE;
  stats_.version = "1.1";
}

TransferImpl::~TransferImpl() {
  // For an UploadImpl or DownloadImpl this is the second call, and it finds no active run and no
  // joinable worker. The list is freed after it, when no worker is left that could still use it.
  endRun();
  file_item_list_free(savedRestartList_);
}

// Stops and joins the worker. It must not run on the worker itself, as a thread cannot join
// itself, so a notification handler called there must not destroy the transfer. Calling it twice
// does no harm.
void TransferImpl::endRun() {
  // A run still going would call back into members that are about to go.
  bool active;
  {
    // The lock is dropped before cancel and join. The worker needs runMutex_ in releaseRun, so
    // joining with the lock held would deadlock.
    std::lock_guard lock(runMutex_);
    active = runActive_;
  }
  if (active) cancel();
  // This is needed even when no run is active: runActive_ drops before the statistics are posted,
  // so the worker may still be waiting for that endpoint.
  statsStop_.request_stop();
  if (worker_.joinable()) worker_.join();
}

// 0 stands for an upload and 1 for a download, as the two subclasses set it. The value goes to
// pushTransferSettings at the start and decides which destination the closing event reports.
void TransferImpl::setDirection(uint32_t direction) {
  direction_ = direction;
  std::lock_guard lock(statsMutex_);
  stats_.direction = direction;
}

// ---- Configuration ----

std::string TransferImpl::getVersion() { return "1.1 build DevBuild"; }
void TransferImpl::setFileCryptConfig(const std::string& config) {
  properties_.setFileCryptConfig(config);
}
std::string TransferImpl::getFileCryptConfig() { return properties_.getFileCryptConfig(); }
std::string TransferImpl::getTransferId() { return transferId_; }
std::string TransferImpl::getCaCertificate() { return properties_.getCaCertificate(); }
void TransferImpl::setCaCertificate(const std::string& pem) { properties_.setCaCertificate(pem); }
std::string TransferImpl::getUser() { return properties_.getUser(); }
void TransferImpl::setUser(const std::string& user) { properties_.setUser(user); }
std::string TransferImpl::getPassword() { return properties_.getPassword(); }
void TransferImpl::setPassword(const std::string& password) { properties_.setPassword(password); }
void TransferImpl::setServers(const std::string& host) { properties_.setServers(host); }
void TransferImpl::setServerAddresses(const std::vector<std::string>& hosts) {
  properties_.setServerAddresses(hosts);
}
void TransferImpl::addServerAddress(const Server& server) { properties_.addServerAddress(server); }
void TransferImpl::clearServerAddresses() { properties_.clearServerAddresses(); }
std::vector<Server> TransferImpl::getServerAddresses() { return properties_.getServerAddresses(); }
std::vector<std::string> TransferImpl::getFiles() { return properties_.getFiles(); }
void TransferImpl::setFiles(const std::vector<std::string>& files) { properties_.setFiles(files); }
void TransferImpl::addFile(const std::string& path) { properties_.addFile(path); }
void TransferImpl::removeFile(const std::string& path) { properties_.removeFile(path); }
std::string TransferImpl::getServiceData() { return properties_.getServiceData(); }
std::string TransferImpl::getStorageConfig() { return properties_.getStorageConfig(); }
void TransferImpl::setServiceData(const std::string& data) { properties_.setServiceData(data); }
void TransferImpl::setStorageConfig(const std::string& config) {
  properties_.setStorageConfig(config);
}
void TransferImpl::setRestarts(int restarts) { properties_.setRestarts(restarts); }
int TransferImpl::getRestarts() { return properties_.getRestarts(); }

// The engine gets the value that properties_ returns, which need not equal the requested one. The
// log line shows the request beside what the engine applied. If the engine reports none, the
// applied value recorded earlier stays.
void TransferImpl::setBandwidthThrottle(uint64_t bitsPerSecond) {
  const Bandwidth stored =
      properties_.setBandwidthThrottle(Bandwidth::fromBitsPerSecond(bitsPerSecond));
  // Without a session the value reaches the engine with the next one.
  if (getStatus() <= IDLE || !engine_->hasSession()) return;
  thread_attach_current();
  const Bandwidth applied = engine_->setBandwidth(stored);
  if (applied.isNone()) return;
  log(true, "Bandwidth throttle requested = %llu (bit/s), actually applied = %llu (bit/s)\n",
      static_cast<unsigned long long>(bitsPerSecond),
      static_cast<unsigned long long>(applied.bitsPerSecond()));
  properties_.setAppliedBandwidthThrottle(applied);
}

uint64_t TransferImpl::getBandwidthThrottle() {
  return properties_.getBandwidthThrottle().bitsPerSecond();
}
void TransferImpl::setBandwidthCeiling(uint64_t bits) {
  properties_.setBandwidthCeiling(Bandwidth::fromBitsPerSecond(bits));
}
uint64_t TransferImpl::getBandwidthCeiling() {
  return properties_.getBandwidthCeiling().bitsPerSecond();
}
void TransferImpl::setBandwidthFloor(uint64_t bits) {
  properties_.setBandwidthFloor(Bandwidth::fromBitsPerSecond(bits));
}
uint64_t TransferImpl::getBandwidthFloor() {
  return properties_.getBandwidthFloor().bitsPerSecond();
}
int TransferImpl::getLogLevel() { return properties_.getLogLevel(); }
void TransferImpl::setLogLevel(int level) { properties_.setLogLevel(level); }

void TransferImpl::setLogFileName(const std::string& baseName) {
  std::lock_guard lock(logNameMutex_);
  logBaseName_ = baseName;
  logFileName_ = baseName + timeStampSuffix_;
}

std::string TransferImpl::getLogFileName() {
  std::lock_guard lock(logNameMutex_);
  return logFileName_;
}

// Builds the name from the base name again and not from the current file name, so attempt numbers
// do not pile up: after the names for attempts 1 and 2 the ending is "-2", not "-1-2".
void TransferImpl::setAttemptLogFileName(int attempt) {
  std::lock_guard lock(logNameMutex_);
  logFileName_ = logBaseName_ + timeStampSuffix_ + "-" + std::to_string(attempt);
}

void TransferImpl::setLogDirectory(const std::string& directory) {
  // The engine writes its files there: only inside the product's log folder.
  properties_.checkLogDirectory(directory);
  // This follows the check, so a directory that the check rejects by throwing is neither created
  // nor stored. Mode 0700 gives access to the owner alone.
  fs_mkdir(directory.c_str(), 0700);
  std::lock_guard lock(logNameMutex_);
  logDirectory_ = directory;
}

std::string TransferImpl::getLogDirectory() {
  std::lock_guard lock(logNameMutex_);
  // The default is read on first use and then kept, so a later change of the variable no longer
  // shows here. While the variable is empty, the next call looks it up again.
  if (logDirectory_.empty()) logDirectory_ = variables_->get(kLoggingPath);
  return logDirectory_;
}

void TransferImpl::setLogHandler(KavlLogger::Handler handler) {
  logger_->setLogHandler(std::move(handler));
}
void TransferImpl::setLogCallback(std::shared_ptr<ITransferLogListener> listener) {
  logger_->setLogListener(std::move(listener));
}
void TransferImpl::setChannelLogHandler(KavlLogger::Handler handler) {
  logger_->setChannelLogHandler(std::move(handler));
}
void TransferImpl::setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) {
  logger_->setChannelLogListener(std::move(listener));
}

void TransferImpl::setProperty(const std::string& name, const std::string& value) {
  properties_.setProperty(name, value);
}
void TransferImpl::setProperty(const std::string& name, const std::string& value,
                               PropertyOrigin origin) {
  properties_.setProperty(name, value, origin);
}
std::string TransferImpl::getProperty(const std::string& name) {
  return properties_.getProperty(name);
}
void TransferImpl::setStripTargetPrefix(const std::string& prefix) {
  properties_.setStripTargetPrefix(prefix);
}
bool TransferImpl::isProbeLoadBalancer() { return properties_.isProbeLoadBalancer(); }
void TransferImpl::setProbeLoadBalancer(bool probe) { properties_.setProbeLoadBalancer(probe); }
bool TransferImpl::isUseUdpPortRange() { return properties_.isUseUdpPortRange(); }
void TransferImpl::setUseUdpPortRange(bool use) { properties_.setUseUdpPortRange(use); }
void TransferImpl::setSubfolder(const std::string& subfolder) {
  properties_.setSubfolder(subfolder);
}
void TransferImpl::setTargetFileName(const std::string& name) {
  properties_.setTargetFileName(name);
}
// The short form passes PropertyOrigin::trusted. A caller whose values have another origin must
// use the form with three arguments, or that origin is lost.
void TransferImpl::setProxy(const std::string& host, const std::string& port) {
  setProxy(host, port, PropertyOrigin::trusted);
}
void TransferImpl::setProxy(const std::string& host, const std::string& port,
                            PropertyOrigin origin) {
  properties_.setProxy(host, port, origin);
}
std::string TransferImpl::getProxy() { return properties_.getProxy(); }
void TransferImpl::setServerSideEncryption(bool encrypt) {
  properties_.setServerSideEncryption(encrypt);
}
bool TransferImpl::isServerSideEncryption() { return properties_.isServerSideEncryption(); }
bool TransferImpl::isGenerateManifest() { return properties_.isGenerateManifest(); }
void TransferImpl::setDestinationDirectory(const std::string& directory) {
  properties_.setDestinationDirectory(directory);
}

void TransferImpl::setFileCompareCallback(FileCompareCallback callback) {
  std::lock_guard lock(configMutex_);
  compareCallback_ = std::move(callback);
}
void TransferImpl::setFileFilterCallback(FileFilterCallback callback) {
  std::lock_guard lock(configMutex_);
  filterCallback_ = std::move(callback);
}
std::string TransferImpl::getTransferStatsUrl() {
  std::lock_guard lock(configMutex_);
  return statsUrl_;
}
void TransferImpl::setTransferStatsUrl(const std::string& url) {
  std::lock_guard lock(configMutex_);
  statsUrl_ = url;
}
void TransferImpl::setNetworkInfoProvider(std::shared_ptr<NetworkInfoProvider> provider) {
  std::lock_guard lock(configMutex_);
  networkInfo_ = std::move(provider);
}
// An empty function restores the timer wait, so runAttempts can call restartWait_ without a test.
// A replacement should return once the timer it receives is cancelled: cancel() relies on that to
// end the delay, and a destructor joining the worker would otherwise sit through the rest of it.
void TransferImpl::setRestartWait(RestartWait wait) {
  std::lock_guard lock(configMutex_);
  restartWait_ = wait ? std::move(wait) : RestartWait(waitOnTimer);
}

// ---- States and notifications ----

int TransferImpl::getStatus() { return state_.load(); }

// Changes the state and notifies once per real change; false means nothing changed. With
// keepFinal, a state above FAILURE is left alone, so this relies on the numeric order of the
// states.
bool TransferImpl::setState(int state, bool keepFinal) {
  int current = state_.load();
  do {
    if (current == state || (keepFinal && current > FAILURE)) return false;
  } while (!state_.compare_exchange_weak(current, state));
  notifyStateChange(state);
  return true;
}

void TransferImpl::notifyStateChange(int state) {
  publishNotification(
      kTransferStateNotification,
      std::make_shared<TransferStateEvent>(static_cast<TransferState>(state), transferId_));
}

void TransferImpl::publishEvent(TransferEventType type,
                                const std::map<std::string, std::string>& attributes,
                                const std::string& message) {
  // These three kinds announce work that is about to begin. Once the state has passed FAILURE they
  // are dropped, so that a subscriber does not hear of a new file after a cancel or the end. Other
  // kinds, such as the closing event, still go out.
  const bool beforeTheEnd =
      type == PRE_TRANSFER_EVENT || type == TRANSFER_QUEUED || type == PRE_FILE_EVENT;
  if (beforeTheEnd && getStatus() > FAILURE) return;
  publishNotification(kTransferEventNotification,
                      std::make_shared<TransferEvent>(type, transferId_, attributes, message));
}

void TransferImpl::publishError(std::shared_ptr<TransferError> error) {
  {
    std::lock_guard lock(attemptCauseMutex_);
    attemptErrorPublished_ = true;
  }
  publishNotification(kTransferErrorNotification, std::move(error));
}

void TransferImpl::subscribeForTransferEvents(EventHandler handler) {
  signal_.connect(kTransferEventNotification, std::move(handler));
}
void TransferImpl::subscribeForTransferProgress(ProgressHandler handler) {
  signal_.connect(kTransferProgressNotification, std::move(handler));
}
void TransferImpl::subscribeForTransferStateEvents(StateHandler handler) {
  signal_.connect(kTransferStateNotification, std::move(handler));
}
void TransferImpl::subscribeForTransferErrors(ErrorHandler handler) {
  signal_.connect(kTransferErrorNotification, std::move(handler));
}

// One listener per kind: a later one replaces the earlier, and the slot that
// feeds it is connected once, so each notification reaches it once.
template <typename Notification>
void TransferImpl::subscribeListener(TransferNotificationType kind,
                                     ITransferNotificationListener* listener) {
  bool connected;
  {
    // Test and insertion share one lock, so of two threads registering the same kind just one
    // connects the slot. A null listener also counts as registered: it mutes the kind, and a later
    // listener is fed through the same slot.
    std::lock_guard lock(listeners_->mutex);
    connected = listeners_->byKind.count(kind) != 0;
    listeners_->byKind[kind] = listener;
  }
  if (connected) return;
  const bool stateEvents = kind == kTransferStateNotification;
  // The slot captures shared pointers and not this, so the table and the logger live as long as
  // the slot does. The listener itself is a raw pointer that the caller owns and must keep alive
  // while it is registered.
  signal_.connect(kind, [listeners = listeners_, logger = logger_, kind,
                         stateEvents](std::shared_ptr<Notification> notification) {
    ITransferNotificationListener* target;
    {
      // The target is copied and the lock released before the call, so a listener may register
      // another one from inside onNotification. It also means that a listener just replaced can
      // still receive a notification already on its way.
      std::lock_guard lock(listeners->mutex);
      target = listeners->byKind[kind];
    }
    if (!target || !notification) return;
    if (stateEvents) logger->log("Processing transfer state event\n");
    target->onNotification(static_cast<const TransferNotification&>(*notification));
    if (stateEvents) logger->log("Processing transfer state event - done\n");
  });
}

void TransferImpl::subscribeForTransferEvents(ITransferNotificationListener* listener) {
  subscribeListener<TransferEvent>(kTransferEventNotification, listener);
}
void TransferImpl::subscribeForTransferProgress(ITransferNotificationListener* listener) {
  subscribeListener<TransferProgress>(kTransferProgressNotification, listener);
}
void TransferImpl::subscribeForTransferStateEvents(ITransferNotificationListener* listener) {
  log(false, "Registering transfer state events handler\n");
  subscribeListener<TransferStateEvent>(kTransferStateNotification, listener);
}
void TransferImpl::subscribeForTransferErrors(ITransferNotificationListener* listener) {
  subscribeListener<TransferError>(kTransferErrorNotification, listener);
}

// Takes printf formats. With always set the line goes to writeLog, otherwise to log. An empty or
// failed format still passes on an empty line.
void TransferImpl::log(bool always, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string line;
  // vsnprintf returns the length needed without the closing zero, so 2047 characters still fit and
  // 2048 do not. For 3000, the string grows to 3001 to hold the zero, is filled, then cut back to
  // 3000. The first pass used up args, hence the second va_start.
  if (length >= static_cast<int>(sizeof buffer)) {
    line.resize(static_cast<size_t>(length) + 1);
    va_start(args, format);
    std::vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    line.resize(static_cast<size_t>(length));
  } else if (length > 0) {
    line.assign(buffer, static_cast<size_t>(length));
  }
  if (always)
    logger_->writeLog(line);
  else
    logger_->log(line);
}

// ---- Statistics ----

TransferStats TransferImpl::getStats() {
  std::lock_guard lock(statsMutex_);
  refreshStats();
  return stats_;
}

// The caller must hold statsMutex_. The host and address lookups take configMutex_ inside it, so
// code that already holds configMutex_ must not call getStats().
void TransferImpl::refreshStats() {
  stats_.hostName = getHostName();
  stats_.ipAddress = getIpAddress();
  stats_.transferId = transferId_;
  stats_.direction = direction_;
  stats_.state = static_cast<uint32_t>(getStatus());
  stats_.connectedServer = connectedServer_;
  stats_.version = "1.1";
}

TransferStats TransferImpl::getFileStatusList() {
  // Locks are taken in the order sessionMutex_, statsMutex_, configMutex_; taking them the other
  // way round elsewhere could deadlock. run() clears the saved list under the same sessionMutex_.
  std::lock_guard session(sessionMutex_);
  TransferStats stats = getStats();
  // Up to CANCELING, a live session supplies the list. After the end, or between sessions, the
  // copy saved earlier answers instead.
  if (getStatus() <= CANCELING && engine_->hasSession())
    stats.fileStatusList = engine_->getFileStatusList();
  else
    stats.fileStatusList = savedFileStatusList_;
  return stats;
}

std::string TransferImpl::getHostName() {
  std::shared_ptr<NetworkInfoProvider> provider;
  {
    // The pointer is copied so that the provider is called without configMutex_ and stays alive if
    // it is replaced meanwhile. Without one of its own, the transfer uses the library's, and
    // without either the name is empty.
    std::lock_guard lock(configMutex_);
    provider = networkInfo_;
  }
  if (!provider) provider = TransferLibrary::getNetworkInfoProvider();
  return provider ? provider->getHostName() : std::string();
}

NetworkConnectionInfo TransferImpl::getNetworkInfo() {
  std::shared_ptr<NetworkInfoProvider> provider;
  {
    std::lock_guard lock(configMutex_);
    provider = networkInfo_;
  }
  if (!provider) provider = TransferLibrary::getNetworkInfoProvider();
  if (!provider) return {};
  const uint32_t options = provider->getOptions();
  // The address lookup is switched off for this one call. If the provider's owner had already set
  // the option, it is left set afterwards.
  const bool wasSet = (options & NETINFO_OPT_SKIP_IPLOOKUP) != 0;
  if (!wasSet) provider->setOptions(options | NETINFO_OPT_SKIP_IPLOOKUP);
  log(false, "-- NOTE: NETINFO_OPT_SKIP_IPLOOKUP is set\n");
  NetworkConnectionInfo info = provider->getNetworkInfo();
  // The options are read afresh and just this one bit is cleared, so other options changed during
  // the call are kept.
  if (!wasSet) provider->setOptions(provider->getOptions() & ~NETINFO_OPT_SKIP_IPLOOKUP);
  return info;
}

std::string TransferImpl::getIpAddress() {
  return getNetworkInfo().get(NetworkConnectionInfo::IpAddress);
}

// ---- Start, run, cancel ----

void TransferImpl::start() {
  {
    std::lock_guard lock(runMutex_);
    log(true, "Starting transfer\n");
    // This throw leaves runActive_ set, since it belongs to the run in progress. The later
    // failures in start() belong to this call and must go through releaseRun, or waitForCompletion
    // would block for good.
    if (runActive_) throw ValidationException("There is already an active transfer");
    runActive_ = true;
  }
  try {
    thread_attach_current();
    if (const uint64_t ceiling = getBandwidthCeiling())
      log(false, "Applying bandwidth ceiling: %llu (bps)\n",
          static_cast<unsigned long long>(ceiling));
    if (const uint64_t floor = getBandwidthFloor())
      log(false, "Applying bandwidth floor: %llu (bps)\n", static_cast<unsigned long long>(floor));
    if (const uint64_t throttle = getBandwidthThrottle())
      log(false, "Applying bandwidth throttle: %llu (bps)\n",
          static_cast<unsigned long long>(throttle));
    properties_.copyToVariableTable();
    properties_.pushTransferSettings(direction_);
    properties_.validateProperties();
  } catch (const std::exception& e) {
    // An unusable server entry (unknown transport, bad port) is a
    // configuration error like the others.
    const auto* validation = dynamic_cast<const ValidationException*>(&e);
    // A ValidationException keeps its property name, and another standard exception becomes one
    // with an empty name, so the caller can catch a single type. The state is not touched here:
    // after a configuration error the settings can be corrected and start() called again.
    ValidationException error = validation ? *validation : ValidationException("", e.what());
    publishError(std::make_shared<TransferError>(INVALID_TRANSFERCONFIG_PROPERTY, transferId_,
                                                 error.propertyName(), error.message()));
    releaseRun();
    throw error;
  }
  const int previous = getStatus();
  // A transfer runs once: its worker would find the final state and end at
  // once, so the caller learns it here instead of hearing nothing.
  if (isFinal(previous)) {
    log(true, "The transfer has already ended; it is not started again.\n");
    releaseRun();
    throw ValidationException(kAlreadyEnded);
  }
  if (previous != STARTED && previous <= FAILURE) setState(STARTED);
  cancelFlag_.store(false);
  try {
    // A run that ended earlier left its worker to be joined here, perhaps
    // still posting its statistics.
    statsStop_.request_stop();
    if (worker_.joinable()) worker_.join();
    // A stop_source that was stopped stays stopped, so the new worker needs a fresh one. The join
    // before it matters as well: assigning to a std::thread that is still joinable terminates the
    // program.
    statsStop_ = std::stop_source();
    worker_ = std::thread(&TransferImpl::run, this, statsStop_.get_token());
  } catch (const std::system_error& e) {
    log(true, "Transfer worker thread cannot be started: %s\n", e.what());
    publishError(std::make_shared<TransferError>(UNEXPECTED_ERROR, transferId_, e.what()));
    // Unlike a configuration error, this one is final, and a later start() is refused.
    setState(FAILED, false);
    releaseRun();
    throw ValidationException(std::string("Transfer cannot be started: ") + e.what());
  }
}

void TransferImpl::releaseRun() {
  std::lock_guard lock(runMutex_);
  runActive_ = false;
  runEnded_.notify_all();
}

// Returns at once when no run is active. It must not be called on the worker thread, for instance
// from a handler that runs there, because that same thread has to reach releaseRun first.
void TransferImpl::waitForCompletion() {
  std::unique_lock lock(runMutex_);
  runEnded_.wait(lock, [this] { return !runActive_; });
}

void TransferImpl::run(std::stop_token statsStop) {
  {
    std::lock_guard session(sessionMutex_);
    savedFileStatusList_.clear();
  }
  // Cancelled before it started, or run before: nothing to do and nothing to
  // report. A cancel during the hand-over to this thread still ends below.
  if (getStatus() > FAILURE && getStatus() != CANCELING) {
    releaseRun();
    return;
  }
  // The matching detach is the last line of run(). The early return above comes before the attach,
  // and a new return added between the two would skip the detach.
  thread_attach_current();
  applyLogVerbosity();
  int lastExitCode = 0;
  bool ended = false;
  try {
    runAttempts(lastExitCode);
    {
      std::lock_guard lock(statsMutex_);
      stats_.lastExitCode = static_cast<uint16_t>(lastExitCode);
    }
    if (cancelFlag_.load()) setState(CANCELED, false);
    // Every run ends in a final state: a broker's cancel that the engine
    // ended with another code is still a cancel.
    if (getStatus() == CANCELING) setState(CANCELED, false);
    if (!isFinal(getStatus())) setState(FAILED, false);
    ended = true;
  } catch (const std::exception& e) {
    std::cout << "Unexpected server error: " << e.what() << std::endl;
    // The state is set directly because setState would announce it at once. This way subscribers
    // get the error first and the state change after it, while getStatus already answers FAILED to
    // an error handler.
    state_.exchange(FAILED);
    publishError(std::make_shared<TransferError>(UNEXPECTED_ERROR, transferId_, e.what()));
    notifyStateChange(FAILED);
  } catch (...) {
    std::cout << "Unknown server error." << std::endl;
    state_.exchange(FAILED);
    publishError(
        std::make_shared<TransferError>(UNKNOWN_ERROR, transferId_, "Unknown server error"));
    notifyStateChange(FAILED);
  }
  // Published while the run still counts as active, so waitForCompletion does not return before
  // the closing event has been handed out.
  publishPostTransferEvent(getStatus());
  // The post comes last: a statistics endpoint that does not answer must not
  // hold up the end of the run for the subscribers or for waitForCompletion.
  releaseRun();
  // Statistics are posted after a run that ended in the normal way, cancelled or failed ones
  // included, but not after an exception.
  if (ended) publishStatistics(statsStop);
  thread_detach_current();
}

// Makes attempts until one ends for good, the restarts are used up or a cancel is seen. It leaves
// the state as the last attempt set it, and run() settles it. lastExitCode stays 0 if no attempt
// was made.
void TransferImpl::runAttempts(int& lastExitCode) {
  // Reset per run and not per attempt. If attempt 1 reached the server and attempt 2 then ends
  // with SESSION_EXIT_CONNECTION, the server was there before, so another restart is worth making.
  reachedServer_ = false;
  if (cancelFlag_.load()) return;
  for (int attempt = 1;; ++attempt) {
    setAttemptLogFileName(attempt);
    const int code = attemptTransfer();
    lastExitCode = code;
    const int state = getStatus();
    bool outOfSpace;
    bool unreadableOnly;
    {
      std::lock_guard lock(attemptCauseMutex_);
      outOfSpace = attemptOutOfSpace_;
      unreadableOnly = attemptUnreadableOnly_;
    }
    // These codes go on to the restart count in any state but CANCELING and CANCELED, and skip the
    // checks below. Other codes need the state FAILURE and must pass those checks too.
    if (isEndpointCode(code)) {
      if (state == CANCELING || state == CANCELED) return;
    } else if (state != FAILURE || isNoRestartCode(code)) {
      return;
    } else if (code == SESSION_EXIT_CONNECTION && !reachedServer_) {
      // Nothing listens where the run was sent, and nothing ever did: a
      // wrong port, a server not started or a name not found, which waiting
      // does not mend.
      log(true, "Nothing listens at the server's address; the transfer is not restarted.\n");
      return;
    } else if (outOfSpace) {
      log(true, "A disk is full; the transfer is not restarted.\n");
      return;
    } else if (unreadableOnly) {
      log(true, "The files that failed cannot be read here; the transfer is not restarted.\n");
      return;
    }
    // The first attempt is not a restart. With 2 restarts allowed, attempts 1 and 2 give 0 and 1
    // and go on, and attempt 3 gives 2 and stops; with 0 the first failure ends the run. The limit
    // is read anew after a failure, so a change during the run counts.
    if (attempt - 1 >= getRestarts()) {
      log(true, "Transfer restart failed with exit code %d.\n", code);
      return;
    }
    log(true, "Transfer attempt %d failed with exit code %d, restarting...\n", attempt, code);
    {
      std::lock_guard lock(statsMutex_);
      // Must precede publishRestartEvent, which reads the number back from stats_. After attempt 1
      // fails, the event reports retry 1.
      stats_.currentRetry = static_cast<uint16_t>(attempt);
    }
    // Sets the name again in case setLogFileName was called during the attempt and dropped the
    // attempt number.
    setAttemptLogFileName(attempt);
    publishRestartEvent();
    const uint64_t delay = std::min(
        backoffDelay(static_cast<unsigned>(attempt), kRestartDelayFloorMs), kRestartDelayCapMs);
    log(true, "Interruptible delay for %d milliseconds before trying again...\n",
        static_cast<int>(delay));
    RestartWait wait;
    {
      // The function is copied so that configMutex_ is not held through a wait that can last 30
      // seconds and would block the setters.
      std::lock_guard lock(configMutex_);
      wait = restartWait_;
    }
    wait(restartTimer_, std::chrono::milliseconds(delay));
    // cancel() raises the flag before it wakes the timer, so a delay cut short by it is seen here
    // and no further attempt begins.
    if (cancelFlag_.load()) return;
  }
}

// "finer" and "finest" select level 1 and other values level 0. If reading the property throws,
// level stays empty and gives 0, so a logging setting cannot stop a run.
void TransferImpl::applyLogVerbosity() {
  std::string level;
  try {
    level = properties_.getProperty(kLogging);
  } catch (const std::exception&) {
  }
  logger_->setLevel(level == "finer" || level == "finest" ? 1 : 0);
}

void TransferImpl::publishRestartEvent() {
  int currentRetry;
  {
    std::lock_guard lock(statsMutex_);
    currentRetry = stats_.currentRetry;
  }
  log(false, "Generating restart event for attempts: %d\n", currentRetry);
  publishEvent(RESTART_EVENT,
               {{kEventCurrentRetry, std::to_string(currentRetry)},
                {"maxRetries", std::to_string(getRestarts())}},
               "Waiting for restart");
}

void TransferImpl::publishPostTransferEvent(int state) {
  std::string status;
  if (state == COMPLETED) status = "SUCCESS";
  if (state == CANCELED) status = "CANCELLED";
  if (state == FAILED) status = "FAILURE";
  const TransferStats stats = getFileStatusList();
  std::string destination = "/";
  // A download reports its destination directory, or an empty text if that cannot be read; an
  // upload reports "/".
  if (direction_ == 1) {
    try {
      destination = properties_.getProperty(kDestinationDir);
    } catch (const std::exception&) {
      destination.clear();
    }
  }
  publishEvent(POST_TRANSFER_EVENT,
               {{"status", status},
                {"transferSize", std::to_string(stats.totalTransferredBytes)},
                {"destination", destination}},
               status);
}

void TransferImpl::publishStatistics(std::stop_token stop) {
  try {
    const NetworkConnectionInfo network = getNetworkInfo();
    TransferStats stats = getStats();
    // The page's own id for the job, where it gave one.
    const std::string jsId = variables_->get(kJsId);
    // stats is a copy, so the id sent to the endpoint can differ while stats_ and the
    // notifications keep transferId_.
    stats.transferId = jsId.empty() ? transferId_ : jsId;
    auto generator = std::make_shared<TransferStatsGenerator>();
    generator->addValues(TransferStatsInfoBuilder(stats).build());
    generator->addValues(TransferNetworkInfoBuilder(network).build());
    generator->setValue("hostName", getHostName());
    generator->setValue("version", "1.1");
    std::string url;
    {
      std::lock_guard lock(configMutex_);
      url = statsUrl_;
    }
    const auto request = APIRequestFactory::createPublishStatsRequest();
    // Set before the post begins, so that a stop requested by endRun or start can reach a request
    // that is waiting for an answer. A standard exception here is just logged: the final state is
    // already published and does not change.
    request->setStopToken(stop);
    request->publishStats(url, generator);
  } catch (const std::exception& e) {
    log(false, "Transfer statistics not published: %s\n", e.what());
  }
}

// The result is not a success flag: true means that an earlier cancel of this run is already in
// progress, while the call that does the cancelling returns false. It does not wait for the run to
// end.
bool TransferImpl::cancel() {
  log(true, "Cancelling...\n");
  const int seen = getStatus();
  if (isFinal(seen)) {
    log(true, "Already cancelled.\n");
    return false;
  }
  // No worker exists yet, so the state goes straight to CANCELED without the flag, and a later
  // start() is refused.
  if (seen == IDLE) {
    if (setState(CANCELED, false)) log(true, "No started transfer, cancel.\n");
    return false;
  }
  bool expected = false;
  // Of several callers just one gets past this exchange, so the cancel event is published once.
  if (!cancelFlag_.compare_exchange_strong(expected, true)) return true;
  // The run may have ended since: a final state stays as it is.
  if (isFinal(getStatus())) return false;
  publishEvent(TRANSFER_CANCELLED_EVENT, {{kEventSource, "LOCAL"}}, "");
  restartTimer_.cancel();
  thread_attach_current();
  // The adapter's cancel holds for the rest of its life: a connect that has
  // not begun yet ends at once too.
  const bool session = engine_->hasSession();
  engine_->cancel();
  // keepFinal: the worker may have settled the run meanwhile.
  if (session || seen == CONNECTING || seen == STARTED) {
    // The worker is in an attempt or about to begin one. CANCELING is an interim state, which
    // run() turns into CANCELED once the attempt has returned.
    setState(CANCELING, true);
    return false;
  }
  // Reached for instance in a restart delay, with the state FAILURE and no session. The woken
  // worker leaves runAttempts, and when run() sets CANCELED again setState finds no change, so
  // subscribers hear it once.
  setState(CANCELED, true);
  log(true, "No session to clean, cancel.\n");
  return false;
}

// ---- Upload and download ----

UploadImpl::UploadImpl() {
  // The base constructor has already filled in the default properties, so the destination set here
  // replaces the default for uploads.
  setDirection(0);
  setDestinationDirectory("%xvq_default_directory%");
}
// The run ends before the object stops being an upload.
UploadImpl::~UploadImpl() { endRun(); }

// A download sets no destination of its own and starts from the default properties.
DownloadImpl::DownloadImpl() { setDirection(1); }
DownloadImpl::~DownloadImpl() { endRun(); }

}  // namespace Brevanto::Dvt
