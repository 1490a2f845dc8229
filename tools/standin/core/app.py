"""What the stand-in does with one request: find its route, take the route's
scripted answer or run the built-in handler, log the request with its answer,
then wait, answer or close as the answer says."""

import sys
import threading
import traceback

from core.request_log import log_entry
from core.routes import UNMATCHED, answer_for, failure


class App:
    def __init__(self, registry, scripts, request_log):
        self.registry = registry
        self.scripts = scripts
        self.log = request_log
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._handshake_failures = 0
        self._internal_errors = []

    def serve(self, request) -> object:
        """The answer to send; by then the request is in the log."""
        route, match = self.registry.find(request.method, request.host, request.path)
        if route is not None:
            request.label = self.registry.host_label(request.host)
        name = route.name if route else UNMATCHED

        def builtin():
            if request.body_error:
                return failure(400, "bad.body", request.body_error)
            if route is None:
                return failure(404, "not.found")
            try:
                return route.handler(request, match)
            except Exception:  # a fault of the stand-in, never of the client
                self._note_internal_error(name)
                return failure(500, "standin.error")

        answer, scripted = answer_for(self.scripts.take(name), builtin)
        self.log.append(log_entry(request, name, route.service if route else None, answer, scripted))
        return answer

    def reset(self):
        self.scripts.clear()
        self.log.clear()
        for hook in self.registry.reset_hooks:
            hook()

    def note_handshake_failure(self, client, error):
        with self._lock:
            self._handshake_failures += 1

    def handshake_failures(self) -> int:
        with self._lock:
            return self._handshake_failures

    def _note_internal_error(self, route_name):
        text = "".join(traceback.format_exc())
        print("standin: internal error in route %s:\n%s" % (route_name, text), file=sys.stderr, flush=True)
        with self._lock:
            self._internal_errors.append(route_name)

    def internal_errors(self) -> list:
        with self._lock:
            return list(self._internal_errors)
