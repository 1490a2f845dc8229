#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/msg.h"
#include "engine/runtime/trace.h"
#include "engine/session/file_list.h"
#include "engine/session/session.h"
#include "foundation/format/bandwidth.h"
#include "transferlib/file_manifest_entry.h"
#include "transferlib/file_status_entry.h"
#include "transferlib/kavl_logger.h"

namespace Brevanto::Dvt {

// The engine session as a transfer runs it: one engine session at a time,
// the attempt's message system and trace files, and the engine's callbacks
// turned into the function objects the transfer installs. The rest of the
// engine adapter beside it keeps the property tables, the file I/O chain and
// the engine's process-wide side.
//
// Everything but cancel, setBandwidth and getFileStatusList runs on the
// transfer's worker thread; those may come from any thread while a session runs.
class XVQTransferEngine {
 public:
  using NotificationHandler = std::function<void(int type, void* data)>;
  using MessageHandler = std::function<void(int type, int severity, const char* text, int length)>;
  // Returns the disposition the engine uses for the file.
  using FileCompareHandler =
      std::function<unsigned(const FileManifestEntry& entry, unsigned defaultDisposition)>;
  // True keeps the file in the manifest.
  using FileFilterHandler = std::function<bool(const char* path)>;

  static constexpr int kConnectTimeoutSeconds = 30;

  XVQTransferEngine();
  virtual ~XVQTransferEngine();
  XVQTransferEngine(const XVQTransferEngine&) = delete;
  XVQTransferEngine& operator=(const XVQTransferEngine&) = delete;

  // "finest": verbose traces and channel logs; "fine" and "finer": verbose
  // only; anything else (letter case counts): neither.
  void setLogLevel(const std::string& level);
  // The attempt's message system and traces. With a folder the general log is
  // "<folder>/<session name>.log" (channel logs "_control.log", "_data.log");
  // files are created 0600 and never through a symbolic link. An empty folder
  // writes no file.
  void initLogging(const std::string& directory, const std::string& sessionName);
  // No file: every line reaches the logger's sinks.
  void initLoggingToLogger(std::shared_ptr<KavlLogger> logger, const std::string& sessionName);

  // Reach sessions created afterwards.
  void setEventHandlers(NotificationHandler notification, MessageHandler message);
  void setFileCompareHandler(FileCompareHandler handler);
  void setFileFilterHandler(FileFilterHandler handler);

  // Ends the previous session; no session afterwards when the engine refuses.
  void createSession(prop_table* properties);
  bool hasSession() const;

  // 0 connected, 1 cancelled, 2 URL list exhausted, 3 failed. The session
  // takes `copy` over.
  int connectControlChannel(prop_table* copy);
  // Points the session's URL list at the server a load-balanced address
  // stands for: 0, or the probe's failure (63 "Load balancer probe failed").
  int probeLoadBalancer();
  int performTransfer();
  // Once for the adapter's life: every later connect returns 1 at once. Also
  // cuts short a connect that is waiting.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  // The session's own throttle, in the engine's 32-bit bytes per second. The
  // applied rate, or none without a session or when the engine reports none.
  Bandwidth setBandwidth(Bandwidth throttle);
  session_stats getStats();

  // End-of-attempt calls, in this order: waitWorkIdle, getRestartList,
  // finalizeSessionStats, getStats, getFileStatusList, terminateSession.
  // The caller owns the restart list.
  file_item* getRestartList();
  // True when the session took the list over.
  bool setCompletionList(file_item* list);
  bool isManifestComplete();
  void finalizeSessionStats(const file_item* list);
  void waitWorkIdle();
  void finalizeStats(session_stats* record, const file_item* list);
  void terminateSession();

  // From any thread: a copy of the session's list (empty without a session).
  std::vector<FileStatusEntry> getFileStatusList();
  // The engine's own list, owned by the session and rebuilt by the next call:
  // only while the session cannot go (getFileStatusList holds it).
  virtual file_status_entry* getRawFileStatusList();

  // The engine's callbacks.
  static void onEngineNotification(client_context* context, int type, void* data);
  static int onFileCompare(session* engineSession, file_item* item, const xvq_stat* target,
                           int defaultDisposition);
  static int onFileFilter(session* engineSession, const char* path, const xvq_stat* status);
  static void onEngineMessage(void* context, unsigned int type, int severity, const char* text,
                              int length);
  static void onEngineRawMessage(void* context, const char* text, int length);
  static void onEngineTrace(const trace_sink* sink, int channelLine, const char* text);

  static FileManifestEntry makeManifestEntry(const file_item* item);

 protected:
  session* currentSession() const { return session_; }

 private:
  void dispatchNotification(int type, void* data);
  unsigned compareFile(const file_item* item, unsigned defaultDisposition);
  bool filterFile(const char* path);
  void dispatchMessage(int type, int severity, const char* text, int length);
  void releaseLogging();
  trace_object* openTrace(const char* suffix, int enabled);

  // Written on the worker thread under sessionMutex_, so cancel, setBandwidth
  // and getFileStatusList never reach a session being terminated.
  session* session_ = nullptr;
  mutable std::mutex sessionMutex_;

  session_sinks sinks_{};
  client_context client_{};
  trace_sink traceSink_{};
  trace_object* trace_ = nullptr;
  channel_trace_sinks channels_{};
  trace_object* controlTrace_ = nullptr;
  trace_object* dataTrace_ = nullptr;
  msg_system* messages_ = nullptr;
  std::string directory_;
  std::string sessionName_;
  std::shared_ptr<KavlLogger> logger_;

  bool verbose_ = false;
  bool channelLogs_ = false;
  int connectTimeout_ = kConnectTimeoutSeconds;
  std::atomic<bool> cancelled_{false};

  NotificationHandler notificationHandler_;
  MessageHandler messageHandler_;
  FileCompareHandler compareHandler_;
  FileFilterHandler filterHandler_;
};

}  // namespace Brevanto::Dvt
