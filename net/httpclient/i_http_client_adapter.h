#pragma once
// The REST calls of the application code, as the HTTP client module offers
// them. Registered under "18IHttpClientAdapter".
//
// No send throws: a call that fails before or without an HTTP answer gives
// a RestResponse with status -1 whose body says why; an HTTP error status is
// an answer like any other. An asynchronous callback runs on a worker of the
// client, or on the calling thread when the call fails before it is queued.

#include <functional>
#include <memory>

#include "net/httpclient/rest_call_info.h"
#include "net/httpclient/rest_response.h"

class IHttpClientAdapter {
 public:
  using Callback = std::function<void(std::shared_ptr<RestResponse>)>;

  virtual ~IHttpClientAdapter() = default;

  virtual void sendAsyncGetMsg(const RestCallInfo& info, Callback callback) = 0;
  virtual std::shared_ptr<RestResponse> sendGetMsg(const RestCallInfo& info) = 0;
  virtual std::shared_ptr<RestResponse> sendPostMsg(const RestCallInfo& info) = 0;
  virtual void sendAsyncPostMsg(const RestCallInfo& info, Callback callback) = 0;
  virtual std::shared_ptr<RestResponse> sendPutMsg(const RestCallInfo& info) = 0;
  virtual std::shared_ptr<RestResponse> sendDeleteMsg(const RestCallInfo& info) = 0;
};
