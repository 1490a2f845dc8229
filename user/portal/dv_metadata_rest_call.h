#pragma once
// Sends the metadata of files the user chose to the portal: a PUT of the
// document the metadata controller built, to the portal, endpoint and with
// the token the page's request named. The URL takes the fixed version-5 REST
// path: "https://" + portal label + "." + portal domain + "/REST/v5.0/" +
// endpoint. The label must be a host label and the endpoint's segments may
// not leave their place; otherwise building throws PortalRequestRefused,
// logged at ERROR, and nothing is sent.
//
// Judges nothing: every answer (-1 included) goes back to the caller.

#include <json/value.h>

#include <memory>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"
#include "net/httpclient/rest_response.h"

class DVMetadataRestCall {
 public:
  DVMetadataRestCall();
  virtual ~DVMetadataRestCall() = default;

  // `message` holds "portalurl", "endpoint" and "token", each read as text
  // (absent: the empty text; an array or object throws the JSON library's
  // std::runtime_error). Throws std::out_of_range when a module is missing.
  std::shared_ptr<RestResponse> send(const Json::Value& metadata, const Json::Value& message);

  // Call type 14, body not compressed.
  virtual RestCallInfo buildRequest(const Json::Value& metadata, const Json::Value& message);
  // {"head": the header set of the message's token, "body": metadata}.
  virtual Json::Value buildHeadAndBody(const Json::Value& metadata, const Json::Value& message);

 private:
  std::shared_ptr<logger::logger> logger_;
};
