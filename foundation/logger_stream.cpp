/*
 * Gathers text written to a std::ostream in a string buffer until sync hands it to the logger as
 * one TRACE line.
 */
#include "foundation/logging/logger_stream.h"

#include <string>
#include <utility>

LoggerStreamBuf::LoggerStreamBuf(std::shared_ptr<logger::logger> target)
    : std::stringbuf(std::ios_base::out), target_(std::move(target)) {}

int LoggerStreamBuf::sync() {
  if (pbase() != pptr()) {
    std::string text(pbase(), pptr());
    // Consume the text first: a throwing log delegate must not make it repeat.
    setp(pbase(), epptr());
    if (target_ && target_->isEnabled(logger::TRACE)) target_->trace(text);
  }
  return 0;
}

LoggerStreamBuf::int_type LoggerStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::to_int_type('\n'))) {
    // The newline itself is not stored; it only ends the line.
    sync();
    return c;
  }
  return std::stringbuf::overflow(c);
}

LoggerStream::LoggerStream(std::shared_ptr<logger::logger> target)
    : std::ostream(nullptr), buffer_(std::move(target)) {
  // The base class is built before buffer_, so it starts without a buffer; attaching one here also
  // clears the error state that the null buffer set.
  rdbuf(&buffer_);
}

LoggerStream::~LoggerStream() = default;
