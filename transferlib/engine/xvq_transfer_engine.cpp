/*
 * Drives engine sessions through a C interface and turns the engine's callbacks into calls on the
 * installed function objects. The engine hands back a client context or a trace sink that leads to
 * the adapter, and the static callbacks pass the data on from there. Logging has to be set up
 * before createSession, because initLogging ends a running session and fills the sinks the next
 * one is created with. The session pointer is swapped under sessionMutex_, which lets cancel,
 * setBandwidth and getFileStatusList come from other threads.
 */
#include "transferlib/engine/xvq_transfer_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/fs.h"
#include "engine/runtime/path.h"
#include "engine/session/agent_launch.h"
#include "engine/session/control_connect.h"
#include "engine/session/server_command.h"
#include "engine/wire/file_item.h"
#include "engine/session/session_control.h"
#include "engine/session/session_create.h"
#include "foundation/qsk/qsk_singleton.h"
#include "net/ssl/system_openssl_truststore.h"

namespace Brevanto::Dvt {
namespace {

constexpr char kNoContext[] = "Client context is NULL";
// The engine's "try the next URL-list entry" and "transfer" answers.
constexpr int kTryNext = CONNECT_RESULT_TRY_NEXT;
constexpr unsigned kTransfer = SESSION_VERDICT_TRANSFER;
// Where the engine's trust store would look; the store knows its own sources.
constexpr char kTrustBundle[] = "/etc/ssl/certs/ca-bundle.trust.crt";

void reportNoContext() { std::fputs(kNoContext, stderr); }

// The constructor stored the pointer as an XVQTransferEngine*, and the cast back from the untyped
// field relies on exactly that type.
XVQTransferEngine* adapterOf(const client_context* context) {
  return context ? static_cast<XVQTransferEngine*>(context->user) : nullptr;
}

// A session name becomes part of a file name in the log folder, never a path
// leading out of it.
bool usableFileName(const std::string& name) { return name.find('/') == std::string::npos; }

// Opens a log file private to this user: created 0600, never through a
// symbolic link or into a FIFO, device or hard-linked file, and emptied only
// once it is known to be ours. -1 when it cannot be had.
int openLogFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no reader would hang here; with it the open fails.
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  int fd = fs_open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat status {};
  // Asked of the descriptor, not the path, so the file examined is the file written even if the
  // name is replaced in between.
  bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                status.st_uid == geteuid();
  // The mode given to open applies only to a file it creates. An existing log left at 0644 is
  // narrowed to 0600 here, before anything is written to it.
  usable = usable && ((status.st_mode & 0777) == 0600 || fchmod(fd, 0600) == 0);
  usable = usable && ftruncate(fd, 0) == 0;
  if (!usable) {
    fs_close(fd);
    return -1;
  }
  return fd;
}

// "SKIPPED", "WAITING_TO_SEND", "WAITING_TO_DELETE", "SUCCESS", "DELETED" or
// "FAILED" for an engine disposition code; unknown codes are still waiting.
const char* fileStatusText(unsigned disposition) {
  switch (disposition) {
    case FILE_SKIP:
    case FILE_SKIPPED:
      return "SKIPPED";
    case FILE_DELETE:
      return "WAITING_TO_DELETE";
    case FILE_DONE:
      return "SUCCESS";
    case FILE_DELETED:
      return "DELETED";
    case FILE_FAILED:
    case FILE_SKIPPED_ERROR:
    case FILE_NOT_SENT:  // a link or special file in a sent folder
    case FILE_UNREADABLE: return "FAILED";
    default:  // FILE_TRANSFER and the steps before completion
      return "WAITING_TO_SEND";
  }
}

}  // namespace

XVQTransferEngine::XVQTransferEngine() {
  // The engine is given the addresses of client_ and traceSink_, so the adapter must stay where it
  // was built; the deleted copy operations see to that.
  client_.user = this;
  client_.callback = &XVQTransferEngine::onEngineNotification;
  traceSink_.context = this;
}

