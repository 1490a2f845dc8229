"""The control API: plain HTTP on 127.0.0.1, JSON in and out. It scripts
routes, resets the stand-in and reads the request log; services add their own
endpoints (registry.add_control)."""

import json
import os
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from core.routes import checked_answer

MAX_WAIT = 60.0
MAX_CONTROL_BODY = 16 << 20


class ControlError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def add_core_endpoints(app, ports):
    registry = app.registry

    def status(body, match, params):
        return 200, {"pid": os.getpid(), "port": ports["port"], "control_port": ports["control_port"],
                     "domain": registry.domain, "requests": app.log.count(), "last": app.log.last(),
                     "handshake_failures": app.handshake_failures(),
                     "internal_errors": app.internal_errors()}

    def routes(body, match, params):
        described = []
        for route in registry.routes:
            entry = route.describe(registry.domain)
            entry["script"] = app.scripts.describe(route.name)
            described.append(entry)
        return 200, {"routes": described}

    def known_route(match):
        name = urllib.parse.unquote(match.group("name"))
        if name not in registry.route_names():
            raise ControlError(404, "no route named " + repr(name))
        return name

    def script(body, match, params):
        name = known_route(match)
        if not isinstance(body, dict) or not set(body) <= {"answers", "then"}:
            raise ControlError(400, 'a script is {"answers": [...], "then": {...}}, either optional')
        answers = body.get("answers", [])
        if not isinstance(answers, list):
            raise ControlError(400, "answers is a list")
        try:
            checked = [checked_answer(answer) for answer in answers]
            then = checked_answer(body["then"]) if body.get("then") is not None else None
        except ValueError as error:
            raise ControlError(400, str(error)) from None
        app.scripts.set(name, checked, then)
        return 200, {"route": name, "script": app.scripts.describe(name)}

    def unscript(body, match, params):
        app.scripts.clear(known_route(match))
        return 200, {}

    def unscript_all(body, match, params):
        app.scripts.clear()
        return 200, {}

    def reset(body, match, params):
        app.reset()
        return 200, {}

    def requests(body, match, params):
        try:
            since = int(params.get("since", "0"))
            count = int(params.get("count", "0"))
            wait = min(float(params.get("wait", "0")), MAX_WAIT)
        except ValueError:
            raise ControlError(400, "since and count are numbers, wait a number of seconds") from None
        found = app.log.select(since, params.get("route"), count, wait)
        return 200, {"requests": found, "last": app.log.last()}

    registry.add_control("GET", r"/status", status)
    registry.add_control("GET", r"/routes", routes)
    registry.add_control("PUT", r"/routes/(?P<name>[^/]+)", script)
    registry.add_control("DELETE", r"/routes/(?P<name>[^/]+)", unscript)
    registry.add_control("DELETE", r"/routes", unscript_all)
    registry.add_control("POST", r"/reset", reset)
    registry.add_control("GET", r"/requests", requests)


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-control"
    sys_version = ""
    timeout = 120

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def _answer(self, status, document):
        body = json.dumps(document, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _serve(self):
        if self.client_address[0] != "127.0.0.1":
            self.close_connection = True
            self._answer(403, {"error": "the control API answers 127.0.0.1 only"})
            return
        split = urllib.parse.urlsplit(self.path)
        params = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        try:
            body = self._body()
            for method, pattern, handler in self.server.app.registry.control_routes:
                match = pattern.fullmatch(split.path)
                if match and method == self.command:
                    self._answer(*handler(body, match, params))
                    return
            raise ControlError(404, "no control endpoint %s %s" % (self.command, split.path))
        except ControlError as error:
            self._answer(error.status, {"error": str(error)})

    def _body(self):
        length = self.headers.get("content-length", "0").strip()
        if not length.isdigit() or int(length) > MAX_CONTROL_BODY:
            self.close_connection = True
            raise ControlError(400, "bad content-length")
        data = self.rfile.read(int(length))
        if not data:
            return None
        try:
            return json.loads(data.decode("utf-8"))
        except ValueError:
            raise ControlError(400, "the body is not JSON") from None


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, app):
        self.app = app
        super().__init__(address, ControlHandler)
