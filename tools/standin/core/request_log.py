"""Every request the stand-in received, one JSON object each: kept in memory
for the control API and appended as one line to the log file."""

import base64
import datetime
import json
import os
import threading
import time


def utc_now() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


def log_entry(request, route_name, service, answer, scripted) -> dict:
    """The log's record of a request and of what it was answered."""
    entry = {
        "time": utc_now(),
        "client": request.client,
        "tls_server_name": request.tls_server_name,
        "method": request.method,
        "host": request.host,
        "target": request.target,
        "path": request.path,
        "query": request.query,
        "params": request.params,
        "headers": request.headers,
        "body_gzip": request.body_gzip,
        "body_length": len(request.body),
        "route": route_name,
        "service": service,
        "answer": {"status": None if answer.close else answer.status,
                   "close": answer.close, "delay": answer.delay, "scripted": scripted},
    }
    try:
        entry["body"] = request.body.decode("utf-8")
    except UnicodeDecodeError:
        entry["body"] = None
        entry["body_base64"] = base64.b64encode(request.body).decode("ascii")
    if request.body_error:
        entry["body_error"] = request.body_error
    return entry


class RequestLog:
    def __init__(self, path=None):
        self._changed = threading.Condition()
        self._entries = []
        self._last = 0
        self._file = None
        if path:
            # Private from its first byte: the log holds tokens and passwords.
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
            self._file = os.fdopen(fd, "a", encoding="utf-8")

    def append(self, entry: dict) -> int:
        with self._changed:
            self._last += 1
            entry["seq"] = self._last
            if self._file:
                self._file.write(json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n")
                self._file.flush()
            self._entries.append(entry)
            self._changed.notify_all()
            return self._last

    def _select(self, since, route):
        return [e for e in self._entries
                if e["seq"] > since and (route is None or e["route"] == route)]

    def select(self, since=0, route=None, count=0, wait=0.0) -> list:
        """Entries after `since` (of `route` when given); with `wait`, first
        waits up to that many seconds until there are `count` of them."""
        deadline = time.monotonic() + wait
        with self._changed:
            while True:
                found = self._select(since, route)
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._changed.wait(left)

    def last(self) -> int:
        with self._changed:
            return self._last

    def count(self) -> int:
        with self._changed:
            return len(self._entries)

    def clear(self):
        """Forgets the entries in memory; numbering and the file go on."""
        with self._changed:
            self._entries = []

    def close(self):
        with self._changed:
            if self._file:
                self._file.close()
                self._file = None
