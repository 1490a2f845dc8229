#pragma once
// The engine's output port: the functions through which every engine module
// raises numbered messages and writes trace lines. The caller of session
// creation gives the record; sessions, channels, transports and the other
// modules borrow it. Modules raise and trace through SINKS_MESSAGE and
// sinks_trace, never through the functions directly: both accept a record
// without the function (or no record at all) and then do nothing.

#include <stdarg.h>

// Numbered message: (context, message id, severity, source, source
// information, parameter format, arguments...); msg_emit has this shape.
typedef int (*session_message_fn)(void* context, unsigned int id, int severity, const char* source,
                                  const char* source_info, const char* format, ...);
// printf-style trace line: (context, format, arguments...).
typedef int (*session_trace_fn)(void* context, const char* format, ...);

typedef struct session_sinks {
  session_message_fn message;
  void* message_context;
  session_message_fn reserved_message;  // not called by the engine
  void* reserved_message_context;
  session_trace_fn trace;  // detailed session trace
  void* trace_context;     // a trace_object (trace.h)
  session_trace_fn milestone;
  void* milestone_context;
} session_sinks;

// Raises message id with empty source and source information. The format is a
// parameter format ("server='%s' err='%s'", "" for none) whose conversions
// take the arguments; for MSG_ID_TEXT it is the finished text itself. The
// arguments go to the message function unformatted: the message system reads
// the format's names.
#define SINKS_MESSAGE(sinks, id, severity, ...)                                          \
  do {                                                                                   \
    const session_sinks* sinks_message_ = (sinks);                                       \
    if (sinks_message_ != NULL && sinks_message_->message != NULL)                       \
      sinks_message_->message(sinks_message_->message_context, (id), (severity), "", "", \
                              __VA_ARGS__);                                              \
  } while (0)

// One line through the trace function, or the milestone function.
void sinks_trace(const session_sinks* sinks, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void sinks_milestone(const session_sinks* sinks, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void sinks_vtrace(const session_sinks* sinks, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// A line that is written even when the trace object is switched off: straight
// to the trace object when the trace function is trace_printf_general, which
// never writes such lines, else through the trace function.
void sinks_trace_always(const session_sinks* sinks, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Put in place of the functions a caller leaves empty: do nothing, return 0.
int sink_noop(void* context, const char* format, ...);
int sink_noop_message(void* context, unsigned int id, int severity, const char* source,
                      const char* source_info, const char* format, ...);
