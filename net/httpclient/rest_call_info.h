#pragma once
// RestCallInfo: what a caller asks of the HTTP client module for one REST
// call: the URL, the headers and body as JSON, the kind of call (for log
// lines), an optional retry policy of its own and whether the body goes out
// gzip-compressed.
//
//   RestCallInfo info;
//   info.url = "https://api.portal.example/REST/v4.0/manifest";
//   info.headAndBody["head"]["Authorization"] = "Bearer …";
//   info.headAndBody["body"] = manifest;
//   info.callType = RestCallType::transferManifest;
//   info.compressBody = true;

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/httpclient/rest_call_types.h"
#include "net/rest/retry/retry_policy.h"

struct RestCallInfo {
  // With its scheme ("http" or "https").
  std::string url;
  // Optional members "head" (an object of header values) and "body" (any
  // JSON value).
  Json::Value headAndBody;
  RestCallType callType = RestCallType::downloadUpdateFile;
  // Replaces the request's own retry policy when set.
  std::shared_ptr<rest::retry_policy> customRetryPolicy;
  bool compressBody = false;
};