XVQTransferEngine::~XVQTransferEngine() {
  // The session goes first because it prints through the sinks that releaseLogging tears down.
  terminateSession();
  releaseLogging();
}

// Sets flags that initLogging reads, so a change of level reaches the logs only at the next
// initLogging.
void XVQTransferEngine::setLogLevel(const std::string& level) {
  verbose_ = level == "finest" || level == "finer" || level == "fine";
  channelLogs_ = level == "finest";
}

void XVQTransferEngine::releaseLogging() {
  // The traces go before the message system: a message delivered while that closes finds trace_
  // null in dispatchMessage and is not printed to a freed trace. Everything ends up null or empty,
  // so a second call does nothing.
  for (trace_object** trace : {&controlTrace_, &dataTrace_, &trace_}) {
    if (*trace) trace_free(*trace, 1);
    *trace = nullptr;
  }
  if (messages_) msg_system_close(messages_);
  messages_ = nullptr;
  sinks_ = session_sinks{};
  channels_ = channel_trace_sinks{};
}

// Null only when the trace cannot be created. Without a usable file the trace still exists, with
// descriptor -1, since its lines can also leave through traceSink_.
trace_object* XVQTransferEngine::openTrace(const char* suffix, int enabled) {
  trace_object* trace = trace_create();
  if (!trace) return nullptr;
  trace->sink = &traceSink_;
  int fd = -1;
  // With directory_ "/tmp/logs/", session "job1" and suffix "_data.log" the file is
  // "/tmp/logs/job1_data.log". A session called "a/b" gets no file.
  if (!directory_.empty() && usableFileName(sessionName_))
    fd = openLogFile(directory_ + sessionName_ + suffix);
  trace_set_output(trace, fd, enabled, 0);
  return trace;
}

void XVQTransferEngine::initLogging(const std::string& directory, const std::string& sessionName) {
  // A session still alive prints through the sinks released here.
  terminateSession();
  releaseLogging();
  logger_.reset();
  sessionName_ = sessionName;
  directory_.clear();
  if (!directory.empty()) {
    // The normaliser drops what goes beyond its buffer: a cut folder would
    // put the logs somewhere else, so an over-long one gets none.
    char normalised[PATH_NORMALIZE_MAX];
    if (directory.size() < PATH_NORMALIZE_MAX - 1) {
      path_normalize(directory.c_str(), normalised, 1);
      directory_ = normalised;
      if (directory_.empty() || directory_.back() != '/') directory_ += '/';
    }
  }
  // Asks the argument, not directory_: an over-long folder leaves directory_ empty, yet the caller
  // wanted files, so the logger callbacks stay off.
  const bool toFiles = !directory.empty();

  // This context comes back to the message callbacks as an untyped pointer, so it must be the
  // client_context they cast it to.
  messages_ = msg_system_open(verbose_ ? MSG_SEV_DEBUG : MSG_SEV_INFO, &client_,
                              &XVQTransferEngine::onEngineMessage,
                              toFiles ? nullptr : &XVQTransferEngine::onEngineRawMessage);
  traceSink_.line = toFiles ? nullptr : &XVQTransferEngine::onEngineTrace;
  // Opened at every log level, because dispatchMessage prints engine messages to it even when
  // verbose tracing is off.
  trace_ = openTrace(".log", verbose_ ? 1 : 0);

  // A sink is filled only when the object behind it exists. After a failed open its function stays
  // null, which is what finalizeStats tests before it passes the sinks on.
  if (messages_) {
    sinks_.message = &msg_emit;
    sinks_.message_context = messages_;
    sinks_.reserved_message = &msg_emit;
    sinks_.reserved_message_context = messages_;
  }
  if (trace_) {
    sinks_.trace = &trace_printf_general;
    sinks_.trace_context = trace_;
    sinks_.milestone = &trace_printf_general;
    sinks_.milestone_context = trace_;
  }
  if (channelLogs_) {
    controlTrace_ = openTrace("_control.log", 1);
    dataTrace_ = openTrace("_data.log", 1);
    if (controlTrace_) channels_.control = &trace_printf_control;
    channels_.control_context = controlTrace_;
    if (dataTrace_) channels_.data = &trace_printf_data;
    channels_.data_context = dataTrace_;
  }
}

