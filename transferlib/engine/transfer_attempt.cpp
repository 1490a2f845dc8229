// TransferImpl: one attempt of a run, and what the engine reports while it
// works (its notifications and catalogued messages).

#include <cstring>
#include <exception>
#include <string>

#include "engine/session/broker.h"
#include "engine/session/codec/xmlrpc.h"
#include "engine/session/control_connect.h"
#include "engine/session/file_list.h"
#include "engine/session/notify.h"
#include "engine/session/session.h"
#include "foundation/format/bandwidth.h"
#include "transferlib/engine/connected_server.h"
#include "transferlib/engine/server_connector.h"
#include "transferlib/engine/transfer_impl.h"

namespace Brevanto::Dvt {
namespace {

constexpr int kExitAuthentication = SESSION_EXIT_AUTHENTICATION;
constexpr int kExitAuthorization = SESSION_EXIT_AUTHORIZATION;
constexpr int kExitQuitRequested = 20;
constexpr int kExitAbortRequested = 21;
constexpr int kExitCancelled = 59;
constexpr int kSessionActive = 2;
constexpr int kVerboseOnlyMessage = 60150;

// endAttempt() treats these codes as a cancel even when cancelFlag_ is not set, so such an attempt
// ends as CANCELED and not as FAILURE.
bool isCancelCode(int code) {
  return code == kExitQuitRequested || code == kExitAbortRequested || code == kExitCancelled;
}

// A record filled by the engine: text fields may lack their terminator.
std::string text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

// Runs one attempt and returns its exit code, 0 for success. State left by the previous attempt is
// cleared and the logging, handlers and file callbacks are installed before connectAndTransfer(),
// because the engine reports into them while it connects and transfers. Where sessionMutex_ and
// statsMutex_ are both needed, sessionMutex_ is taken first; keep that order to avoid a deadlock.
int TransferImpl::attemptTransfer() {
  {
    std::lock_guard session(sessionMutex_);
    std::lock_guard lock(statsMutex_);
    // On a retry with a saved list, the restart figures are finalised from that list and marked
    // for keeping. Otherwise they are kept only if they already count files to transfer.
    if (savedRestartList_ && stats_.currentRetry != 0) {
      engine_->finalizeStats(&restartStats_, savedRestartList_);
      keepRestartStats_ = true;
    } else {
      keepRestartStats_ = restartStats_.files_to_transfer > 0;
    }
  }
  // Silent: a new attempt starts from STARTED, but never out of a cancel.
  int current = state_.load();
  // A failed exchange reloads current, so the bound is checked again against the newest state. If
  // another thread moves the state above FAILURE in between, the loop ends without overwriting it.
  while (current <= FAILURE && !state_.compare_exchange_weak(current, STARTED)) {
  }
  setState(CONNECTING);
  {
    // onEngineMessage() writes some of these fields and endAttempt() reads them to find the cause
    // of a failure, so a leftover from the last attempt would be blamed for this one.
    std::lock_guard lock(attemptCauseMutex_);
    attemptErrorPublished_ = false;
    lostConnection_.reset();
    attemptOutOfSpace_ = false;
    attemptUnreadableOnly_ = false;
  }
  log(false, "Performing transfer...\n");
  {
    std::lock_guard lock(engineStatsMutex_);
    engineStats_.reset();
  }
  // publishProgress() clears this flag once the state has passed CANCELING, so each attempt has to
  // raise it again.
  progressFlag_.store(true);

  std::string level;
  // A logging property that cannot be read leaves the level empty and does not stop the attempt.
  try {
    level = properties_.getProperty(TransferProperties::fullName("logging"));
  } catch (const std::exception&) {
  }
  engine_->setLogLevel(level);
  const std::string directory = getLogDirectory();
  if (!directory.empty())
    engine_->initLogging(directory, getLogFileName());
  else
    engine_->initLoggingToLogger(logger_, getLogFileName());
  engine_->setEventHandlers([this](int kind, void* data) { onEngineEvent(kind, data); },
                            [this](int number, int severity, const char* message, int length) {
                              onEngineMessage(number, severity, message, length);
                            });
  FileCompareCallback compare;
  FileFilterCallback filter;
  {
    // Copied under the lock so that the engine is set up without holding configMutex_.
    std::lock_guard lock(configMutex_);
    compare = compareCallback_;
    filter = filterCallback_;
  }
  // The compare callback takes precedence: when both are set, the filter is not installed.
  if (compare) {
    engine_->setFileCompareHandler(compare);
  } else if (filter) {
    engine_->setFileFilterHandler([filter](const char* path) { return filter(path ? path : ""); });
  }
  setState(CONNECTING);

  session_stats attemptStats{};
  const int code = connectAndTransfer(attemptStats);
  const bool succeeded = code == 0;
  endAttempt(code, succeeded, attemptStats);
  return code;
}

// Repeats connect, transfer and collect until an end-point gives a code that ends the attempt.
// Each pass, connected or not, goes through collectSessionResults(), which closes the session and
// saves its restart list, so the next end-point can resume from it. attemptStats is overwritten on
// each pass and ends up describing the last one.
int TransferImpl::connectAndTransfer(session_stats& attemptStats) {
  const std::shared_ptr<ServerConnector> connector = ServerConnector::create(*variables_);
  connector->setAddresses(ServerConnector::createAddresses(*variables_));
  connector->setLogger(logger_);
  for (;;) {
    const int result = connector->connect(*engine_);
    int code;
    if (result != CONNECT_RESULT_CONNECTED) {
      // Translated into an exit code so that a failed connection takes the same path below as a
      // failed transfer.
      code = session_connect_exit_code(result);
    } else {
      reachedServer_ = true;
      setState(CONNECTED);
      {
        std::lock_guard session(sessionMutex_);
        if (savedRestartList_) {
          log(false, "Restoring saved manifest on transfer restart\n");
          // The session owns the list once it took it.
          if (!engine_->setCompletionList(savedRestartList_))
            file_item_list_free(savedRestartList_);
          // Cleared in both cases, because the list now belongs to the session or has been freed.
          // A pointer left here would be freed again by collectSessionResults().
          savedRestartList_ = nullptr;
        }
      }
      code = engine_->performTransfer();
      // Locked only after performTransfer() has returned, because the statistics events arriving
      // during the transfer need this mutex in updateStats().
      std::lock_guard lock(statsMutex_);
      // The attempt's own figures then stand, and endAttempt() does not put the restart figures
      // over them.
      if (code == 0 || engine_->isManifestComplete()) keepRestartStats_ = false;
    }
    setState(DISCONNECTING);
    attemptStats = collectSessionResults();
    setState(DISCONNECTED);
    // Only codes 63 and 65 lead to another end-point. next() has to stay last in the condition
    // because it moves the connector's position, which must not happen for another code or a
    // cancelled run.
    if ((code == 63 || code == 65) && getStatus() != CANCELING && getStatus() != CANCELED &&
        connector->next())
      continue;
    return code;
  }
}

// Turns the exit code into the attempt's end state, then decides which statistics remain visible.
// Success is tested before the cancel flag, so a transfer that finished with code 0 ends as
// COMPLETED even if a cancel came in late.
void TransferImpl::endAttempt(int code, bool succeeded, const session_stats& attemptStats) {
  // Holds when the code by itself would allow a retry but the code together with this attempt's
  // statistics does not.
  if (!succeeded && !session_exit_is_final(code) && session_attempt_is_final(code, &attemptStats)) {
    std::lock_guard lock(attemptCauseMutex_);
    attemptUnreadableOnly_ = true;
  }
  if (succeeded) {
    publishFinalProgress(attemptStats);
    setState(COMPLETED);
  } else if (cancelFlag_.load() || isCancelCode(code)) {
    setState(CANCELED, false);
  } else {
    // A connection lost mid-transfer is noise to the error table (a closing
    // peer causes the same reads); when it ended the attempt, it is the cause.
    std::shared_ptr<TransferError> lost;
    {
      std::lock_guard lock(attemptCauseMutex_);
      if (!attemptErrorPublished_) lost = lostConnection_;
    }
    if (lost) publishError(lost);
    // A state that has already reached FAILURE or gone beyond it is left as it is.
    if (getStatus() < FAILURE) setState(FAILURE);
  }
  log(code != 0, "Transfer state assigned to %d from exit code %d.\n", getStatus(), code);
  if (code == kExitAuthentication)
    log(true, "Transfer FAILURE: AUTHENTICATION ERROR.\n");
  else if (code == kExitAuthorization)
    log(true, "Transfer FAILURE: AUTHORIZATION ERROR.\n");
  else
    log(true, "Transfer completion status:  %s, exit code %d.\n",
        succeeded ? "SUCCESSFUL" : "FAILURE", code);
  session_stats restart{};
  bool keep;
  {
    // The figures are copied out in this block so that statsMutex_ is free again when
    // updateStats() takes it below.
    std::lock_guard session(sessionMutex_);
    std::lock_guard lock(statsMutex_);
    keep = keepRestartStats_ && savedRestartList_;
    restart = restartStats_;
  }
  if (keep) {
    // engineStatsMutex_ is held while updateStats() takes statsMutex_, so code that holds
    // statsMutex_ must not ask for engineStatsMutex_.
    std::lock_guard lock(engineStatsMutex_);
    engineStats_.addSample(restart, direction_ == 1);
    updateStats(restart);
  }
}

// Takes the restart list, final statistics and file status list from the session and then ends it;
// all three have to be fetched before terminateSession(). Without a session it returns a zeroed
// record and leaves the saved list and stats_ untouched.
session_stats TransferImpl::collectSessionResults() {
  std::lock_guard session(sessionMutex_);
  session_stats record{};
  if (!engine_->hasSession()) return record;
  log(false, "Retrieving the saved manifest for later restore on transfer restart\n");
  engine_->waitWorkIdle();
  // When the engine returns no list, the earlier one is kept, so the restart point already saved
  // is not lost. A new list replaces the old one, which this object owns and must free.
  if (file_item* list = engine_->getRestartList()) {
    file_item_list_free(savedRestartList_);
    savedRestartList_ = list;
  }
  // Comes before getStats() so that the record stored in stats_ and returned holds the finished
  // figures.
  engine_->finalizeSessionStats(savedRestartList_);
  record = engine_->getStats();
  updateStats(record);
  log(false, "Total disk read time: %ld microseconds\n", static_cast<long>(record.disk_read_time));
  savedFileStatusList_ = engine_->getFileStatusList();
  engine_->terminateSession();
  return record;
}

// Overwrites the fields it handles and adds nothing up, so it can run for every statistics event
// and again for the final record without counting twice.
void TransferImpl::updateStats(const session_stats& record) {
  std::lock_guard lock(statsMutex_);
  stats_.protocol = text(record.protocol, sizeof record.protocol);
  stats_.totalBytes = static_cast<uint64_t>(record.bytes_to_transfer);
  // Once the session's statistics are final the engine knows the sizes of
  // every file sent, earlier attempts included; until then what moved so far.
  const int64_t sessionBytes = record.target_file_bytes;
  stats_.totalTransferredBytes = static_cast<uint64_t>(
      record.bytes_of_files_sent != 0 ? record.bytes_of_files_sent : sessionBytes);
  stats_.filesToTransfer = record.files_to_transfer;
  stats_.filesTransferred = record.files_transferred;
  stats_.filesSkipped = record.files_skipped;
  // Names that were not there, or not sent, failed too.
  stats_.filesInError = record.files_failed + record.files_missing;
  // Times are in microseconds. For 5,000,000 session bytes over a span of 2,500,000, elapsedMs is
  // 2500 and the rate is 5,000,000 / 2500 * 1000 = 2,000,000 bytes per second. A span up to 999
  // gives 0 ms, and the rate is set to 0 to avoid dividing by it. The rate uses the session's
  // bytes because the span covers this session alone. If either time is missing or they are out of
  // order, both results are 0.
  if (record.end_time >= record.start_time && record.start_time > 0 && record.end_time > 0) {
    const int64_t span = record.end_time - record.start_time;
    stats_.elapsedMs = static_cast<uint64_t>(span / 1000);
    stats_.averageRate =
        span <= 999 || sessionBytes <= 0
            ? 0
            : static_cast<uint64_t>(static_cast<double>(sessionBytes) /
                                    static_cast<double>(stats_.elapsedMs) * 1000.0);
  } else {
    stats_.elapsedMs = 0;
    stats_.averageRate = 0;
  }
}

// ---- The engine's callbacks ----

void TransferImpl::onEngineEvent(int kind, void* data) {
  // The meaning of data depends on the kind. For the three status kinds the pointer's value is
  // itself the number; for the other handled kinds it points to a record or text and may be null,
  // so those cases check it first.
  const auto value = reinterpret_cast<intptr_t>(data);
  switch (kind) {
    case NOTIFICATION_SESSION_STATUS:
      log(false, "CLNT_SESSION_STATUS event notification: state: %ld\n", static_cast<long>(value));
      if (value == kSessionActive) {
        log(false, "Core event notification: code: SES_ACTIVE\n");
        setState(TRANSFERRING);
      }
      break;
    case NOTIFICATION_CONTROL_CHANNEL_STATUS:
      log(false, "CLNT_CONTROL_CHANNEL_STATUS event notification: state: %ld\n",
          static_cast<long>(value));
      break;
    case NOTIFICATION_DATA_CHANNEL_STATUS:
      log(false, "CLNT_DATA_CHANNEL_STATUS event notification: state: %ld\n",
          static_cast<long>(value));
      break;
    case NOTIFICATION_TRANSFER_STATISTICS: {
      log(false, "CLNT_STATISTICS notification received\n");
      if (!data) break;
      const auto& record = *static_cast<const session_stats*>(data);
      // The flag holds back only the notification; stats_ still follows every record.
      if (progressFlag_.load()) publishProgress(record);
      updateStats(record);
      break;
    }
    case NOTIFICATION_REMOTE_COMMAND_CLIENT:
      if (data) onBrokerCommand(*static_cast<const xmlrpc_command_info*>(data));
      break;
    case NOTIFICATION_PRE_FILE:
      if (data) publishEvent(PRE_FILE_EVENT, {}, static_cast<const char*>(data));
      break;
    case NOTIFICATION_PROTOCOL_FALLBACK: {
      if (!data) break;
      // A first entry is no fall back; then HTTP after TCP, or TCP after UDP.
      const auto& fallback = *static_cast<const notification_protocol_fallback*>(data);
      if (fallback.previous_protocol == 0) break;
      if (fallback.protocol == 3)
        log(false,
            "CLNT_PROTOFALLBACK: TransferFallbackWarningText{twoStarService}{oneStarService}\n");
      else if (fallback.protocol == 1)
        log(false,
            "CLNT_PROTOFALLBACK: TransferFallbackWarningText{threeStarService}{twoStarService}\n");
      break;
    }
    case NOTIFICATION_PROTOCOL_CONNECTION: {
      if (!data) break;
      const ConnectedServer server(*static_cast<const notification_protocol_connection*>(data));
      // Runs before the lock is taken, so statsMutex_ is not held while the event is published.
      onControlChannelConnected(server);
      std::lock_guard lock(statsMutex_);
      connectedServer_ = server.getServer();
      break;
    }
    case NOTIFICATION_FILE_NAME_COLLISION:
      if (data) log(false, "File name collision detected: %s\n", static_cast<const char*>(data));
      break;
    default: break;
  }
}

// Handles commands that reach the session from a broker. The bandwidth case logs and publishes,
// and the threshold case just logs; a cancel or a wait also changes the transfer's state.
void TransferImpl::onBrokerCommand(const xmlrpc_command_info& command) {
  const std::string manager = text(command.manager_name, sizeof command.manager_name);
  switch (command.kind) {
    case BROKER_SET_BANDWIDTH: {
      log(false, "SetBandwidth broker command received\n");
      log(false, "Bandwidth command received with a throttle of %d\n", command.throttle);
      // The comparison is exact, so a manager name that differs in case or lacks the domain counts
      // as REMOTE.
      const std::string source = manager == getHostName() ? "LOCAL" : "REMOTE";
      // A command that names no throttle carries -1: the event reports none
      // rather than a negative rate.
      const Bandwidth throttle = Bandwidth::fromEngineBytesPerSecond(command.throttle);
      publishEvent(BANDWIDTH_THROTTLE_EVENT,
                   {{kEventSource, source}, {kEventBandwidthThrottle, throttle.bitsText()}},
                   manager);
      break;
    }
    case BROKER_SET_UDP_THRESHOLD:
      log(false, "SetUDPThreshold broker command received\n");
      log(false, "UDP threshold command received, applying: ceiling: %d, floor: %d\n",
          command.ceiling, command.floor);
      break;
    case BROKER_CANCEL: {
      log(false, "Cancel broker command received\n");
      // A run that has ended is not cancelled again.
      const int state = getStatus();
      // FAILURE is not among these states, so a cancel that arrives after a failed attempt still
      // takes effect.
      if (state == FAILED || state == CANCELED || state == COMPLETED) break;
      publishEvent(TRANSFER_CANCELLED_EVENT, {{kEventSource, manager}}, "");
      setState(CANCELING, false);
      break;
    }
    case BROKER_COMPONENT_WAIT: {
      const std::string source = text(command.command_source, sizeof command.command_source);
      log(false, "Component wait broker command received: %llu\n",
          static_cast<unsigned long long>(command.queue_time_estimate));
      log(false, "Wait command info - source=%s, manager=%s\n", source.c_str(), manager.c_str());
      publishEvent(TRANSFER_QUEUED,
                   {{kEventWaitTimeEstimate,
                     std::to_string(static_cast<unsigned long long>(command.queue_time_estimate))}},
                   source);
      setState(QUEUED);
      break;
    }
    // The state is not touched here; it leaves QUEUED when a later step sets it, such as the
    // session status event that sets TRANSFERRING.
    case BROKER_COMPONENT_RUN:
      log(false, command.released ? "Component run broker command received, now running\n"
                                  : "Component run broker command received, still queued\n");
      break;
    default: break;
  }
}

// Runs for every protocol connection notification, so an attempt that moves on to another
// end-point can publish PRE_TRANSFER_EVENT more than once.
void TransferImpl::onControlChannelConnected(const ConnectedServer& server) {
  const std::string protocol = server.getProtocolName();
  if (!server.getRelay().empty())
    log(true, "Successfully connected using '%s' to server: '%s' via relay: '%s'\n",
        protocol.c_str(), server.getServer().c_str(), server.getRelay().c_str());
  else
    log(true, "Successfully connected using '%s' to server: '%s'\n", protocol.c_str(),
        server.getServer().c_str());
  publishEvent(PRE_TRANSFER_EVENT, server.toAttributes(), protocol);
}

// A standard exception from building or publishing the progress is logged and goes no further, so
// it does not unwind into the engine that made the callback, and the caller still updates stats_.
void TransferImpl::publishProgress(const session_stats& record) {
  try {
    const uint64_t total = static_cast<uint64_t>(record.bytes_to_transfer);
    log(false,
        "Stats: tb: %llu, skipped: %llu, acked: %llu, acked_recv: %llu, total_transferred: %llu "
        "session_transferred: %llu\n",
        static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(record.file_bytes_skipped),
        static_cast<unsigned long long>(record.peer_target_file_bytes),
        static_cast<unsigned long long>(record.peer_received_bytes),
        static_cast<unsigned long long>(record.bytes_of_files_sent),
        static_cast<unsigned long long>(record.target_file_bytes));
    std::shared_ptr<TransferProgress> progress;
    {
      // The lock covers only the building of the progress object; publishing happens after it is
      // released.
      std::lock_guard lock(engineStatsMutex_);
      progress = engineStats_.makeProgress(transferId_, direction_ == 1, record);
    }
    const TransferProgressCounters& counters = progress->getCounters();
    log(false, "Progress:  filesDone: %llu, filesSkipped: %llu, filesFailed: %llu\n",
        static_cast<unsigned long long>(counters.filesTransferred),
        static_cast<unsigned long long>(counters.filesSkipped),
        static_cast<unsigned long long>(counters.filesFailed));
    // The record in hand is still published after the flag drops; it is the following ones that
    // are held back.
    if (getStatus() > CANCELING) progressFlag_.store(false);
    publishNotification(kTransferProgressNotification, progress);
  } catch (const std::exception& e) {
    log(false, "Exception caught processing stats: %s\n", e.what());
  }
}

// endAttempt() calls this just before it sets COMPLETED, so the last progress goes out ahead of
// the end state. A null result from makeFinalProgress() means there is nothing to publish.
void TransferImpl::publishFinalProgress(const session_stats& record) {
  std::shared_ptr<TransferProgress> progress;
  {
    std::lock_guard lock(engineStatsMutex_);
    progress = engineStats_.makeFinalProgress(transferId_, direction_ == 1, record);
  }
  if (progress) publishNotification(kTransferProgressNotification, progress);
}

void TransferImpl::onEngineMessage(int number, int, const char* message, int length) {
  // A positive length is an upper bound, since the text may end sooner or lack a terminator: abc
  // with length 2 gives ab, and with length 5 gives abc. With a length of 0 or less the text must
  // be terminated. A null message becomes an empty line.
  const std::string line =
      message ? std::string(message, length > 0 ? strnlen(message, static_cast<size_t>(length))
                                                : std::strlen(message))
              : std::string();
  if (number == kVerboseOnlyMessage)
    log(false, "%s\n", line.c_str());
  else
    log(true, "%s\n", line.c_str());
  if (session_text_says_no_space(line.c_str())) {
    std::lock_guard lock(attemptCauseMutex_);
    attemptOutOfSpace_ = true;
  }
  // A message the error table recognises is published at once. One that reports a lost connection
  // is merely remembered, and the first such message wins; endAttempt() publishes it if the
  // attempt fails with no other error published.
  if (std::shared_ptr<TransferError> error = errorForEngineMessage(
          engineErrors_, number, line, static_cast<TransferState>(getStatus()), transferId_)) {
    publishError(error);
  } else if (std::shared_ptr<TransferError> lost = lostConnectionError(number, line, transferId_)) {
    std::lock_guard lock(attemptCauseMutex_);
    if (!lostConnection_) lostConnection_ = lost;
  }
}

}  // namespace Brevanto::Dvt
