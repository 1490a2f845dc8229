/*
 * Two routes lead to a post: the worker, which takes the front of the queue after each pause, and
 * the command handler, which posts directly on its calling thread. Both go through sendFile, which
 * checks and loads the file, then send, then handleResponse, which deletes the file or queues its
 * path again. queueMutex_ guards the queue and the set of paths being posted; postMutex_ guards
 * the count of posts that stopping waits for. start has to run first, because it sets the folder
 * that paths are checked against.
 */
#include "user/portal/manifest_queue.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/module/i_event_notifier.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "net/analytics/ga_reporter_impl.h"
#include "user/portal/manifest_files.h"

namespace {

constexpr char kCategory[] = "Brevanto App";
constexpr char kSuccess[] = "send-manifest-success";
constexpr char kFailed[] = "send-manifest-failed";
// Where files that hold no manifest are moved, inside the queue's folder.
constexpr char kUnreadableFolder[] = "unreadable";
// The status of a post that got no answer, as an unsigned number.
constexpr std::uint32_t kNoAnswer = 4294967295u;
// How the manifest call begins the body of a post it refused to send.
constexpr char kRefusedUnsent[] = "Refused manifest";
constexpr std::uint32_t kDefaultRetrySeconds = 120;
// The pause doubles at most this many times in a row.
constexpr unsigned kMaxDoublings = 5;
// How often stop asks again to cancel a post that has not ended.
constexpr std::chrono::milliseconds kCancelRepeat{20};

}  // namespace

ManifestQueue::ManifestQueue(std::shared_ptr<IManifestRestCall> restCall,
                             std::shared_ptr<IGAReporter> reporter)
    : restCall_(std::move(restCall)),
      reporter_(std::move(reporter)),
      logger_(logger::getLogger("ManifestQueue")) {}

ManifestQueue::~ManifestQueue() {
  // Needed when the queue is destroyed without stop; after a stop, subscribed_ is false and no
  // second unsubscribe happens.
  if (subscribed_) {
    try {
      ioc::Container::get<IEventNotifier>()->unsubscribe(subscriptionId_);
    } catch (const std::exception&) {
      // The bus is gone already, and with it the subscription.
    }
  }
  // The worker must not outlive the queue.
  stopped_ = true;
  if (timer_) timer_->cancel();
  endPostsInFlight();
  if (worker_.joinable()) worker_.join();
}

void ManifestQueue::start() {
  folder_ = AppEnvironment::create()->getInteractiveManifestFolder();
  if (!subscribed_) {
    IEventNotifier::Handler handler;
    std::weak_ptr<ManifestQueue> self = weak_from_this();
    // A queue owned by a shared pointer gives the bus a weak one: locking it keeps the queue alive
    // while a command is handled, and a command that comes after its destruction does nothing.
    if (!self.expired()) {
      handler = [self](const UserCommandMessage& command) {
        if (auto queue = self.lock()) queue->handleNewManifest(command);
      };
    } else {
      // Not shared: stop, or the destructor, ends the subscription.
      handler = [this](const UserCommandMessage& command) { handleNewManifest(command); };
    }
    subscriptionId_ =
        ioc::Container::get<IEventNotifier>()->subscribe(UserCommandType::NEW_MANIFEST, handler);
    subscribed_ = true;
  }
  // stopped_ begins as true, so the first start passes; a start while the worker runs ends here
  // and does not launch a second thread.
  if (!stopped_) return;
  stopped_ = false;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("starting...");
  keptInARow_ = 0;
  // The timer and the waiting files must be in place before the thread starts, since run uses the
  // timer at once.
  timer_ = std::make_unique<AsyncTimer>();
  loadPending(folder_);
  worker_ = std::thread([this] { run(); });
}

void ManifestQueue::stop() {
  // Unsubscribing comes first and does not depend on stopped_, so commands are cut off before the
  // worker is ended.
  if (subscribed_) {
    subscribed_ = false;
    ioc::Container::get<IEventNotifier>()->unsubscribe(subscriptionId_);
  }
  // The exchange lets one caller through; a repeated stop, or one without a start, returns here.
  if (stopped_.exchange(true)) return;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("stopping...");
  timer_->cancel();
  endPostsInFlight();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("clear manifest queue");
  // Cleared after the join, when the worker can no longer push a path back. Just the paths go; the
  // files remain and loadPending finds them again.
  queue_.clear();
}

// Callers set stopped_ before this. send tests that flag under postMutex_ before it counts itself,
// so a post is either seen in the count here or does not begin. Once the count is zero, no new one
// can start until the next start.
void ManifestQueue::endPostsInFlight() {
  std::unique_lock<std::mutex> lock(postMutex_);
  while (postsInFlight_ > 0) {
    // A cancel that came before the post began its exchange missed it: ask
    // again until the post has ended.
    lock.unlock();
    // Called without postMutex_, so that a post ending meanwhile can take the lock and count
    // itself out.
    if (restCall_) restCall_->cancel();
    lock.lock();
    postDone_.wait_for(lock, kCancelRepeat, [this] { return postsInFlight_ == 0; });
  }
}

