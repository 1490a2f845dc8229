"""Requests, answers, routes and the per-route scripts of the stand-in.

A route is a method, a host (one label under the domain, or any portal's
label) and a path pattern, with the service's built-in handler. A test may
script a route: a queue of answers taken one per request, then an answer for
every later request; without a script the built-in handler answers."""

import base64
import binascii
import json
import re
import threading
import urllib.parse
from collections import deque
from dataclasses import dataclass, field
from typing import Callable, Optional

JSON_TYPE = "application/json"

# The host of a route that any portal's label matches ("<label>.<domain>").
PORTAL_HOST = "<portal>"
PORTAL_LABEL = re.compile(r"[a-z0-9-]{1,63}")

# The route name of requests no route takes.
UNMATCHED = "unmatched"

# Longest delay a script may ask for, in seconds.
MAX_DELAY = 600.0


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)  # lower-case names
    delay: float = 0.0
    close: Optional[str] = None  # None, "close" (no answer at all) or "reset"
    body_file: Optional[str] = None  # streamed from this file instead of body
    cut_after: Optional[int] = None  # the body file's bytes sent before the connection closes


def json_answer(document, status=200) -> Answer:
    text = json.dumps(document, separators=(",", ":"))
    return Answer(status, text.encode(), {"content-type": JSON_TYPE})


def failure(status, result_code, message=None) -> Answer:
    document = {"result": "FAILURE", "resultCode": result_code}
    if message:
        document["message"] = message
    return json_answer(document, status)


@dataclass
class Request:
    method: str
    target: str  # the request target as sent
    host: str  # the "host" header without its port, lower case
    path: str  # the target's path, still percent-encoded
    query: str  # the target's query, still percent-encoded
    headers: dict  # lower-case names; repeated headers joined with ", "
    body: bytes  # after gunzip
    body_gzip: bool = False
    body_error: Optional[str] = None  # why the body could not be decoded
    tls_server_name: Optional[str] = None
    client: str = ""
    label: Optional[str] = None  # the host label that took the route

    @property
    def params(self) -> dict:
        """Query parameters, decoded; a repeated name keeps its last value."""
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))

    def json(self):
        """The body as JSON; ValueError when it is not JSON text."""
        return json.loads(self.body.decode("utf-8"))


def segment(match: re.Match, name: str) -> str:
    """A named path segment of a route's match, percent-decoded."""
    return urllib.parse.unquote(match.group(name) or "")


@dataclass
class Route:
    service: str
    name: str  # "<service>.<route>"
    method: str
    host: str  # a label under the domain, PORTAL_HOST, or a whole name outside it
    path: re.Pattern  # matched against the whole path
    handler: Callable[[Request, re.Match], Answer]
    summary: str

    def describe(self, domain: str) -> dict:
        if self.host == PORTAL_HOST:
            host = "<label>." + domain
        else:
            host = self.host if "." in self.host else self.host + "." + domain
        return {"name": self.name, "service": self.service, "method": self.method, "host": host,
                "path": self.path.pattern, "summary": self.summary}


class Registry:
    """The routes of every service, the control endpoints they add, and what
    each does on a reset. Filled at start, only read afterwards."""

    def __init__(self, domain: str):
        self.domain = domain.lower()
        self.routes = []
        self.control_routes = []  # (method, compiled path, handler)
        self.reset_hooks = []
        self.stop_hooks = []
        self._labels = set()  # labels routes name exactly: no portal's

    def add(self, service, name, method, host, path, handler, summary):
        if host != PORTAL_HOST:
            self._labels.add(host)
        self.routes.append(Route(service, service + "." + name, method, host, re.compile(path),
                                 handler, summary))

    def add_control(self, method, path, handler):
        """handler(body, match, params) -> (status, document); body is the
        request's JSON (None without one)."""
        self.control_routes.append((method, re.compile(path), handler))

    def on_reset(self, hook):
        self.reset_hooks.append(hook)

    def on_stop(self, hook):
        """hook() runs once the servers are shut down: the process ends
        without the interpreter's own clean-up."""
        self.stop_hooks.append(hook)

    def route_names(self):
        return [route.name for route in self.routes] + [UNMATCHED]

    def host_label(self, host: str) -> Optional[str]:
        suffix = "." + self.domain
        if not host.endswith(suffix):
            return None
        label = host[: -len(suffix)]
        return label if PORTAL_LABEL.fullmatch(label) else None

    def host_matches(self, route_host: str, host: str, label: Optional[str]) -> bool:
        if route_host == PORTAL_HOST:
            return label is not None and label not in self._labels
        if "." in route_host:  # a host outside the domain, named in full
            return route_host == host
        return route_host == label

    def find(self, method: str, host: str, path: str):
        """(route, match) of the first route taking the request, or (None, None)."""
        label = self.host_label(host)
        for route in self.routes:
            if route.method != method or not self.host_matches(route.host, host, label):
                continue
            match = route.path.fullmatch(path)
            if match:
                return route, match
        return None, None