void XVQTransferEngine::initLoggingToLogger(std::shared_ptr<KavlLogger> logger,
                                            const std::string& sessionName) {
  // Must come before the logger is stored, since initLogging resets logger_. The empty folder is
  // what turns on the raw message and trace callbacks that feed the logger.
  initLogging(std::string(), sessionName);
  logger_ = std::move(logger);
}

void XVQTransferEngine::setEventHandlers(NotificationHandler notification, MessageHandler message) {
  notificationHandler_ = std::move(notification);
  messageHandler_ = std::move(message);
}

void XVQTransferEngine::setFileCompareHandler(FileCompareHandler handler) {
  compareHandler_ = std::move(handler);
}

void XVQTransferEngine::setFileFilterHandler(FileFilterHandler handler) {
  filterHandler_ = std::move(handler);
}

void XVQTransferEngine::createSession(prop_table* properties) {
  terminateSession();
  session* created = session_create(properties, sessionName_.c_str(), &channels_, &sinks_, &client_);
  if (!created) return;
  // The engine learns of these callbacks only if a handler exists at this moment; a first handler
  // installed later has to wait for the next session.
  if (compareHandler_) session_set_file_compare_callback(created, &XVQTransferEngine::onFileCompare);
  if (filterHandler_) session_set_file_filter_callback(created, &XVQTransferEngine::onFileFilter);
  // Done before the session is published, so the system's certificates are in the context before
  // any connect can start.
  if (SSL_CTX* context = session_get_ssl_context(created))
    bv::singleton<SSLhelper::system_openssl_truststore>::instance()->add_to_store(context,
                                                                                  kTrustBundle);
  // Published last, so another thread sees either no session or one fully set up. A cancel that
  // arrives earlier finds nothing to stop, but its flag makes connectControlChannel return at
  // once.
  std::lock_guard lock(sessionMutex_);
  session_ = created;
}

bool XVQTransferEngine::hasSession() const {
  std::lock_guard lock(sessionMutex_);
  return session_ != nullptr;
}

int XVQTransferEngine::connectControlChannel(prop_table* copy) {
  session_set_connect_timeout(session_, connectTimeout_);
  if (!session_ || cancelled_.load()) {
    // No session took the copy over.
    prop_table_free(copy);
    return session_ ? kTryNext : CONNECT_RESULT_GIVE_UP;
  }
  int result = session_connect_control_channel(session_, copy);
  // Engine answers of try-next, try-next, connected mean three calls and a return of 0. A cancel
  // during the second call ends the loop there, and the caller gets 1. A connect that succeeded is
  // still reported as connected, even if a cancel arrived meanwhile.
  while (result == kTryNext && !cancelled_.load())
    result = session_connect_control_channel(session_, copy);
  // A connect cut short by cancel fails however it ends; it is the cancel
  // the caller must see.
  if (result != CONNECT_RESULT_CONNECTED && cancelled_.load()) return kTryNext;
  return result;
}

int XVQTransferEngine::probeLoadBalancer() {
  // A cancel gives the same code as a missing session or a failed probe; isCancelled tells it
  // apart.
  if (!session_ || cancelled_.load()) return SVR_CONNECT_PROBE_FAILED;
  return LBProbe(session_);
}

int XVQTransferEngine::performTransfer() {
  char usedUrl[SESSION_SERVER_NAME_MAX + 1] = {};
  return session_perform_transfer(session_, usedUrl);
}

