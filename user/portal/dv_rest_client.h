#pragma once
// The user program's module for the portal's account host: validates the
// session token kept for a subscription, reads a subscription's auto-delivery
// configuration, and ends a session when the user ends a subscription. Each
// call is synchronous on the caller's thread and hands the answer back
// unchanged: judging the status and reading the body is the caller's work.
// A request that cannot be sent (no answer, a refused value) comes back with
// status -1 and the reason as its body; nothing is retried here.
//
// Registered in the module registry under "13IDVRestClient".

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "net/httpclient/rest_response.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/portal/dv_rest_request_builder.h"

class IDVRestClient {
 public:
  virtual ~IDVRestClient() = default;
  virtual std::shared_ptr<RestResponse> validateToken(
      std::shared_ptr<DVUserSubscription> subscription) = 0;
  virtual std::shared_ptr<RestResponse> readConfiguration(
      std::shared_ptr<DVUserSubscription> subscription) = 0;
  virtual std::shared_ptr<RestResponse> invalidateToken(
      std::shared_ptr<DVUserSubscription> subscription) = 0;
};

class DVRestClient : public IDVRestClient, public IProcessModule {
 public:
  DVRestClient();
  explicit DVRestClient(std::shared_ptr<DVRestRequestBuilder> requestBuilder);

  std::shared_ptr<RestResponse> validateToken(
      std::shared_ptr<DVUserSubscription> subscription) override;
  std::shared_ptr<RestResponse> readConfiguration(
      std::shared_ptr<DVUserSubscription> subscription) override;
  std::shared_ptr<RestResponse> invalidateToken(
      std::shared_ptr<DVUserSubscription> subscription) override;

  std::string getName() const override { return "DVRestClient"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  std::shared_ptr<DVRestRequestBuilder> requestBuilder_;
  std::shared_ptr<logger::logger> logger_;
};

// Ignores SIGPIPE, then SIGHUP, for the whole process: a write to a closed
// socket becomes an error of the writer, and a hang-up does not end the
// program. The user program's entry point calls it first.
void ignorePipeAndHangupSignals();
