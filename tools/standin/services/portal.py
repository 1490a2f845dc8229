"""The portal service's REST API as the desktop programs call it.

Account host "portals.<domain>": session refresh, auto-delivery configuration
and the end of a session. Each portal's host "<label>.<domain>": transfer
configurations of auto-delivery downloads and uploads, the transfer id, status
and file progress, the manifest of a finished transfer, manifests posted to
their own endpoint, and media metadata (REST v5.0).

The transfer configurations point at a transfer server the stand-in is told
about, so the transfers they describe can really run. Two auto-delivery
subscriptions are served from the start, one UPLOAD and one DOWNLOAD; tests
replace them through the control API."""

import copy
import json
import os
import threading

from core.control import ControlError
from core.routes import PORTAL_HOST, failure, json_answer, segment
from services import page

SERVICE = "portal"
ACCOUNT_LABEL = "portals"
API_LABEL = "api"  # the service's API host; the collectors live there
VERSION = r"/REST/v[0-9][0-9.]*/"
PORTAL = VERSION + r"portal/(?P<label>[^/]+)"
TRANSFER = PORTAL + r"/package/(?P<package>[^/]*)/transfer/(?P<transfer>[^/]*)"

ENGINE = "com.brevanto.interactivetransfer.engine."
# How the engine's "files" property separates paths.
FILE_SEPARATOR = "\\\\n"
TOKEN_PREFIX = "DovraneSvc authToken="
BEARER_PREFIX = "Bearer "

PORTAL_FIELDS = ("folder", "portalID", "portalFolder", "memberFolderPath", "transferDirection",
                 "transferFrequency", "portalUrl")
# Members of a subscription the stand-in keeps for itself: the token it
# belongs to (any token when empty), the user's address, and the folder on
# the transfer server (the portal folder when empty).
OWN_FIELDS = ("token", "emailAddress", "remotePath")
TRANSFER_SERVER_FIELDS = ("host", "port", "user", "password", "ca", "relay", "protocol")


def add_arguments(parser):
    group = parser.add_argument_group("portal")
    group.add_argument("--transfer-server", metavar="HOST:PORT",
                       help="the brevanto-transfer-server transfer configurations name")
    group.add_argument("--transfer-user", default="", help="its user")
    group.add_argument("--transfer-password", default="", help="that user's password")
    group.add_argument("--transfer-ca", metavar="FILE",
                       help="CA certificate (PEM) sent as the server's caCert")
    group.add_argument("--transfer-relay", default="", help="relay host put before the server")
    group.add_argument("--user-email", help="the user's address (default: dana@<domain>)")
    group.add_argument("--local-root", default=os.path.expanduser("~/Brevanto/Auto-Delivery"),
                       help="parent of the default subscriptions' local folders")


def transfer_server_from(args) -> dict:
    server = {"host": "", "port": 0, "user": args.transfer_user, "password": args.transfer_password,
              "ca": "", "relay": args.transfer_relay, "protocol": "tcp"}
    if args.transfer_server:
        host, _, port = args.transfer_server.rpartition(":")
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            raise SystemExit("standin: --transfer-server wants HOST:PORT")
        server.update(host=host, port=int(port))
    if args.transfer_ca:
        with open(args.transfer_ca, encoding="ascii") as ca:
            server["ca"] = ca.read()
    return server


def default_subscriptions(local_root) -> dict:
    common = {"portalUrl": "demo", "portalID": "portal-1001", "memberFolderPath": "/members/dana",
              "transferFrequency": 300, "token": "", "emailAddress": "", "remotePath": ""}
    return {
        "ad-upload": dict(common, transferDirection="UPLOAD", portalFolder="/Outbox",
                          folder=os.path.join(local_root, "upload")),
        "ad-download": dict(common, transferDirection="DOWNLOAD", portalFolder="/Inbox",
                            folder=os.path.join(local_root, "download")),
    }


def checked_subscription(fields, base) -> dict:
    if not isinstance(fields, dict):
        raise ControlError(400, "a subscription is a JSON object")
    unknown = set(fields) - set(PORTAL_FIELDS) - set(OWN_FIELDS)
    if unknown:
        raise ControlError(400, "unknown subscription member(s): " + ", ".join(sorted(unknown)))
    subscription = dict(base, **fields)
    for name in PORTAL_FIELDS + OWN_FIELDS:
        if name == "transferFrequency":
            continue
        if not isinstance(subscription[name], str):
            raise ControlError(400, name + " is a text")
    if subscription["transferDirection"] not in ("UPLOAD", "DOWNLOAD"):
        raise ControlError(400, 'transferDirection is "UPLOAD" or "DOWNLOAD"')
    frequency = subscription["transferFrequency"]
    if not isinstance(frequency, int) or isinstance(frequency, bool) or frequency < 0:
        raise ControlError(400, "transferFrequency is a number of seconds")
    return subscription