void XVQTransferEngine::cancel() {
  bool expected = false;
  // Only the call that turns the flag from false to true goes on, so the engine is told at most
  // once. The flag is set before the lock is taken and before session_ is looked at, so it counts
  // even when there is no session yet.
  if (!cancelled_.compare_exchange_strong(expected, true)) return;
  // Held across the engine calls below: terminateSession needs the same lock to detach the
  // session, so it cannot be freed under them.
  std::lock_guard lock(sessionMutex_);
  if (!session_) return;
  session_cancel(session_);
  // The engine's cancel ends a running transfer; a connect still waiting for
  // its server would otherwise run to its time-out.
  session_stop_connecting(session_);
  LBProbe_cancel(session_);
}

Bandwidth XVQTransferEngine::setBandwidth(Bandwidth throttle) {
  std::lock_guard lock(sessionMutex_);
  if (!session_) return {};
  bw_entry* applied = nullptr;
  // The transfer's own setting: it replaces the one the transfer began with
  // and still competes with other managers' limits.
  session_set_own_bandwidth(session_, throttle.engineBytesPerSecond(), &applied);
  if (!applied) return {};
  // Read before the free, as the entry is ours to release. The caller gets the rate the engine
  // reports, which need not be the one asked for.
  const int32_t rate = applied->bandwidth;
  std::free(applied);
  return Bandwidth::fromEngineBytesPerSecond(rate);
}

session_stats XVQTransferEngine::getStats() {
  session_stats record;
  // Cleared first, so a field the engine does not fill reads as zero.
  std::memset(&record, 0, sizeof record);
  session_get_stats(session_, &record);
  return record;
}

file_item* XVQTransferEngine::getRestartList() { return session_get_restart_list(session_); }

bool XVQTransferEngine::setCompletionList(file_item* list) {
  return session_set_completion_list(session_, list) == 1;
}

bool XVQTransferEngine::isManifestComplete() { return session_manifest_complete(session_) == 1; }

void XVQTransferEngine::finalizeSessionStats(const file_item* list) {
  session_finalize_stats(session_, list);
}

void XVQTransferEngine::waitWorkIdle() { session_wait_work_idle(session_); }

void XVQTransferEngine::finalizeStats(session_stats* record, const file_item* list) {
  // The engine gets no sink table at all unless a message system is open.
  stats_finalize(record, list, sinks_.message ? &sinks_ : nullptr);
}

// Detaches the session under the lock but ends it outside. From the swap on, other threads find no
// session, and none of them has to wait for the engine to finish. A repeated call finds null and
// does nothing.
void XVQTransferEngine::terminateSession() {
  session* ending = nullptr;
  {
    std::lock_guard lock(sessionMutex_);
    ending = session_;
    session_ = nullptr;
  }
  if (ending) session_terminate(ending);
}

// getFileStatusList calls this with sessionMutex_ held, and std::mutex is not recursive: neither
// this nor an override may call something that takes the lock, such as hasSession.
file_status_entry* XVQTransferEngine::getRawFileStatusList() {
  return session_get_file_status_list(session_);
}

