"""The update server on its own host ("updates.brevanto.example" unless
--updates-host names another): the update-info document under
/brevanto_app/, and the update files and their signatures under the paths
tests publish them at. Files are served from disk in pieces, so a large
update never sits in memory; one published with cut_after breaks off after
that many bytes. Nothing is published at start: every request gets 404."""

import base64
import binascii
import os
import tempfile
import threading

from core.control import ControlError
from core.routes import Answer, failure, segment

SERVICE = "updates"
DEFAULT_HOST = "updates.brevanto.example"
XML_TYPE = "application/xml"


def add_arguments(parser):
    group = parser.add_argument_group("updates")
    group.add_argument("--updates-host", default=DEFAULT_HOST,
                       help="the update server's host name (default %s)" % DEFAULT_HOST)


class Updates:
    def __init__(self):
        self._lock = threading.Lock()
        self._folder = tempfile.TemporaryDirectory(prefix="standin-updates-")
        self.reset()

    def close(self):
        """Removes the published files' folder."""
        self._folder.cleanup()

    def reset(self):
        with self._lock:
            self.document = None
            self.files = {}  # path without its leading "/" -> {"path", "cut_after"}

    def info(self, request, match):
        with self._lock:
            document = self.document
        if document is None:
            return failure(404, "not.found")
        return Answer(200, document.encode(), {"content-type": XML_TYPE})

    def file(self, request, match):
        with self._lock:
            published = self.files.get(segment(match, "path"))
        if published is None:
            return failure(404, "not.found")
        return Answer(200, b"", {"content-type": "application/octet-stream"},
                      body_file=published["path"], cut_after=published["cut_after"])

    def control_put_info(self, body, match, params):
        if not isinstance(body, dict) or not isinstance(body.get("document"), str):
            raise ControlError(400, 'the body is {"document": text}')
        with self._lock:
            self.document = body["document"]
        return 200, {"document": body["document"]}

    def control_put_file(self, body, match, params):
        """{"path": a local file} or {"body_base64": its bytes}, optionally
        "cut_after": the bytes sent before the connection closes."""
        name = segment(match, "path")
        if not isinstance(body, dict):
            raise ControlError(400, "the body is a JSON object")
        cut_after = body.get("cut_after")
        if cut_after is not None and (not isinstance(cut_after, int) or isinstance(cut_after, bool)
                                      or cut_after < 0):
            raise ControlError(400, "cut_after is a number of bytes")
        if "path" in body:
            path = body["path"]
            if not isinstance(path, str) or not os.path.isfile(path):
                raise ControlError(400, "path names no file")
        elif "body_base64" in body:
            try:
                data = base64.b64decode(body["body_base64"], validate=True)
            except (binascii.Error, TypeError, ValueError):
                raise ControlError(400, "body_base64 is not base64 text") from None
            handle, path = tempfile.mkstemp(dir=self._folder.name)
            with os.fdopen(handle, "wb") as out:
                out.write(data)
        else:
            raise ControlError(400, "give path or body_base64")
        with self._lock:
            self.files[name] = {"path": path, "cut_after": cut_after}
        return 200, {"name": name, "size": os.path.getsize(path)}

    def control_delete_file(self, body, match, params):
        with self._lock:
            self.files.pop(segment(match, "path"), None)
        return 200, {}


def register(registry, args):
    updates = Updates()
    host = args.updates_host.lower()
    registry.add(SERVICE, "info", "GET", host, r"/brevanto_app/(?P<name>[^/]+\.xml)", updates.info,
                 "the update-info document")
    registry.add(SERVICE, "file", "GET", host, r"/(?P<path>.+)", updates.file,
                 "a published update file or signature")
    registry.add_control("PUT", r"/updates/info", updates.control_put_info)
    registry.add_control("PUT", r"/updates/files/(?P<path>.+)", updates.control_put_file)
    registry.add_control("DELETE", r"/updates/files/(?P<path>.+)", updates.control_delete_file)
    registry.on_reset(updates.reset)
    registry.on_stop(updates.close)