std::deque<std::string> ManifestQueue::queued() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_;
}

void ManifestQueue::loadPending(const fileops::FilePath& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder.toString(), error)) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Manifest folder does not exist, therefore no pending manifest to send: ",
                     folder.toString());
    }
    return;
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Directory listings have no defined order, so files left from an earlier run are queued in no
  // particular sequence. A failed step ends the listing and keeps what was queued before it.
  for (std::filesystem::directory_iterator it(folder.toString(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string path = it->path().string();
    // A name beginning with "." is a file being replaced, not a manifest.
    if (it->path().filename().string().front() == '.') continue;
    // is_regular_file follows links, so links are asked about separately. This test also skips the
    // subfolder of files moved aside, which therefore are not taken in again.
    if (!it->is_regular_file(error) || it->is_symlink(error)) {
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug("manifest file detected is not a regular file ", path);
      continue;
    }
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("loading manifest file: ", path);
    pushBack(path);
  }
}

void ManifestQueue::pushBack(const std::string& path) {
  // Called with queueMutex_ held.
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("push ", path, " back to queue");
  // A path that already waits keeps its earlier place, so one file is not queued twice.
  if (std::find(queue_.begin(), queue_.end(), path) == queue_.end()) queue_.push_back(path);
}

// The retry frequency is asked for anew at each pause and doubled once per kept post in a row. At
// 120 seconds, three kept posts give 120 * 8 = 960 seconds; five or more give 120 * 32 = 3840.
std::chrono::milliseconds ManifestQueue::nextPause() const {
  std::uint32_t seconds = kDefaultRetrySeconds;
  try {
    seconds = ioc::Container::get<IJsonConfig>()->getRetryFrequency();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("No configuration, the retry pause is the default: ", e.what());
  }
  const unsigned doublings = std::min<unsigned>(keptInARow_, kMaxDoublings);
  // Multiplying from the left keeps the product in the wide milliseconds type; seconds times the
  // power of two on its own would be 32-bit arithmetic and could wrap.
  return retryUnit_.load() * seconds * (1u << doublings);
}

void ManifestQueue::run() {
  while (!stopped_) {
    // The pause comes before the first post too, so files found at start wait one full pause.
    const int outcome = timer_->run(nextPause());
    if (outcome == AsyncTimer::cancelled) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Manifest timer was cancelled");
      break;
    }
    if (outcome != AsyncTimer::expired || stopped_) continue;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      // An empty queue simply leads to the next pause; nothing wakes the worker early for a new
      // entry.
      if (queue_.empty()) continue;
      path = queue_.front();
      // The path is taken out before the post, and the lock ends with this block. handleResponse
      // locks the same mutex to queue the path again, so holding it across sendFile would
      // deadlock.
      queue_.pop_front();
      if (logger_->isEnabled(logger::TRACE)) logger_->trace("pop manifest queue");
    }
    sendFile(path, false);
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("ManifestQueue thread exit...");
}

void ManifestQueue::handleNewManifest(const UserCommandMessage& command) {
  const std::string path = command.getParam(user_command_params::kManifestPathKey);
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("handle new manifest: ", path);
  {
    // Posted now: it leaves the queue if it waited there.
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), path), queue_.end());
  }
  // If the worker is posting this path right now, sendFile returns without a second post.
  sendFile(path, true);
}

void ManifestQueue::sendFile(const std::string& path, bool announced) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // insert reports false when the path is already in the set, meaning another thread has it;
    // that thread alone then decides what happens to the file.
    if (!posting_.insert(path).second) return;
  }
  const auto manifest = std::make_shared<ManifestObject>(fileops::FilePath(path));
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present and is refused by
  // the next test instead of being logged as gone.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("manifest file is gone: ", path);
  } else if (!manifest_files::isFileDirectlyIn(folder_, path)) {
    // Named by a command: what lies elsewhere is neither read nor removed.
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("not a manifest file of ", folder_.toString(), ": ", path);
  } else if (!manifest->load()) {
    if (announced) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Cannot load manifest file: ", path);
    } else if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("error loading manifest file: ", path);
    }
    moveAside(path);
  } else if (!manifest->hasManifestEndpoint()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("manifest without an endpoint, not posted: ", path);
    deleteManifestFile(fileops::FilePath(path));
  } else {
    if (!announced && logger_->isEnabled(logger::DEBUG))
      logger_->debug("loading manifest file: ", path);
    send(manifest);
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Given up only after the file has been dealt with, so no other thread posts the same path in
  // the meantime.
  posting_.erase(path);
}

