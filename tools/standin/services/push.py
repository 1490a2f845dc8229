"""The push-messaging service on "ps.<domain>" (service "push"; --push-host
names another host): channels of
JSON messages addressed by time tokens, long-poll subscribe, publish,
presence heartbeat and leave, and presence events (join, leave, timeout) on
each channel's "<channel>-pnpres". The page's side is played through the
control API: it publishes into a channel, reads what arrived in one, and
raises presence events of its own."""

import json
import threading
import time

from core.routes import Answer, json_answer, segment

SERVICE = "push"
LABEL = "ps"
PRESENCE_SUFFIX = "-pnpres"
NAME = r"[^/]+"


def add_arguments(parser):
    group = parser.add_argument_group("push")
    group.add_argument("--push-poll-seconds", type=float, default=20.0,
                       help="how long a subscribe waits for a message before it answers empty")
    group.add_argument("--push-host", default=LABEL,
                       help="the service's host: a label under the domain (default %s) or a whole "
                            "name with a dot, such as 127.0.0.1 for a program that cannot resolve "
                            "the domain" % LABEL)


def text_answer(document, status=200) -> Answer:
    return json_answer(document, status)


class Push:
    def __init__(self, args):
        self.poll_seconds = max(0.1, min(args.push_poll_seconds, 300.0))
        self.changed = threading.Condition()
        self.reset()
        sweeper = threading.Thread(target=self._sweep, daemon=True)
        sweeper.start()

    def reset(self):
        with self.changed:
            self.messages = []  # {"timetoken", "channel", "message", "publisher"}
            self.present = {}  # (channel, uuid) -> deadline (monotonic seconds)
            self.last_token = int(time.time() * 10_000_000)
            self.changed.notify_all()

    # Time tokens are the service's: 17 digits, strictly growing.
    def _next_token(self) -> int:
        self.last_token = max(self.last_token + 1, int(time.time() * 10_000_000))
        return self.last_token

    def _add(self, channel, message, publisher=""):
        token = self._next_token()
        self.messages.append({"timetoken": str(token), "channel": channel, "message": message,
                              "publisher": publisher})
        self.changed.notify_all()
        return token

    def _presence(self, channel, action, uuid):
        occupancy = sum(1 for (c, _u) in self.present if c == channel)
        event = {"action": action, "uuid": uuid, "occupancy": occupancy,
                 "timestamp": int(time.time())}
        self._add(channel + PRESENCE_SUFFIX, event)

    def _here(self, channel, uuid, heartbeat):
        """A sign of life of a client; join when it is new."""
        if not uuid:
            return
        seconds = heartbeat if heartbeat and heartbeat > 0 else 300
        new = (channel, uuid) not in self.present
        self.present[(channel, uuid)] = time.monotonic() + seconds
        if new:
            self._presence(channel, "join", uuid)

    def _gone(self, channel, uuid, action):
        if self.present.pop((channel, uuid), None) is not None:
            self._presence(channel, action, uuid)

    def _sweep(self):
        while True:
            time.sleep(0.2)
            with self.changed:
                now = time.monotonic()
                for (channel, uuid), deadline in list(self.present.items()):
                    if deadline <= now:
                        self._gone(channel, uuid, "timeout")

    @staticmethod
    def _heartbeat(request):
        try:
            return int(request.params.get("heartbeat", ""))
        except ValueError:
            return 0

    # Routes.

    def subscribe(self, request, match):
        channels = [c for c in segment(match, "channels").split(",") if c]
        token = segment(match, "timetoken")
        uuid = request.params.get("uuid", "")
        if not channels or not token.isdigit():
            return text_answer({"status": 400, "error": True, "message": "Invalid Arguments",
                                "service": "Access Manager"}, 400)
        since = int(token)
        deadline = time.monotonic() + self.poll_seconds
        with self.changed:
            for channel in channels:
                if not channel.endswith(PRESENCE_SUFFIX):
                    self._here(channel, uuid, self._heartbeat(request))
            if since == 0:
                return text_answer([[], str(self.last_token)])
            while True:
                found = [m for m in self.messages
                         if int(m["timetoken"]) > since and m["channel"] in channels]
                if found:
                    return text_answer([[m["message"] for m in found], found[-1]["timetoken"],
                                        ",".join(m["channel"] for m in found)])
                left = deadline - time.monotonic()
                if left <= 0:
                    return text_answer([[], str(max(since, self.last_token))])
                self.changed.wait(left)

    def publish(self, request, match):
        channel = segment(match, "channel")
        text = segment(match, "message")
        try:
            message = json.loads(text)
        except ValueError:
            return text_answer([0, "Invalid JSON", str(self._next_token())], 400)
        with self.changed:
            token = self._add(channel, message, request.params.get("uuid", ""))
        return text_answer([1, "Sent", str(token)])

    def heartbeat(self, request, match):
        with self.changed:
            self._here(segment(match, "channel"), request.params.get("uuid", ""), self._heartbeat(request))
        return text_answer({"status": 200, "message": "OK", "service": "Presence"})

    def leave(self, request, match):
        with self.changed:
            self._gone(segment(match, "channel"), request.params.get("uuid", ""), "leave")
        return text_answer({"status": 200, "action": "leave", "message": "OK", "service": "Presence"})

    # Control endpoints: the page's side.

    def control_publish(self, body, match, params):
        if not isinstance(body, dict) or not isinstance(body.get("channel"), str) or "message" not in body:
            return 400, {"error": 'a publish is {"channel": name, "message": value}'}
        with self.changed:
            token = self._add(body["channel"], body["message"], body.get("uuid", "page"))
        return 200, {"timetoken": str(token)}

    def control_messages(self, body, match, params):
        channel = params.get("channel", "")
        since = params.get("since", "0")
        try:
            wait = min(max(float(params.get("wait", "0")), 0.0), 60.0)
        except ValueError:
            wait = -1.0
        if not since.isdigit() or wait < 0:
            return 400, {"error": "since is a time token, wait a number of seconds"}
        deadline = time.monotonic() + wait
        with self.changed:
            while True:
                found = [m for m in self.messages
                         if int(m["timetoken"]) > int(since) and (not channel or m["channel"] == channel)]
                left = deadline - time.monotonic()
                if found or left <= 0:
                    return 200, {"messages": found}
                self.changed.wait(left)

    def control_presence(self, body, match, params):
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("channel", "uuid")) or \
                body.get("action") not in ("join", "leave", "timeout"):
            return 400, {"error": 'presence is {"channel", "uuid", "action": "join"|"leave"|"timeout"}'}
        with self.changed:
            if body["action"] == "join":
                self._here(body["channel"], body["uuid"], int(body.get("heartbeat", 300)))
            elif (body["channel"], body["uuid"]) in self.present:
                self._gone(body["channel"], body["uuid"], body["action"])
            else:
                self._presence(body["channel"], body["action"], body["uuid"])
        return 200, {}

    def control_present(self, body, match, params):
        with self.changed:
            return 200, {"present": [{"channel": c, "uuid": u} for (c, u) in sorted(self.present)]}


