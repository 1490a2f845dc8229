#pragma once
// BrevantoClient's local link server: the secure WebSocket server on
// 127.0.0.1 at "api-port" through which the user program, the launcher and
// the watchdog reach the transfer client. WSListener owns the endpoint, the
// local-host check, the refusal of other users, mutual TLS with the product
// certificate and the listen loop; this module supplies the port and the
// credentials (made here when missing or unusable), keeps the open
// connections and hands every message to the dispatcher.
//
// Each user of the machine needs a link of their own, and so does each home
// of one user (another install of the product, any program that took the
// port). When the configured port is held by another program, of another
// user or of this one, the listener walks on to the ports after it and at
// last to one the system picks, and stores the port it listens at as
// "api-port", where the other programs look before each connection attempt.
// An earlier run of the transfer client on its way out is not among them:
// it still holds the one-copy lock this run waited for before it started
// (framework/process/only_copy.h).
//
// The credentials are checked once and kept while their files stay as they
// are, so a connection attempt costs no key check or file decryption.

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/ws_client_connection.h"
#include "client/ws_client_message_dispatcher.h"
#include "foundation/fileops/file_path.h"
#include "framework/link/local_link_tls.h"
#include "framework/link/ws_listener.h"
#include "net/analytics/i_ga_reporter.h"

class WSAppListener : public WSListener {
 public:
  WSAppListener();
  ~WSAppListener() override;

  std::string getName() const override { return "WSAppListener"; }
  // Makes the credentials when they are missing or unusable, so that the
  // programs that connect find them from the first start on.
  void initialize() override;

 protected:
  void onMessage(ConnectionHandle connection, const std::string& payload) override;
  void onOpen(ConnectionHandle connection) override;
  void onClose(ConnectionHandle connection) override;
  bool loadTLSCredentials(SSL_CTX* context) override;
  std::uint16_t getPort() override;
  // After the current port when another program holds it; 0 (the
  // configured port again on the next tick) when nothing holds it.
  std::uint16_t getNextPort() override;
  // Stores a port other than the configured one.
  void onListening(std::uint16_t port) override;
  std::string getListenHost() override { return "127.0.0.1"; }
  void closeAllConnections() override;
  void onTLSInitFailed() override;

  // "ssl-local-websocket-auto-corrected" with `detail`.
  virtual void report(const std::string& detail);

 private:
  // What identifies the credential files as they were when last loaded.
  struct FileStamp {
    dev_t device;
    ino_t inode;
    struct timespec modified;
    off_t size;
    bool operator==(const FileStamp& other) const;
  };
  struct Loaded {
    local_link_tls::ProductCredentials credentials;
    FileStamp key;
    FileStamp certificate;
  };

  // Ports tried after the configured one before one the system picks.
  static constexpr int kPortsAfterConfigured = 16;

  // The credentials, validated (and made anew when needed) unless the files
  // are still those last loaded.
  std::optional<local_link_tls::ProductCredentials> credentials();
  static std::optional<FileStamp> stampOf(const fileops::FilePath& path);
  void deleteCredentials();

  struct Entry {
    ConnectionHandle handle;
    std::shared_ptr<WSClientConnection> connection;
  };
  std::shared_ptr<WSClientMessageDispatcher> dispatcher_;
  std::mutex connectionsMutex_;
  std::map<ConnectionHandle, Entry, std::owner_less<ConnectionHandle>> connections_;
  std::shared_ptr<IGAReporter> reporter_;  // made on first use, on the I/O thread
  std::optional<Loaded> loaded_;           // only on the I/O thread
  int moves_ = 0;                          // in this round; only on the listening thread
  bool heldByThisUser_ = false;            // the configured port's holder; that thread too
};
