"""The portal's page for the desktop programs (tools/standin/page): served on
every portal host under /app/, with the transfer configuration its uploads and
downloads start from. The page itself talks to BrevantoUser over the browser
listener; the stand-in only hands it out."""

import os

from core.routes import PORTAL_HOST, Answer, failure, json_answer

PAGE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "page")
FILES = {"": ("index.html", "text/html; charset=utf-8"), "page.js": ("page.js", "text/javascript; charset=utf-8"),
         "page.css": ("page.css", "text/css; charset=utf-8")}


def static(request, match):
    name, content_type = FILES[match.group("file") or ""]
    with open(os.path.join(PAGE_DIR, name), "rb") as data:
        body = data.read()
    # The page must not be framed by another site, nor load anything but its own.
    headers = {"content-type": content_type, "cache-control": "no-store", "x-frame-options": "DENY",
               "content-security-policy": "default-src 'self'; connect-src 'self' wss://localhost:*"}
    return Answer(200, body, headers)


def add_routes(add, portal):
    def transfer_config(request, match):
        mode = request.params.get("mode", "")
        if mode not in ("SEND", "RECEIVE"):
            return failure(400, "invalid.request", "mode is SEND or RECEIVE")
        return json_answer(portal.transfer_config(mode, {}))

    add("page", "GET", PORTAL_HOST, r"/app/(?P<file>|page\.js|page\.css)", static,
        "the page for the desktop programs (index.html, page.js, page.css)")
    add("page_transfer_config", "GET", PORTAL_HOST, r"/app/transfer-config", transfer_config,
        "the engine properties of a page transfer (?mode=SEND or RECEIVE)")