_ANSWER_KEYS = {"status", "body", "body_base64", "headers", "delay", "close"}
_HEADER_NAME = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")


def checked_answer(scripted) -> dict:
    """Checks one scripted answer as the control API received it; ValueError
    names what is wrong."""
    if not isinstance(scripted, dict):
        raise ValueError("an answer is a JSON object")
    unknown = set(scripted) - _ANSWER_KEYS
    if unknown:
        raise ValueError("unknown answer member(s): " + ", ".join(sorted(unknown)))
    checked = {}
    if "status" in scripted:
        status = scripted["status"]
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
            raise ValueError("status must be a number from 100 to 599")
        checked["status"] = status
    if "body" in scripted and "body_base64" in scripted:
        raise ValueError("give body or body_base64, not both")
    if "body" in scripted:
        body = scripted["body"]
        checked["body"] = (body if isinstance(body, str)
                           else json.dumps(body, separators=(",", ":"))).encode()
    if "body_base64" in scripted:
        try:
            checked["body"] = base64.b64decode(scripted["body_base64"], validate=True)
        except (binascii.Error, TypeError, ValueError):
            raise ValueError("body_base64 is not base64 text") from None
    headers = scripted.get("headers", {})
    if not isinstance(headers, dict):
        raise ValueError("headers is an object of names and texts")
    checked["headers"] = {}
    for name, value in headers.items():
        if not _HEADER_NAME.fullmatch(name) or not isinstance(value, str) or \
                any(c in value for c in "\r\n\0"):
            raise ValueError("invalid header: " + repr(name))
        checked["headers"][name.lower()] = value
    delay = scripted.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or not 0 <= delay <= MAX_DELAY:
        raise ValueError("delay must be a number of seconds from 0 to %g" % MAX_DELAY)
    checked["delay"] = float(delay)
    close = scripted.get("close", False)
    if close not in (False, True, "close", "reset"):
        raise ValueError('close must be true, "close" or "reset"')
    checked["close"] = None if close is False else ("reset" if close == "reset" else "close")
    return checked


def answer_for(chosen: Optional[dict], builtin: Callable[[], Answer]) -> tuple:
    """(answer, scripted): the scripted answer, or the built-in one with the
    script's delay and headers. A closing script never runs the handler."""
    if chosen is None:
        return builtin(), False
    if chosen["close"]:
        answer = Answer(0, b"", {}, chosen["delay"], chosen["close"])
    elif "status" in chosen or "body" in chosen:
        body = chosen.get("body", b"")
        answer = Answer(chosen.get("status", 200), body, {"content-type": JSON_TYPE} if body else {})
    else:
        answer = builtin()
    answer.headers.update(chosen["headers"])
    answer.delay = chosen["delay"]
    return answer, True


class Scripts:
    """Per route: answers taken in order, then the answer for every later
    request; routes without a script get their built-in answer."""

    def __init__(self):
        self._lock = threading.Lock()
        self._scripts = {}  # route name -> {"answers": deque, "then": an answer or None}

    def set(self, route: str, answers: list, then: Optional[dict]):
        with self._lock:
            self._scripts[route] = {"answers": deque(answers), "then": then}

    def clear(self, route: Optional[str] = None):
        with self._lock:
            if route is None:
                self._scripts.clear()
            else:
                self._scripts.pop(route, None)

    def take(self, route: str) -> Optional[dict]:
        with self._lock:
            script = self._scripts.get(route)
            if script is None:
                return None
            if script["answers"]:
                return script["answers"].popleft()
            return script["then"]

    def describe(self, route: str) -> Optional[dict]:
        with self._lock:
            script = self._scripts.get(route)
            if script is None:
                return None
            return {"pending": len(script["answers"]), "then": script["then"] is not None}