std::vector<FileStatusEntry> XVQTransferEngine::getFileStatusList() {
  std::vector<FileStatusEntry> entries;
  // Any thread may ask while the worker connects: a new connect frees the
  // session, and the engine's list lives in it until the next call.
  std::lock_guard lock(sessionMutex_);
  if (!session_) return entries;
  for (const file_status_entry* node = getRawFileStatusList(); node; node = node->next) {
    FileStatusEntry entry;
    // A std::string must not be built from a null pointer, so a missing path becomes empty text.
    entry.path = node->path ? node->path : "";
    entry.status = fileStatusText(node->disposition);
    entry.size = static_cast<int64_t>(node->size);
    entry.offset = static_cast<int64_t>(node->checkpoint_offset);
    // The type is a single character: 'F' becomes "F". A zero would give a one-character string
    // holding a zero byte, so it leaves the entry's default.
    if (node->type) entry.type = std::string(1, node->type);
    entry.modificationTime = node->modification_time;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- Engine callbacks ----

void XVQTransferEngine::onEngineNotification(client_context* context, int type, void* data) {
  XVQTransferEngine* adapter = adapterOf(context);
  if (!adapter) return reportNoContext();
  adapter->dispatchNotification(type, data);
}

void XVQTransferEngine::dispatchNotification(int type, void* data) {
  if (notificationHandler_) notificationHandler_(type, data);
}

int XVQTransferEngine::onFileCompare(session* engineSession, file_item* item, const xvq_stat*,
                                     int defaultDisposition) {
  XVQTransferEngine* adapter = adapterOf(session_get_client_context(engineSession));
  if (!adapter) {
    reportNoContext();
    return kTransfer;
  }
  return static_cast<int>(adapter->compareFile(item, static_cast<unsigned>(defaultDisposition)));
}

unsigned XVQTransferEngine::compareFile(const file_item* item, unsigned defaultDisposition) {
  // Without an item or a handler the answer is transfer, whatever default the engine proposed.
  // With a handler, the default is just an argument and the handler decides.
  if (!item || !compareHandler_) return kTransfer;
  return compareHandler_(makeManifestEntry(item), defaultDisposition);
}

FileManifestEntry XVQTransferEngine::makeManifestEntry(const file_item* item) {
  const file_descriptor* d = item->descriptor;
  std::string name = d && d->path ? d->path : "";
  // Handlers see one separator only: "docs\a.txt" becomes "docs/a.txt".
  for (char& c : name)
    if (c == '\\') c = '/';
  const int kind = d ? file_mode_type(d->mode) : 0;
  // Whatever is neither a link nor a directory counts as "F", including an item without a
  // descriptor, which also gets an empty name, size 0 and time 0.
  const char* type = kind == FILE_MODE_LINK ? "L" : kind == FILE_MODE_DIR ? "D" : "F";
  return FileManifestEntry(std::move(name), type, d ? static_cast<int64_t>(d->size) : 0,
                           d ? d->modification_time : 0);
}

// Answers 1 to keep the file and 0 to leave it out. Without an adapter, a path or a handler the
// file is kept.
int XVQTransferEngine::onFileFilter(session* engineSession, const char* path, const xvq_stat*) {
  XVQTransferEngine* adapter = adapterOf(session_get_client_context(engineSession));
  if (!adapter) {
    reportNoContext();
    return 1;
  }
  return adapter->filterFile(path) ? 1 : 0;
}

bool XVQTransferEngine::filterFile(const char* path) {
  if (!path || !filterHandler_) return true;
  return filterHandler_(path);
}

void XVQTransferEngine::onEngineMessage(void* context, unsigned int type, int severity,
                                        const char* text, int length) {
  XVQTransferEngine* adapter = adapterOf(static_cast<client_context*>(context));
  if (!adapter) return reportNoContext();
  adapter->dispatchMessage(static_cast<int>(type), severity, text, length);
}

void XVQTransferEngine::dispatchMessage(int type, int severity, const char* text, int length) {
  if (messageHandler_) messageHandler_(type, severity, text, length);
  // The text goes in as an argument, not as the format, so a message such as "50% done" is not
  // read as a conversion. The length is not used here, so the text must end in a zero byte.
  if (trace_ && text) trace_print(trace_, TRACE_ALWAYS, "%s", text);
}

void XVQTransferEngine::onEngineRawMessage(void* context, const char* text, int) {
  XVQTransferEngine* adapter = adapterOf(static_cast<client_context*>(context));
  if (!adapter || !adapter->logger_) return reportNoContext();
  adapter->logger_->log(text ? text : "");
}

// The sink's context is the adapter itself, not a client_context as in the other callbacks, so
// adapterOf does not fit here. Lines that arrive before initLoggingToLogger has stored the logger
// are dropped silently.
void XVQTransferEngine::onEngineTrace(const trace_sink* sink, int channelLine, const char* text) {
  auto* adapter = sink ? static_cast<XVQTransferEngine*>(sink->context) : nullptr;
  if (!adapter || !adapter->logger_ || !text) return;
  if (channelLine)
    adapter->logger_->writeChannelLog(text);
  else
    adapter->logger_->writeLog(text);
}

}  // namespace Brevanto::Dvt
