#pragma once
// A std::ostream that logs through a named logger at TRACE, for libraries that
// only know how to write to a stream. Each flush (or a newline arriving when the
// buffer is full) turns the text written so far into one TRACE line; when the
// logger is not at TRACE the text is consumed and dropped.

#include <memory>
#include <ostream>
#include <sstream>

#include "foundation/logging/logger.h"

class LoggerStreamBuf : public std::stringbuf {
 public:
  explicit LoggerStreamBuf(std::shared_ptr<logger::logger> target);

 protected:
  int sync() override;
  int_type overflow(int_type c) override;

 private:
  std::shared_ptr<logger::logger> target_;
};

class LoggerStream : public std::ostream {
 public:
  explicit LoggerStream(std::shared_ptr<logger::logger> target);
  ~LoggerStream() override;

 private:
  LoggerStreamBuf buffer_;
};
