#include "engine/runtime/session_sinks.h"

#include <stdarg.h>
#include <stddef.h>

#include "engine/runtime/trace.h"

// The sink functions take no va_list, so the line is formatted here and
// handed on whole.
static void sinks_write(session_trace_fn fn, void* context, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
static void sinks_write(session_trace_fn fn, void* context, const char* format, va_list args) {
  if (fn == NULL) return;
  // The engine's own trace formats a line only when it keeps it: most lines
  // are traced with tracing off, on every file and data element.
  if (fn == trace_printf_general) {
    if (context != NULL) trace_vprint((trace_object*)context, 0, format, args);
    return;
  }
  char line[TRACE_MESSAGE_SIZE];
  bounded_vsnprintf(line, sizeof line, format, args);
  fn(context, "%s", line);
}

void sinks_trace(const session_sinks* sinks, const char* format, ...) {
  if (sinks == NULL) return;
  va_list args;
  va_start(args, format);
  sinks_write(sinks->trace, sinks->trace_context, format, args);
  va_end(args);
}

void sinks_vtrace(const session_sinks* sinks, const char* format, va_list args) {
  if (sinks != NULL) sinks_write(sinks->trace, sinks->trace_context, format, args);
}

void sinks_milestone(const session_sinks* sinks, const char* format, ...) {
  if (sinks == NULL) return;
  va_list args;
  va_start(args, format);
  sinks_write(sinks->milestone, sinks->milestone_context, format, args);
  va_end(args);
}

void sinks_trace_always(const session_sinks* sinks, const char* format, ...) {
  if (sinks == NULL) return;
  va_list args;
  va_start(args, format);
  if (sinks->trace == trace_printf_general && sinks->trace_context != NULL)
    trace_vprint((trace_object*)sinks->trace_context, TRACE_ALWAYS, format, args);
  else
    sinks_write(sinks->trace, sinks->trace_context, format, args);
  va_end(args);
}

int sink_noop(void*, const char*, ...) { return 0; }

int sink_noop_message(void*, unsigned int, int, const char*, const char*, const char*, ...) {
  return 0;
}