def checked_transfer_server(fields) -> dict:
    if not isinstance(fields, dict) or set(fields) - set(TRANSFER_SERVER_FIELDS):
        raise ControlError(400, "a transfer server has the members " + ", ".join(TRANSFER_SERVER_FIELDS))
    server = {"host": "", "port": 0, "user": "", "password": "", "ca": "", "relay": "", "protocol": "tcp"}
    server.update(fields)
    port = server["port"]
    if not isinstance(port, int) or isinstance(port, bool) or not 0 <= port < 65536:
        raise ControlError(400, "port is a number from 0 to 65535")
    if any(not isinstance(server[name], str) for name in TRANSFER_SERVER_FIELDS if name != "port"):
        raise ControlError(400, "every member but port is a text")
    if server["protocol"] not in ("tcp", "udp"):
        raise ControlError(400, 'protocol is "tcp" or "udp"')
    return server


class Portal:
    def __init__(self, domain, args):
        self.domain = domain
        self._start_server = transfer_server_from(args)
        self._start_subscriptions = default_subscriptions(args.local_root)
        self.user_email = args.user_email or "dana@" + domain
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.transfer_server = dict(self._start_server)
            self.subscriptions = copy.deepcopy(self._start_subscriptions)
            self.revoked = set()
            self.transfers = {}
            self._next = 0

    def _number(self) -> int:
        self._next += 1
        return self._next

    # ---- what every call shares

    def session_token(self, request):
        """The session token of the request, or None when the portal would
        refuse it (missing, empty or ended)."""
        value = request.headers.get("authorization", "")
        if not value.startswith(TOKEN_PREFIX):
            return None
        token = value[len(TOKEN_PREFIX):]
        with self._lock:
            return token if token and token not in self.revoked else None

    def same_portal(self, request, match) -> bool:
        return segment(match, "label") == request.label

    def transfer_config(self, mode, engine) -> dict:
        """The "transferConfig" of an answer: the engine's properties for a
        transfer with the transfer server the stand-in knows."""
        server = self.transfer_server
        config = {ENGINE + "mode": mode}
        if server["host"] and server["port"]:
            entry = {"target": server["host"], "protocols": {server["protocol"]: server["port"]}}
            if server["relay"]:
                entry["relays"] = [server["relay"]]
            if server["ca"]:
                entry["caCert"] = server["ca"]
            config[ENGINE + "servers"] = json.dumps([entry], separators=(",", ":"))
        if server["user"]:
            config[ENGINE + "user"] = server["user"]
        if server["password"]:
            config[ENGINE + "password"] = server["password"]
        for name, value in engine.items():
            config[ENGINE + name] = value
        config["app.metrics.performance.endpoint"] = "https://%s.%s/REST/v4.0/telemetry" % (API_LABEL, self.domain)
        return config

    def find_subscription(self, direction, label, body):
        for subscription in self.subscriptions.values():
            if (subscription["transferDirection"] == direction and subscription["portalUrl"] == label
                    and body.get("portalFolder") == subscription["portalFolder"]
                    and body.get("memberFolderPath") == subscription["memberFolderPath"]):
                return subscription
        return None

    @staticmethod
    def remote_path(subscription) -> str:
        return subscription["remotePath"] or subscription["portalFolder"] or "/"

    # ---- account host

    def session_refresh(self, request, match):
        token = self.session_token(request)
        if token is None:
            return failure(401, "invalid.token")
        with self._lock:
            email = next((s["emailAddress"] for s in self.subscriptions.values()
                          if s["token"] == token and s["emailAddress"]), self.user_email)
        return json_answer({"emailAddress": email, "firstName": "Dana", "lastName": "Reyes",
                            "userId": "user-1001"})

    def app_config(self, request, match):
        if self.session_token(request) is None:
            return failure(401, "invalid.token")
        with self._lock:
            subscription = self.subscriptions.get(segment(match, "id"))
            if subscription is None:
                return failure(404, "subscription.not.found")
            return json_answer({name: subscription[name] for name in PORTAL_FIELDS})

    def end_session(self, request, match):
        token = self.session_token(request)
        if token is None:
            return failure(401, "invalid.token")
        with self._lock:
            self.revoked.add(token)
        return json_answer({"result": "SUCCESS"})

    # ---- a portal's host

    def _portal_body(self, request, match):
        """The call's JSON object, or the answer that refuses the call."""
        if self.session_token(request) is None:
            return None, failure(401, "invalid.token")
        if not self.same_portal(request, match):
            return None, failure(404, "portal.not.found")
        try:
            body = request.json()
        except ValueError:
            return None, failure(400, "invalid.json")
        if not isinstance(body, dict):
            return None, failure(400, "invalid.request", "the body is not a JSON object")
        return body, None

    def share_download(self, request, match):
        body, refusal = self._portal_body(request, match)
        if refusal:
            return refusal
        label = segment(match, "label")
        with self._lock:
            subscription = self.find_subscription("DOWNLOAD", label, body)
            if subscription is None:
                return json_answer({"result": "FAILURE", "resultCode": "no.folder.access"})
            number = self._number()
            remote = self.remote_path(subscription)
            file_id = "file-%d" % number
            return json_answer({
                "result": "SUCCESS", "portalId": label, "packageId": "pkg-%d" % number,
                "downloadId": "dl-%d" % number, "fileId": file_id,
                "files": [{"fileId": file_id, "fileName": remote, "isDirectory": True}],
                "transferConfig": self.transfer_config("RECEIVE", {"files": remote}),
            })

    def package(self, request, match):
        body, refusal = self._portal_body(request, match)
        if refusal:
            return refusal
        files = body.get("files")
        files = [] if files is None else files
        if not isinstance(files, list) or not all(isinstance(f, dict) and isinstance(f.get("fileName"), str)
                                                  for f in files):
            return failure(400, "invalid.request", "files is a list of objects with a fileName")
        label = segment(match, "label")
        with self._lock:
            subscription = self.find_subscription("UPLOAD", label, body)
            if subscription is None:
                return json_answer({"result": "FAILURE", "resultCode": "no.folder.access"})
            if not files:
                return json_answer({"result": "FAILURE", "resultCode": "no.files"})
            number = self._number()
            entries = [{"fileId": "file-%d-%d" % (number, index + 1), "fileName": f["fileName"],
                        "name": f.get("name", ""), "fileSize": f.get("fileSize", 0),
                        "isDirectory": f.get("isDirectory", False)} for index, f in enumerate(files)]
            engine = {"destination_dir": self.remote_path(subscription),
                      "files": FILE_SEPARATOR.join(f["fileName"] for f in files)}
            return json_answer({
                "result": "SUCCESS", "portalId": label, "packageId": "pkg-%d" % number,
                "fileId": entries[0]["fileId"], "files": entries,
                "transferConfig": self.transfer_config("SEND", engine),
            })

    def transfer_id(self, request, match):
        body, refusal = self._portal_body(request, match)
        if refusal:
            return refusal
        package = segment(match, "package")
        # The program sends the call's values one level down, as the only
        # member "body" of the body: {"body": {"packageId", "status", ...}}.
        values = body.get("body")
        if (set(body) != {"body"} or not isinstance(values, dict) or values.get("packageId") != package
                or not isinstance(values.get("status"), str)):
            return failure(400, "invalid.request",
                           'the body\'s one member "body" must name this package\'s transfer and its status')
        with self._lock:
            transfer = "tr-%d" % self._number()
            self.transfers[transfer] = {"packageId": package, "downloadId": request.params.get("downloadId", ""),
                                        "status": values["status"], "files": {}}
        return json_answer({"result": "SUCCESS", "transferId": transfer})

    def _record(self, request, match, update):
        body, refusal = self._portal_body(request, match)
        if refusal:
            return refusal
        transfer = segment(match, "transfer")
        if not transfer:
            return failure(404, "transfer.not.found")
        with self._lock:
            record = self.transfers.setdefault(transfer, {"packageId": segment(match, "package"),
                                                          "downloadId": "", "status": "", "files": {}})
            update(record, body)
        return json_answer({"result": "SUCCESS"})

    def transfer_status(self, request, match):
        return self._record(request, match, lambda record, body: record.update(status=body.get("status", "")))

    def file_progress(self, request, match):
        file_id = segment(match, "file")
        return self._record(request, match, lambda record, body: record["files"].update({file_id: body}))

    def transfer_manifest(self, request, match):
        return self._record(request, match, lambda record, body: record.update(manifest=True))

    def manifest(self, request, match):
        value = request.headers.get("authorization", "")
        if not value.startswith(BEARER_PREFIX) or not value[len(BEARER_PREFIX):]:
            return failure(401, "invalid.token")
        try:
            request.json()
        except ValueError:
            return failure(400, "invalid.json")
        return json_answer({"result": "SUCCESS"})

    def metadata(self, request, match):
        if self.session_token(request) is None:
            return failure(401, "invalid.token")
        try:
            body = request.json()
        except ValueError:
            return failure(400, "invalid.json")
        if not isinstance(body, dict) or not isinstance(body.get("files", []), list):
            return failure(400, "invalid.request", "metadata is an object with a files list")
        return json_answer({"result": "SUCCESS", "files": len(body.get("files", []))})

    # ---- control endpoints

    def control_get_server(self, body, match, params):
        with self._lock:
            return 200, dict(self.transfer_server)

    def control_put_server(self, body, match, params):
        server = checked_transfer_server(body)
        with self._lock:
            self.transfer_server = server
        return 200, dict(server)

    def control_subscriptions(self, body, match, params):
        with self._lock:
            return 200, copy.deepcopy(self.subscriptions)

    def control_put_subscription(self, body, match, params, merge=False):
        key = segment(match, "id")
        with self._lock:
            if merge and key not in self.subscriptions:
                raise ControlError(404, "no subscription " + repr(key))
            base = self.subscriptions[key] if merge else dict.fromkeys(PORTAL_FIELDS + OWN_FIELDS, "")
            if not merge:
                base["transferFrequency"] = 300
            self.subscriptions[key] = checked_subscription(body, base)
            return 200, dict(self.subscriptions[key])

    def control_patch_subscription(self, body, match, params):
        return self.control_put_subscription(body, match, params, merge=True)

    def control_delete_subscription(self, body, match, params):
        with self._lock:
            self.subscriptions.pop(segment(match, "id"), None)
        return 200, {}

    def control_transfers(self, body, match, params):
        with self._lock:
            return 200, copy.deepcopy(self.transfers)


