#pragma once
// The session's outputs, given by the caller of session creation and borrowed
// by every engine module that raises messages or writes trace lines.

// Numbered message: (context, message id, severity, source, source
// information, parameter format, arguments...); msg_emit has this shape.
typedef int (*session_message_fn)(void* context, unsigned int id, int severity,
                                  const char* source, const char* source_info,
                                  const char* format, ...);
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
