#pragma once
// rest::http_proxy: the address of the HTTP proxy that requests go through.

#include "net/rest/url.h"

namespace rest {

class http_proxy : public url {
 public:
  explicit http_proxy(const url& address) : url(address) {}
};

}  // namespace rest