def register(registry, args):
    portal = Portal(registry.domain, args)

    def add(name, method, host, path, handler, summary):
        registry.add(SERVICE, name, method, host, path, handler, summary)

    add("session_refresh", "GET", ACCOUNT_LABEL, VERSION + r"session/refresh", portal.session_refresh,
        "the user behind a session token: emailAddress")
    add("app_config", "GET", ACCOUNT_LABEL, VERSION + r"app/config/(?P<id>[^/]+)", portal.app_config,
        "an auto-delivery subscription's portal settings")
    add("auth_session", "DELETE", ACCOUNT_LABEL, VERSION + r"auth/session", portal.end_session,
        "ends the session: the token is refused from then on")
    add("share_download", "POST", PORTAL_HOST, PORTAL + r"/share/download", portal.share_download,
        "transfer configuration of an auto-delivery download")
    add("package", "POST", PORTAL_HOST, PORTAL + r"/package", portal.package,
        "transfer configuration of an auto-delivery upload")
    add("transfer_id", "POST", PORTAL_HOST, PORTAL + r"/package/(?P<package>[^/]*)/transfer", portal.transfer_id,
        "a new transfer of a package: transferId")
    add("transfer_status", "PUT", PORTAL_HOST, TRANSFER, portal.transfer_status,
        "a transfer's status (started, finished)")
    add("file_progress", "PUT", PORTAL_HOST, TRANSFER + r"/file/(?P<file>[^/]*)", portal.file_progress,
        "progress of a transfer's file")
    add("transfer_manifest", "POST", PORTAL_HOST, TRANSFER + r"/stat", portal.transfer_manifest,
        "the manifest of a finished auto-delivery transfer (gzip)")
    add("manifest", "POST", PORTAL_HOST, PORTAL + r"/manifest", portal.manifest,
        "a manifest posted to its own endpoint with a bearer token (gzip)")
    add("metadata", "PUT", PORTAL_HOST, r"/REST/v5\.0/(?P<endpoint>.*)", portal.metadata,
        "media metadata of files the user chose")

    page.add_routes(add, portal)

    registry.add_control("GET", r"/portal/transfer-server", portal.control_get_server)
    registry.add_control("PUT", r"/portal/transfer-server", portal.control_put_server)
    registry.add_control("GET", r"/portal/subscriptions", portal.control_subscriptions)
    registry.add_control("PUT", r"/portal/subscriptions/(?P<id>[^/]+)", portal.control_put_subscription)
    registry.add_control("PATCH", r"/portal/subscriptions/(?P<id>[^/]+)", portal.control_patch_subscription)
    registry.add_control("DELETE", r"/portal/subscriptions/(?P<id>[^/]+)", portal.control_delete_subscription)
    registry.add_control("GET", r"/portal/transfers", portal.control_transfers)
    registry.on_reset(portal.reset)