def register(registry, args):
    push = Push(args)
    host = args.push_host.lower()

    def add(name, path, handler, summary):
        registry.add(SERVICE, name, "GET", host, path, handler, summary)

    add("subscribe", r"/subscribe/(?P<subkey>%s)/(?P<channels>%s)/0/(?P<timetoken>[^/]*)" % (NAME, NAME),
        push.subscribe, "long poll from a time token: [[messages], timetoken, channels]")
    add("publish", r"/publish/(?P<pubkey>%s)/(?P<subkey>%s)/(?P<signature>%s)/(?P<channel>%s)/0/(?P<message>.+)"
        % (NAME, NAME, NAME, NAME), push.publish, "one JSON message in the path: [1, \"Sent\", timetoken]")
    add("heartbeat", r"/v2/presence/sub-key/(?P<subkey>%s)/channel/(?P<channel>%s)/heartbeat" % (NAME, NAME),
        push.heartbeat, "the client stays present")
    add("leave", r"/v2/presence/sub-key/(?P<subkey>%s)/channel/(?P<channel>%s)/leave" % (NAME, NAME),
        push.leave, "the client leaves the channel")
    registry.add_control("POST", r"/push/publish", push.control_publish)
    registry.add_control("GET", r"/push/messages", push.control_messages)
    registry.add_control("POST", r"/push/presence", push.control_presence)
    registry.add_control("GET", r"/push/present", push.control_present)
    registry.on_reset(push.reset)

