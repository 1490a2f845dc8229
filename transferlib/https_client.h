#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "transferlib/http_helper.h"

namespace Brevanto::Dvt {

// Bounds of the library's HTTPS client. Every wait also ends when the
// request's cancel token is stopped.
struct HttpsClientTimeouts {
  std::chrono::milliseconds connect{30000};  // name look-up and TCP connect
  std::chrono::milliseconds io{60000};       // each TLS handshake, write and read step
};

// One HTTP/1.1 exchange over TLS: connect, send a request text, read the whole
// response.
class IHttpClientImpl {
 public:
  virtual ~IHttpClientImpl();
  // Any status is returned; failures throw (system errors for name look-up
  // and connect, HttpException for the rest).
  virtual HttpResponse sendRequest(const std::string& requestText) = 0;

 protected:
  // Opens the connection, sends the request and reads the response.
  virtual void start() = 0;
};

// The library's own HTTPS client: one object per request. Trusts the process's
// trust store (the system bundle plus the roots the configuration adds),
// sends the server name, checks the certificate names the request's host,
// and takes only a response that ends where its framing says: a stream the
// peer cuts short is an error, never a complete response.
class BoostHttpsClientImpl : public IHttpClientImpl {
 public:
  explicit BoostHttpsClientImpl(const HttpRequest& request,
                                const HttpsClientTimeouts& timeouts = {});
  ~BoostHttpsClientImpl() override;
  BoostHttpsClientImpl(const BoostHttpsClientImpl&) = delete;
  BoostHttpsClientImpl& operator=(const BoostHttpsClientImpl&) = delete;

  HttpResponse sendRequest(const std::string& requestText) override;

 protected:
  // Connects to the request's host and port.
  void start() override;

  class Connection;  // the boost.asio and OpenSSL side
  std::unique_ptr<Connection> connection_;
  std::string requestText_;
};

// The same through an HTTP proxy: a CONNECT tunnel to the request's host and
// port, then TLS with the server through it.
class BoostProxyHttpsClient : public BoostHttpsClientImpl {
 public:
  using BoostHttpsClientImpl::BoostHttpsClientImpl;

 protected:
  void start() override;
};

}  // namespace Brevanto::Dvt