void ManifestQueue::send(const std::shared_ptr<ManifestObject>& manifest) {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    // Stopping: the file stays for the next start.
    if (stopped_) return;
    ++postsInFlight_;
  }
  std::shared_ptr<RestResponse> response;
  try {
    // Without a call object the response stays null, which is handled below as no answer, so the
    // manifest is kept.
    if (restCall_) response = restCall_->send(manifest);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("manifest post failed: ", e.what());
  }
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    // Also reached after a caught exception; a count left too high would keep endPostsInFlight
    // looping. It drops before the answer is handled, so that loop waits for the exchange alone.
    --postsInFlight_;
  }
  postDone_.notify_all();
  // A status of -1 converts to 4294967295, which is kNoAnswer, so a null response and an
  // unanswered post are treated alike.
  const std::uint32_t code =
      response ? static_cast<std::uint32_t>(response->getStatusCode()) : kNoAnswer;
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("send manifest response status: ", code,
                   " response msg: ", response ? response->getBody() : "");
  }
  handleResponse(code, response ? response->getBody() : std::string(), manifest);
}

// Sorts a status into one of three outcomes: 204 is delivered, 404 is refused, and 302, 429 and
// 503 are kept. No answer is kept as well, unless the body begins with the text that marks a post
// refused before sending.
ManifestQueue::Verdict ManifestQueue::verdictOf(std::uint32_t code, const std::string& body) {
  if (code >= 200 && code < 300) return Verdict::delivered;
  if (code == kNoAnswer && body.starts_with(kRefusedUnsent)) return Verdict::refused;
  // 408 and 429 ask to come again later.
  if (code >= 400 && code < 500 && code != 408 && code != 429) return Verdict::refused;
  return Verdict::kept;
}

void ManifestQueue::handleResponse(std::uint32_t code, const std::string& body,
                                   const std::shared_ptr<ManifestObject>& manifest) {
  reportAnalytics(code);
  const std::string path = manifest->getPath().toString();
  const Verdict verdict = verdictOf(code, body);
  if (verdict == Verdict::kept) {
    // Raises the next pause, whichever manifest it was: the count is shared by the whole queue,
    // not held per file.
    ++keptInARow_;
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Should not delete manifest file: ", path);
    if (stopped_) return;  // the next start takes it in again
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The path goes to the back, so other waiting manifests get their turn before this one is
    // tried again.
    pushBack(path);
    return;
  }
  // A refusal resets the count just as a delivery does, so the next pause is a single retry
  // frequency again.
  keptInARow_ = 0;
  if (verdict == Verdict::refused && logger_->isEnabled(logger::WARN)) {
    if (code == kNoAnswer)
      logger_->warn("manifest cannot be sent, removed: ", path);
    else
      logger_->warn("manifest refused by its endpoint with status ", code, ": ", path);
  }
  // A file that cannot be removed is not queued again in this run; if it still lies in the folder,
  // the next start takes it in.
  if (deleteManifestFile(manifest->getPath())) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("successfully deleted manifest file: ", path);
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("error occurred when deleting manifest file: ", path);
  }
}

bool ManifestQueue::deleteManifestFile(const fileops::FilePath& path) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("delete manifest file: ", path.toString());
  std::string error;
  if (manifest_files::removeFile(path.toString(), error)) return true;
  if (logger_->isEnabled(logger::ERROR))
    logger_->error("Cannot remove ", path.toString(), ": ", error);
  return false;
}

void ManifestQueue::moveAside(const std::string& path) {
  // A copy, because append changes the path it is called on and folder_ must keep naming the
  // manifest folder.
  fileops::FilePath aside = folder_;
  aside.append(kUnreadableFolder);
  std::string error;
  const std::string moved = manifest_files::moveInto(path, aside, error);
  if (moved.empty()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot move aside ", path, ": ", error);
  } else if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("not a manifest, moved aside: ", path, " -> ", moved);
  }
}

void ManifestQueue::reportAnalytics(std::uint32_t code) {
  std::shared_ptr<IGAReporter> reporter;
  {
    // Covers the creation, so two threads posting at once share one reporter. The event itself is
    // sent after the lock is released, through a local pointer.
    std::lock_guard<std::mutex> lock(reporterMutex_);
    if (!reporter_) {
      try {
        reporter_ =
            std::make_shared<GAReporterImpl>(ioc::Container::get<IJsonConfig>()->getAnalyticsUrl());
      } catch (const std::exception& e) {
        if (logger_->isEnabled(logger::ERROR)) logger_->error("No analytics reporter: ", e.what());
        // reporter_ is still null here, so this event is dropped and the next post tries to create
        // the reporter again.
        return;
      }
    }
    reporter = reporter_;
  }
  // The body is not needed: it only separates refused from kept, and both are reported as failed.
  if (verdictOf(code) == Verdict::delivered) {
    reporter->sendEvent(kCategory, kSuccess, "");
  } else {
    reporter->sendEvent(kCategory, kFailed, std::to_string(code));
  }
}
