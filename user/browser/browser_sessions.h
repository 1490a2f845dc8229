#pragma once
// The listener's own sessions, for when no message provider takes the
// verified connections (a process without one: tests, the bench).
// The pages connected over the browser listener, one session per verified
// connection under the session id of its ACK (a second connection with an
// open session's id is refused and closed). A received envelope of type
// "request" goes to the handler of its context on the session's delivery
// worker, in arrival order; other types and texts that are not JSON are
// dropped; JSON that is no envelope closes the connection. When a page goes
// away, "Session timeout" carries the originators it used, so their
// transfers are cancelled.
//
// Contents travel in plain form: the page's offer of encryption is not
// taken up here.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_task_pool.h"
#include "user/browser/page_messaging.h"
#include "user/browser/ws_browser_connection.h"
#include "user/messaging/page_links.h"

class BrowserSessions : public PageMessaging, public std::enable_shared_from_this<BrowserSessions> {
 public:
  // Closes the socket of a connection that is refused.
  using Closer = std::function<void(const std::shared_ptr<WSBrowserConnection>&)>;

  BrowserSessions();
  ~BrowserSessions() override;

  // Makes this the listener's new-connection handler; the listener outlives it.
  void attach(IBrowserEndpoint& listener, Closer close);

  // A verified connection becomes a session; false when its id is taken.
  bool addConnection(const std::shared_ptr<WSBrowserConnection>& connection);

  void subscribe(const std::string& context, Handler handler) override;
  void unsubscribe(const std::string& context) override;
  bool publish(const MessagingService::SessionMessage& message) override;

  std::size_t sessionCount() const;
  bool hasSession(const std::string& id) const;
  // Ends delivery; queued requests still run.
  void stop();

 private:
  struct Session {
    std::shared_ptr<WSBrowserConnection> connection;
    std::set<std::string> originators;
  };

  void onText(const std::string& sessionId, const Json::Value* document);
  void onClosed(const std::string& sessionId, const std::weak_ptr<WSBrowserConnection>& connection);

  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Handler> handlers_;
  Closer close_;
  // One worker keeps each page's requests in order.
  bv::qsk::task_pool<std::function<void()>> delivery_{1};
  std::shared_ptr<logger::logger> logger_;
};
