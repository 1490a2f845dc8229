#pragma once
// The secure WebSocket endpoint the portal page opens from the browser
// ("wss://localhost:<port>"): server TLS only, with this install's own
// certificate, bound to the loopback address alone, on a port of the range
// the page's setting gives (the last port that worked first). Every upgrade
// must come from an allowed origin (BrowserOriginPolicy); each connection
// runs the page's handshake, and a verified one goes to the new-connection
// handler: the message provider's, whose session service holds the pages'
// sessions. Registered as "17WSBrowserListener".
//
// Settings: "wsbrowser-setting" {"range", "ports", "serviceurl"?,
// "origins"?} and "wsbrowser-port". A stored setting that cannot be used is
// ignored with a warning. While the configuration names no range, the range
// a link's request carries is taken (within the link bounds of
// WSBrowserPortRange, not the product's own link port, and not only ports
// other programs hold) and stored marked "from-link", so a fresh install
// becomes reachable and a later link may move it again; a range refused
// leaves the listener where it was and is not stored, with one warning that
// names the cause. A range of the configuration's own is never moved by a
// link. Nothing a link sends changes "origins".

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/link/ws_listener.h"
#include "requests/messaging/ws_browser_port_range.h"
#include "user/browser/browser_certificate.h"
#include "user/browser/browser_origin_policy.h"
#include "user/browser/ws_browser_connection.h"
#include "user/messaging/page_links.h"

class WSBrowserListener : public WSListener, public IBrowserEndpoint {
 public:
  // The host the page opens; the certificate names it.
  static constexpr char kServiceHost[] = "localhost";
  // Where the endpoint binds, whatever the page names.
  static constexpr char kListenAddress[] = "127.0.0.1";

  WSBrowserListener();
  ~WSBrowserListener() override;

  std::string getName() const override { return "WSBrowserListener"; }
  void initialize() override;

  // Called on the I/O thread with every verified connection. While none is
  // set, a verified connection is closed: nothing would serve its page.
  void setNewConnectionHandler(ConnectionHandler handler) override;
  void clearNewConnectionHandler() override;
  void updateServiceUrl(const std::string& host) override { applyServiceUrl(host); }
  bool offerPortRange(const Json::Value& setting) override;
  // The member that marks a stored range as one a link gave.
  static constexpr char kFromLink[] = "from-link";
  // Only loopback names are taken; false for any other.
  bool applyServiceUrl(const std::string& host);
  // Closes that connection's socket (1001).
  void stopConnection(const std::shared_ptr<WSBrowserConnection>& connection);

  std::string getServiceUrl() const;
  // The certificate's SPKI pin, empty before initialize.
  std::string spkiHash() const;
  // The certificate it presents (PEM), empty before initialize or without one.
  std::string certificatePem() const;
  std::size_t connectionCount() const;

 protected:
  void onMessage(ConnectionHandle connection, const std::string& payload) override;
  void onOpen(ConnectionHandle connection) override;
  void onClose(ConnectionHandle connection) override;
  bool loadTLSCredentials(SSL_CTX* context) override;
  std::uint16_t getPort() override;
  std::uint16_t getNextPort() override;
  std::string getListenHost() override { return kListenAddress; }
  void closeAllConnections() override;
  void onTLSInitFailed() override {}
  void onListening(std::uint16_t port) override;
  void onListenFailed() override;
  bool acceptOrigin(const std::string& origin) override;

 private:
  using Table = std::map<ConnectionHandle, std::shared_ptr<WSBrowserConnection>,
                         std::owner_less<ConnectionHandle>>;

  void loadSettings();
  // Why a link's range that parsed may still not be taken: the product's
  // own link port, or no port but ones other programs hold; empty when it may.
  std::string linkRangeRefusal(const WSBrowserPortRange& range);
  // Stores `stored` as the setting and listens on `range` when the current
  // port is not in it.
  void adoptPortRange(const WSBrowserPortRange& range, const Json::Value& stored);
  std::shared_ptr<WSBrowserConnection> find(ConnectionHandle connection);
  void onConnectionVerified(ConnectionHandle connection);
  void onConnectionError(ConnectionHandle connection);

  mutable std::mutex mutex_;  // guards everything below but the table
  WSBrowserPortRange range_;
  std::uint16_t preferredPort_ = 0;
  bool walkingPreferred_ = false;
  bool walkFailed_ = false;
  bool configuredRange_ = false;  // the configuration's own, not a link's
  Json::Value storedSetting_;     // as loaded or last stored
  std::string serviceUrl_ = kServiceHost;
  std::optional<BrowserOriginPolicy> origins_;
  std::optional<browser_certificate::Pair> credentials_;
  std::string spkiHash_;
  ConnectionHandler newConnectionHandler_;

  mutable std::mutex tableMutex_;
  Table connections_;
};
