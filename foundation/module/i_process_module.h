#pragma once
// A long-lived component of a process. The process controller creates each
// module once and then drives all of them together, in creation order:
// initialize, start, stop, cleanup, and finally destruction. A step fails only
// by throwing; a module with nothing to do in a step returns at once.
//
// The interface lives here, below the process framework, because foundation
// modules (the configuration) implement it too.

#include <string>

class IProcessModule {
 public:
  virtual ~IProcessModule() = default;

  // The name used in log lines, such as "JsonConfig".
  virtual std::string getName() const = 0;
  virtual void initialize() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void cleanup() = 0;
};
