#pragma once
// The user program's module that delivers the manifests of browser transfers
// to the endpoints they name. At start it takes every manifest waiting in the
// "interactive" manifest folder (so nothing is lost across a restart); a
// manifest announced with "New manifest" is posted at once; the worker posts
// one queued manifest per pause. Every post is reported to analytics.
//
// A manifest file is deleted only after a 2xx answer or a permanent refusal
// (4xx other than 408 and 429). Any other answer (5xx, 408, 429, 3xx) or none
// keeps the file and queues it again, and the pause grows: "retry-frequency"
// seconds, doubled after each post in a row that kept its manifest (up to 32
// times). A file that holds no JSON object is moved aside into the folder's
// "unreadable" subfolder, never deleted unread; one without a usable
// "manifestEndpoint" is deleted without a post. Only regular files directly
// in the folder are touched.
//
// The queue's lock is never held across a post. stop ends a pause at once
// and has a post under way cancelled (IManifestRestCall::cancel), then joins
// the worker; the files stay for the next start. Owned by a shared pointer,
// the command bus holds only a weak reference to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/qsk/async_timer.h"
#include "foundation/fileops/file_path.h"
#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "net/analytics/i_ga_reporter.h"
#include "user/portal/i_manifest_rest_call.h"
#include "user/portal/manifest_object.h"

class ManifestQueue : public IProcessModule, public std::enable_shared_from_this<ManifestQueue> {
 public:
  // Posts go through `restCall`; without one every post counts as
  // unanswered and the manifests stay on disk. Without `reporter` an
  // analytics reporter for the configured address is made on first use.
  explicit ManifestQueue(std::shared_ptr<IManifestRestCall> restCall = nullptr,
                         std::shared_ptr<IGAReporter> reporter = nullptr);
  ~ManifestQueue() override;
  ManifestQueue(const ManifestQueue&) = delete;
  ManifestQueue& operator=(const ManifestQueue&) = delete;

  std::string getName() const override { return "ManifestQueue"; }
  void initialize() override {}
  // Subscribes to "New manifest", takes in the waiting files and starts the
  // worker. Needs "14IEventNotifier" and, for every pause, "11IJsonConfig".
  void start() override;
  void stop() override;
  void cleanup() override {}

  // The "New manifest" command: posts the file its "manifestpathkey" names.
  void handleNewManifest(const UserCommandMessage& command);
  // Removes the file (never a folder): true when it is gone.
  virtual bool deleteManifestFile(const fileops::FilePath& path);
  // "send-manifest-success" for a 2xx answer, else "send-manifest-failed"
  // with the status as unsigned decimal text (no answer: "4294967295").
  virtual void reportAnalytics(std::uint32_t code);

  // The length of one "retry-frequency" second; tests shorten it.
  void setRetryUnit(std::chrono::milliseconds unit) { retryUnit_ = unit; }
  // The paths waiting, oldest first.
  std::deque<std::string> queued() const;

 private:
  enum class Verdict { delivered, refused, kept };
  // A post refused unsent (status -1, body "Refused manifest …": an endpoint
  // or token that can never be sent) is refused like a 4xx, not kept.
  static Verdict verdictOf(std::uint32_t code, const std::string& body = {});

  void loadPending(const fileops::FilePath& folder);
  void pushBack(const std::string& path);
  void run();
  std::chrono::milliseconds nextPause() const;
  // Posts the file unless another thread posts it now.
  void sendFile(const std::string& path, bool announced);
  void send(const std::shared_ptr<ManifestObject>& manifest);
  void handleResponse(std::uint32_t code, const std::string& body,
                      const std::shared_ptr<ManifestObject>& manifest);
  void moveAside(const std::string& path);
  // Has the posts under way cancelled until none is left.
  void endPostsInFlight();

  std::shared_ptr<IManifestRestCall> restCall_;
  std::mutex reporterMutex_;
  std::shared_ptr<IGAReporter> reporter_;

  mutable std::mutex queueMutex_;
  std::deque<std::string> queue_;
  std::set<std::string> posting_;  // paths a thread posts now
  fileops::FilePath folder_;

  std::mutex postMutex_;
  std::condition_variable postDone_;
  int postsInFlight_ = 0;  // guarded by postMutex_

  std::atomic<bool> stopped_{true};
  std::atomic<unsigned> keptInARow_{0};
  std::atomic<std::chrono::milliseconds> retryUnit_{std::chrono::seconds(1)};
  std::unique_ptr<AsyncTimer> timer_;
  std::thread worker_;
  std::uint64_t subscriptionId_ = 0;
  bool subscribed_ = false;
  std::shared_ptr<logger::logger> logger_;
};
