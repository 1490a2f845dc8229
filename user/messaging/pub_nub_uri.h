#pragma once
// The request texts sent to the push service: subscribe (long poll from a
// time token), publish (one envelope in the path), presence heartbeat and
// leave. Every path segment and query value taken from the configuration or
// the message is percent-encoded, so a page's names cannot change the
// request's shape.

#include <memory>
#include <ostream>
#include <string>

#include "user/messaging/pub_nub_config.h"

namespace messaging {

class pub_nub_uri {
 public:
  explicit pub_nub_uri(std::shared_ptr<const pub_nub_config> config) : config(std::move(config)) {}
  virtual ~pub_nub_uri() = default;

  void print(std::ostream& out) const { write(out); }
  // "https://" or, without TLS, "http://".
  std::string scheme() const;
  // Scheme and service host, no path.
  std::string originUrl() const;
  // The whole text.
  std::string str() const;

 protected:
  // The query every request carries ("?pnsdk=..." and, with an auth token,
  // "&auth=...&uuid=...").
  virtual void write(std::ostream& out) const;
  static std::string encode(const std::string& text);

  std::shared_ptr<const pub_nub_config> config;
};

class pub_nub_subscribe_uri : public pub_nub_uri {
 public:
  pub_nub_subscribe_uri(std::shared_ptr<const pub_nub_config> config, std::string timetoken)
      : pub_nub_uri(std::move(config)), timetoken(std::move(timetoken)) {}

 protected:
  void write(std::ostream& out) const override;

 private:
  std::string timetoken;
};

class pub_nub_publish_uri : public pub_nub_uri {
 public:
  using pub_nub_uri::pub_nub_uri;
  using pub_nub_uri::write;
  // The whole publish request for the envelope's JSON text.
  void write(std::ostream& out, const std::string& messageJson) const;
  std::string str(const std::string& messageJson) const;
};

class pub_nub_heartbeat_uri : public pub_nub_uri {
 public:
  using pub_nub_uri::pub_nub_uri;

 protected:
  void write(std::ostream& out) const override;
  void writePresencePath(std::ostream& out) const;
};

class pub_nub_leave_uri : public pub_nub_heartbeat_uri {
 public:
  using pub_nub_heartbeat_uri::pub_nub_heartbeat_uri;

 protected:
  void write(std::ostream& out) const override;
};

}  // namespace messaging
