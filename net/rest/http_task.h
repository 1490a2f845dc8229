#pragma once
// rest::http_task: one queued send of a request on the client's task pool.
// It holds the request's method, so a request may go away while its send
// waits in the queue; running the task runs the method's attempts.

#include <memory>

#include "foundation/qsk/qsk_task_pool.h"
#include "net/rest/http_method.h"

namespace rest {

struct http_task {
  std::shared_ptr<http_method> method;
  http_method* operator->() const { return method.get(); }
};

using http_task_pool = bv::qsk::task_pool<http_task>;

}  // namespace rest
