#pragma once
// The HTTP tunnel endpoint: HTTP requests that reach the server's port carry
// a byte stream in tunnel segments (the engine's HTTP transport). Each tunnel
// is one end of a socket pair whose other end goes to the process controller
// on a thread of its own, exactly like a TCP connection; requests move the
// client's data segments into it and answer with what it wrote.
//
// An unauthenticated peer costs little: a tunnel counts as a connection of
// its address (max-connections-per-address) until its client closes it or
// its channel ends, and of the server (max-connections) until its thread
// has ended; its channel holds a place among the connections before
// their logon until it has logged on, and so does each HTTP connection until
// it has carried a request of a logged-on tunnel; a request for an unknown
// tunnel is answered 404 without reading its body, bodies are read a segment
// at a time, a request whose body stalls for the connect time-out ends its
// connection, and a tunnel whose client stays away for the connect time-out
// ends.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/peer_channel.h"
#include "server/server_settings.h"
#include "server/startups.h"

namespace brevanto::server {

class AddressLimits;
class ProcessController;
class RefusalLog;

class TunnelEndpoint {
 public:
  TunnelEndpoint(const ServerSettings& settings, ProcessController& controller,
                 AddressLimits& limits, Startups& startups, RefusalLog& refusals, int stop_fd);
  // Ends every tunnel and waits for their threads.
  ~TunnelEndpoint();
  TunnelEndpoint(const TunnelEndpoint&) = delete;
  TunnelEndpoint& operator=(const TunnelEndpoint&) = delete;

  // Whether a connection's first line starts an HTTP request.
  static bool is_request_line(std::string_view line);

  // Serves the HTTP requests of one connection, the first of which began
  // with `request_line`, until the peer closes, stalls or errs. `place`: the
  // connection's place before the logon (or null), given back once it has
  // carried a request of a tunnel whose channel has logged on.
  void serve(PeerChannel& peer, std::string request_line, const std::string& address_key,
             Startups::Place* place = nullptr);

  struct Tunnel;

  // What a request's line and header lines say.
  struct Request {
    std::string method;
    std::string cookie;
    long long content_length = -1;
    std::string content;  // a GET's decoded cookie
  };
  // The request line (without its line end): false when it is not a request
  // for the tunnel.
  static bool read_request_line(std::string_view line, Request& request);
  // One header line, its line end taken off: false when it spoils the request.
  static bool read_header_line(std::string_view header, Request& request);
  // Once the empty line has ended the header: false when the request cannot be
  // answered (a GET's content is then decoded).
  static bool finish_request(Request& request);

 private:
  bool read_request(PeerChannel& peer, const std::string& line, Request& request);
  // Answers one request; *logged_on tells whether its tunnel's channel has logged on.
  bool answer(PeerChannel& peer, PeerChannel::Clock::time_point deadline, Request& request,
              const std::string& address_key, bool* logged_on);
  std::shared_ptr<Tunnel> open_tunnel(const std::string& address_key, const std::string& peer_name);
  std::shared_ptr<Tunnel> find(const std::string& id);
  void retire_idle();
  // The client's close: the channel gets its end, the tunnel is forgotten
  // and its place given back; the answer (`early`: the body whose header
  // went out already) says so.
  bool close_tunnel(PeerChannel& peer, PeerChannel::Clock::time_point deadline,
                    const std::shared_ptr<Tunnel>& tunnel, std::optional<std::string> early);
  // No request finds the tunnel any more; its place is given back.
  void forget(const std::shared_ptr<Tunnel>& tunnel);
  // Gives the tunnel's place among its address's connections back, once.
  void release(Tunnel& tunnel);

  const ServerSettings& settings_;
  ProcessController& controller_;
  AddressLimits& limits_;
  Startups& startups_;
  RefusalLog& refusals_;
  const int stop_fd_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  std::vector<std::shared_ptr<Tunnel>> retired_;
};

}  // namespace brevanto::server
