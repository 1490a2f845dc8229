#pragma once
// Collects what a reliable UDP session's trace function is given: each call
// formatted into one string.

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace udptrans_test {

struct TraceLines {
  std::vector<std::string> lines;

  std::string joined() const {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
  }

  // The trace function; its context is a TraceLines.
  static int collect(void* context, const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    static_cast<TraceLines*>(context)->lines.emplace_back(buf);
    return 0;
  }
};

}  // namespace udptrans_test
