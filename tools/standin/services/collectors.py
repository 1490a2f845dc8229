"""Collectors on the service's API host "api.<domain>": analytics hits (one
JSON object per request) and the telemetry documents of finished transfers.
They keep nothing beyond the request log."""

from core.routes import failure, json_answer
from services.portal import API_LABEL, VERSION

SERVICE = "collectors"


def add_arguments(parser):
    pass


def collect(request, match):
    try:
        document = request.json()
    except ValueError:
        return failure(400, "invalid.json")
    if not isinstance(document, dict):
        return failure(400, "invalid.request", "the body is not a JSON object")
    return json_answer({"result": "SUCCESS"})


def register(registry, args):
    registry.add(SERVICE, "analytics", "POST", API_LABEL, VERSION + r"analytics", collect,
                 "an analytics hit (ec, ea, el, ev, cdMap)")
    registry.add(SERVICE, "telemetry", "POST", API_LABEL, VERSION + r"telemetry", collect,
                 "the telemetry document of a finished transfer")
